#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of the bitpulse program.

Runs the built program, optionally through a launcher (qemu-s390x, wine), on
tape images made here, and checks the files, messages and exit statuses.

    e2e_test.py --bitpulse PATH [--launcher=WORD ...] [TestClass ...]
"""

import argparse
import hashlib
import os
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from folder import ProgramCase, default_signals, program_text, pseudo_random
import wave


def options():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bitpulse", required=True, help="the program to test")
    parser.add_argument("--launcher", action="append", default=[],
                        help="a word of the command that runs it (repeat)")
    parser.add_argument("--faults", help="the fault-injection library (fault_injection.cpp)")
    parser.add_argument("--play", help="bitpulse-play, for the rules its output shares")
    parser.add_argument("--decode", help="bitpulse-decode, for the rules its output shares")
    return parser.parse_known_args()


OPTIONS, UNITTEST_ARGS = options()
BITPULSE = os.path.abspath(OPTIONS.bitpulse)
LAUNCHER = OPTIONS.launcher
FAULTS = OPTIONS.faults and os.path.abspath(OPTIONS.faults)
PLAY = OPTIONS.play and os.path.abspath(OPTIONS.play)
DECODE = OPTIONS.decode and os.path.abspath(OPTIONS.decode)
WINDOWS = BITPULSE.lower().endswith(".exe")
POSIX_ONLY = "needs POSIX pipes, FIFOs, devices or signals of the host"

USAGE = "Usage: bitpulse <tape_image> <wav_file>"
LIMIT = 536870907  # largest tape image: 8 * N + 36 <= 0xFFFFFFFF

# An independent model of the output: the header from struct, the samples
# from the bits, most significant first.
PATTERNS = [bytes(224 if value >> (7 - bit) & 1 else 32 for bit in range(8)) for value in range(256)]


def header(n):
    return (b"RIFF" + struct.pack("<I", 8 * n + 36) + b"WAVEfmt "
            + struct.pack("<IHHIIHH", 16, 1, 1, 4800, 4800, 1, 8)
            + b"data" + struct.pack("<I", 8 * n))


def model(tape):
    return header(len(tape)) + b"".join(PATTERNS[b] for b in tape)


def size_limited(limit, ignore_sigxfsz, then=None):
    """A preexec_fn: the file size limit (ulimit -f) makes writes past limit
    fail; then, if given, runs after."""
    def limited():
        default_signals()
        import resource
        if ignore_sigxfsz:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        if then:
            then()
    return limited


NOBODY = 65534


def as_nobody():
    """Drops root's privileges, so that file modes hold for the run."""
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def silence_wav(n):
    """The WAV file of a tape image of n zero bytes."""
    return header(n) + b"\x20" * (8 * n)


class Case(ProgramCase):
    prefix = "bitpulse-e2e-"
    program = BITPULSE
    launcher = LAUNCHER
    windows = WINDOWS

    def start_long_run(self, wav="out.wav", **kwargs):
        """Starts converting a 64 MiB tape image to wav; returns once samples arrive."""
        self.sparse("t.bin", 64 * 1024 * 1024)
        run = self.start("t.bin", wav, **kwargs)
        self.wait_until_writing(run, ["t.bin"])
        return run

    def wait_until_writing(self, run, inputs):
        """Waits until the run has written more than a WAV header. The WAV
        grows unnamed, or under a temporary name in the folder (Windows)."""
        io = "/proc/%d/io" % run.pid
        deadline = time.monotonic() + 120
        while True:
            if not WINDOWS and os.path.exists(io):
                with open(io) as f:
                    written = int(dict(line.split(": ") for line in f)["wchar"])
            else:
                written = max([os.path.getsize(self.path(name)) for name in self.listing()
                               if name not in inputs and os.path.isfile(self.path(name))] + [0])
            if written > 44:
                return
            self.assertIsNone(run.poll(), "the run ended before the test could step in")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.001)

    def assert_silence_wav(self, name, n):
        """The WAV file of a tape image of n zero bytes, read in pieces."""
        chunk = 8 * 1024 * 1024
        with open(self.path(name), "rb") as f:
            self.assertEqual(f.read(44), header(n))
            left = 8 * n
            while left:
                piece = f.read(min(chunk, left))
                self.assertEqual(piece, b"\x20" * len(piece))
                self.assertTrue(piece, "the WAV file is short")
                left -= len(piece)
            self.assertEqual(f.read(1), b"", "the WAV file is long")

    def assert_same_bytes(self, got, expected):
        """Large byte strings compared by length and digest: a failing
        assertEqual on them would spend minutes building a diff."""
        self.assertEqual(len(got), len(expected), "length")
        self.assertEqual(hashlib.sha256(got).hexdigest(), hashlib.sha256(expected).hexdigest(),
                         "contents of the same length differ")

    def nobody_runs_the_program(self):
        try:
            runs = self.run_bitpulse(preexec_fn=lambda: (default_signals(), as_nobody()))
        except OSError:
            return False
        return runs == (1, USAGE + "\n")

    def unprivileged(self, then=None):
        """A preexec_fn under which file modes hold: as root, the run is
        nobody's, and so is the test folder."""
        def run():
            default_signals()
            if os.geteuid() == 0:
                as_nobody()
            if then:
                then()
        if os.geteuid() == 0:
            for folder, names, files in os.walk(self.dir):
                for name in [folder] + [os.path.join(folder, n) for n in names + files]:
                    os.lchown(name, NOBODY, NOBODY)
            if not self.nobody_runs_the_program():
                # Built where nobody may not look (a home folder): a copy.
                shared = tempfile.mkdtemp(prefix="bitpulse-e2e-program-")
                self.addCleanup(shutil.rmtree, shared, ignore_errors=True)
                os.chmod(shared, 0o755)
                self.program = shutil.copy(BITPULSE, shared)
                if not self.nobody_runs_the_program():
                    self.skipTest("nobody may not run the program here")
        return run

    def run_bitpulse(self, *args, timeout=600, **kwargs):
        """Runs the program in the test folder; returns (status, stdout)."""
        if "input" not in kwargs:
            kwargs.setdefault("stdin", subprocess.DEVNULL)
        if not WINDOWS:
            kwargs.setdefault("preexec_fn", default_signals)
        done = subprocess.run(self.command(args), cwd=self.dir, capture_output=True,
                              timeout=timeout, **kwargs)
        if not WINDOWS:  # wine writes its own notes there
            self.assertEqual(done.stderr, b"", "nothing on the error stream")
        return done.returncode, lines(done.stdout)

    def run_both(self, *args, **kwargs):
        """Runs the program; returns (status, stdout, stderr) as bytes."""
        run = self.start(*args, **kwargs)
        out, err = run.communicate(timeout=600)
        return run.returncode, out, err

    def require_faults(self):
        if not FAULTS:
            self.skipTest("needs the fault-injection library (a native glibc Linux build)")

    def run_with_faults(self, faults, *args, **kwargs):
        """Runs the program with the fault-injection library making the calls
        that faults names fail; returns (status, stdout, stderr)."""
        self.require_faults()
        marker = os.path.join(tempfile.mkdtemp(prefix="bitpulse-faults-"), "loaded")
        self.addCleanup(shutil.rmtree, os.path.dirname(marker), ignore_errors=True)
        env = dict(os.environ, LD_PRELOAD=FAULTS, BITPULSE_FAULTS=faults,
                   BITPULSE_FAULTS_LOADED=marker)
        # A sanitizer build has its runtime loaded after the library.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        result = self.run_both(*args, env=env, **kwargs)
        if not os.path.exists(marker):
            self.skipTest("the program does not load preloaded libraries (a static build)")
        return result

    def assert_fails(self, args, message, **kwargs):
        status, out = self.run_bitpulse(*args, **kwargs)
        self.assertEqual((status, out), (1, message + "\n"), args)

    def assert_converts(self, tape_name, wav_name="out.wav"):
        status, out = self.run_bitpulse(tape_name, wav_name)
        self.assertEqual((status, out), (0, ""))
        self.assert_same_bytes(self.read(wav_name), model(self.read(tape_name)))

    def listing(self):
        return sorted(os.listdir(self.dir))

    def assert_listing_after_exit(self, expected):
        # Under wine, wineserver closes a dead process's files, and so deletes
        # a file marked for deletion, a moment after the process has ended.
        deadline = time.monotonic() + (10 if WINDOWS else 0)
        while self.listing() != expected and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.listing(), expected)


def lines(raw):
    return program_text(raw, WINDOWS)


def posix_only(test):
    return unittest.skipIf(WINDOWS, POSIX_ONLY)(test)


class CommandLine(Case):
    def test_wrong_argument_count_prints_usage_and_creates_nothing(self):
        self.make("t.bin", b"\x01")
        for args in [(), ("t.bin",), ("t.bin", "out.wav", "extra"), ("a", "b", "c", "d")]:
            self.assert_fails(args, USAGE)
            self.assertEqual(self.listing(), ["t.bin"], args)

    def test_usage_names_bitpulse_however_invoked(self):
        renamed = os.path.join(self.dir, "renamed" + (".exe" if WINDOWS else ""))
        shutil.copy(BITPULSE, renamed)
        done = subprocess.run(LAUNCHER + [renamed], capture_output=True, cwd=self.dir,
                              stdin=subprocess.DEVNULL, timeout=120)
        self.assertEqual((done.returncode, lines(done.stdout)), (1, USAGE + "\n"))

    def test_unopenable_paths_leave_the_wav_path_alone(self):
        self.make("t.bin", b"\xA5" * 10)
        os.mkdir(self.path("folder"))
        cases = [
            # tape image, WAV file, message, an existing WAV file's contents
            ("missing.bin", "out.wav", "Unable to open missing.bin", b"keep me"),
            ("missing.bin", "out.wav", "Unable to open missing.bin", None),
            ("folder", "out.wav", "Unable to open folder", b"keep me"),
            ("folder", "out.wav", "Unable to open folder", None),
            ("t.bin", "folder", "Unable to open folder", None),
            ("t.bin", "no/such/dir/out.wav", "Unable to open no/such/dir/out.wav", None),
        ]
        for tape, wav, message, existing in cases:
            with self.subTest(tape=tape, wav=wav, existing=existing):
                if existing is not None:
                    self.make(wav, existing)
                self.assert_fails((tape, wav), message)
                if existing is not None:
                    self.assertEqual(self.read(wav), existing)
                    os.remove(self.path(wav))
                self.assertEqual(self.listing(), ["folder", "t.bin"])

    def test_leading_dash_arguments_are_paths(self):
        self.make("-t.bin", b"\x0F\xF0")
        self.assert_converts("-t.bin", "-out.wav")
        # "-" is a file of that name, not standard input.
        self.make("-", b"\x81")
        status, out = self.run_bitpulse("-", "-", input=b"not this")
        self.assertEqual((status, out), (1, "Tape image and WAV file are the same file: -\n"))
        self.assert_converts("-", "--")

    def test_non_ascii_paths(self):
        tape = self.make("Ångström-テープ.bin", pseudo_random(300, 3))
        self.assert_converts(tape, "ü-出力.wav")
        self.assert_fails(("Fehlt-ß.bin", "x.wav"), "Unable to open Fehlt-ß.bin")
        self.assert_fails((tape, "kein-ördner/x.wav"), "Unable to open kein-ördner/x.wav")


class Conversion(Case):
    def test_outputs_match_the_model(self):
        # Around the edges of the blocks the file is written in (the samples
        # of 65530 and 65531 bytes end just short of and just past 512 KiB),
        # and up to several MiB.
        for size in [0, 1, 100, 65530, 65531, 65536, 131072, 3 * 65536 + 7, 3 * 1024 * 1024 + 5]:
            with self.subTest(size=size):
                self.make("t.bin", os.urandom(size))
                self.assert_converts("t.bin")
                self.assertEqual(os.path.getsize(self.path("out.wav")), 44 + 8 * size)

    def test_an_existing_longer_wav_is_replaced_completely(self):
        self.make("out.wav", b"\x55" * 100000)
        self.make("t.bin", b"\x00\xFF\xA5")
        self.assert_converts("t.bin")
        self.assertEqual(os.path.getsize(self.path("out.wav")), 44 + 24)

    def test_same_bytes_on_every_host(self):
        tape = pseudo_random(200000, 2026)
        self.make("t.bin", tape)
        self.assert_converts("t.bin")
        digest = hashlib.sha256(self.read("out.wav")).hexdigest()
        self.assertEqual(digest, "6ed1eeb83c8d7d5be47be7046454eb6dd30880479377c89052630e454cccc353")


class Readers(Case):
    """Real WAV readers accept the file and read back the samples."""

    def setUp(self):
        super().setUp()
        self.tape = pseudo_random(1000, 7)
        self.make("t.bin", self.tape)
        self.assert_converts("t.bin")

    def test_python_wave(self):
        with wave.open(self.path("out.wav"), "rb") as w:
            self.assertEqual((w.getnchannels(), w.getsampwidth(), w.getframerate()), (1, 1, 4800))
            self.assertEqual(w.getnframes(), 8 * len(self.tape))
            self.assertEqual(w.readframes(w.getnframes()), model(self.tape)[44:])

    def tool(self, *command):
        if not shutil.which(command[0]):
            self.skipTest(command[0] + " is not installed")
        done = subprocess.run(list(command) + [self.path("out.wav")], capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout + done.stderr

    def test_sox(self):
        self.assertEqual(self.tool("soxi", "-r").strip(), "4800")
        self.assertEqual(self.tool("soxi", "-c").strip(), "1")
        self.assertEqual(self.tool("soxi", "-s").strip(), str(8 * len(self.tape)))
        self.assertEqual(self.tool("soxi", "-e").strip(), "Unsigned Integer PCM")

    def test_libsndfile(self):
        info = self.tool("sndfile-info")
        for expected in ["Sample Rate : 4800", "Channels    : 1", "Frames      : 8000",
                         "Format      : 0x00010005",  # WAV, unsigned 8-bit PCM
                         "Format        : 0x1 => WAVE_FORMAT_PCM"]:
            self.assertIn(expected, info)
        self.assertNotIn("Should be", info)


class Limits(Case):
    """Sparse tape images around the largest size the header can state."""

    def test_too_large_is_refused_before_the_wav_is_opened(self):
        for size in [LIMIT + 1, 2**31 + 5, 2**32 + 100, 2**33]:
            with self.subTest(size=size):
                self.sparse("t.bin", size)
                self.make("out.wav", b"keep me")
                self.assert_fails(("t.bin", "out.wav"), "Tape image too large: t.bin")
                self.assertEqual(self.read("out.wav"), b"keep me")
                self.assert_fails(("t.bin", "new.wav"), "Tape image too large: t.bin")
                self.assertFalse(os.path.exists(self.path("new.wav")))

    def test_the_largest_tape_image_converts(self):
        self.sparse("t.bin", LIMIT)
        null = "NUL" if WINDOWS else os.devnull
        status, out = self.run_bitpulse("t.bin", null, timeout=1800)
        self.assertEqual((status, out), (0, ""))


class SameFile(Case):
    def test_every_spelling_of_the_tape_image_is_refused(self):
        tape = pseudo_random(5000, 11)
        self.make("t.bin", tape)
        os.mkdir(self.path("sub"))
        os.link(self.path("t.bin"), self.path("hard.bin"))
        spellings = ["t.bin", "./t.bin", "sub/../t.bin", self.path("t.bin"), "hard.bin"]
        if not WINDOWS:
            os.symlink("t.bin", self.path("soft.bin"))
            spellings.append("soft.bin")
        for wav in spellings:
            with self.subTest(wav=wav):
                self.assert_fails(("t.bin", wav),
                                  "Tape image and WAV file are the same file: " + wav)
                self.assertEqual(self.read("t.bin"), tape)

    def test_a_file_of_the_same_name_elsewhere_is_not_the_same(self):
        os.mkdir(self.path("sub"))
        self.make("t.bin", b"\x12" * 10)
        self.make("sub/t.bin", b"\x12" * 10)
        self.assert_converts("t.bin", "sub/t.bin")


class Streams(Case):
    """Tape images that cannot be measured by seeking are read to their end first."""

    def test_the_null_device_is_an_empty_tape_image(self):
        status, out = self.run_bitpulse("NUL" if WINDOWS else os.devnull, "out.wav")
        self.assertEqual((status, out), (0, ""))
        self.assertEqual(self.read("out.wav"), header(0))

    @posix_only
    def test_a_pipe_on_standard_input(self):
        tape = os.urandom(300000)
        status, out = self.run_bitpulse("/dev/stdin", "out.wav", input=tape)
        self.assertEqual((status, out), (0, ""))
        self.assert_same_bytes(self.read("out.wav"), model(tape))

    @posix_only
    def test_a_pipe_is_spooled_where_tmpdir_says(self):
        # The copy that measures a pipe goes to TMPDIR: a folder that is not
        # there, or is full, fails the run with words that name the copy and
        # its folder, not the tape image, and leaves the WAV path alone.
        tape = os.urandom(2 * 1024 * 1024)
        os.mkdir(self.path("spool"))
        os.mkdir(self.path("full"))
        full = os.geteuid() == 0 and subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", self.path("full")],
            capture_output=True).returncode == 0
        if full:
            self.addCleanup(subprocess.run, ["umount", self.path("full")])
        programs = [("bitpulse", [BITPULSE], "stdout")]
        if PLAY:
            programs.append(("bitpulse-play", [PLAY], "stderr"))
        for program, command, stream in programs:
            for tmpdir, status in (("missing", 1), ("full", 1), ("spool", 0)):
                with self.subTest(program=program, tmpdir=tmpdir):
                    if tmpdir == "full" and not full:
                        self.skipTest("mounting a small tmpfs needs root")
                    env = dict(os.environ, TMPDIR=self.path(tmpdir))
                    done = subprocess.run(LAUNCHER + command + ["/dev/stdin", "out.wav"],
                                          cwd=self.dir, input=tape, capture_output=True, env=env,
                                          timeout=60)
                    self.assertEqual(done.returncode, status)
                    words = ("Unable to write the copy of /dev/stdin in %s\n" % self.path(tmpdir)
                             if status else "")
                    self.assertEqual(getattr(done, stream).decode(), words)
                    self.assertEqual(os.path.exists(self.path("out.wav")), status == 0)
                    if status == 0:
                        os.remove(self.path("out.wav"))
        self.assertEqual(os.listdir(self.path("spool")), [])

    @posix_only
    def test_a_fifo(self):
        tape = os.urandom(200000)
        os.mkfifo(self.path("tape.fifo"))

        def feed():
            with open(self.path("tape.fifo"), "wb") as f:
                for i in range(0, len(tape), 1000):
                    f.write(tape[i:i + 1000])

        writer = threading.Thread(target=feed)
        writer.start()
        status, out = self.run_bitpulse("tape.fifo", "out.wav")
        writer.join()
        self.assertEqual((status, out), (0, ""))
        self.assert_same_bytes(self.read("out.wav"), model(tape))

    @posix_only
    def test_pseudo_files(self):
        # /proc files state a size of 0, and /sys attributes 4096 bytes, but
        # hold what they hold: read to their end, whatever their size says.
        proc = "/proc/version"
        if not os.path.exists(proc) or os.stat(proc).st_size != 0:
            self.skipTest("needs Linux /proc")
        sysfs = [name for name in ("/sys/kernel/mm/transparent_hugepage/enabled",
                                   "/sys/devices/system/cpu/online", "/sys/kernel/uevent_seqnum")
                 if os.access(name, os.R_OK)][:1]
        for name in [proc] + sysfs:
            with self.subTest(name=name):
                with open(name, "rb") as f:
                    held = f.read()
                if name in sysfs:
                    self.assertGreater(os.stat(name).st_size, len(held))
                status, out = self.run_bitpulse(name, "out.wav")
                self.assertEqual((status, out), (0, ""))
                self.assert_same_bytes(self.read("out.wav"), model(held))
        if not sysfs:
            self.skipTest("no readable /sys attribute")

    @posix_only
    def test_devices(self):
        self.make("out.wav", b"keep me")
        self.assert_fails(("/dev/zero", "out.wav"), "Tape image too large: /dev/zero")
        self.assertEqual(self.read("out.wav"), b"keep me")

    @posix_only
    def test_output_to_a_pipe(self):
        tape = os.urandom(100000)
        self.make("t.bin", tape)
        done = subprocess.run(self.command(["t.bin", "/dev/stdout"]), cwd=self.dir,
                              capture_output=True, timeout=120)
        self.assertEqual(done.returncode, 0)
        self.assert_same_bytes(done.stdout, model(tape))


class Faults(Case):
    @posix_only
    def test_a_full_device(self):
        for size in [0, 10, 1024 * 1024]:
            with self.subTest(size=size):
                self.make("t.bin", os.urandom(size))
                self.assert_fails(("t.bin", "/dev/full"), "Unable to write /dev/full")
                self.assertTrue(stat.S_ISCHR(os.stat("/dev/full").st_mode), "never removed")

    def test_a_failed_run_leaves_an_existing_wav_as_it_was(self):
        # The file size limit makes writes past it fail, as a full disk does,
        # whether the caller ignores SIGXFSZ or leaves it to end the process
        # (a signal that only the POSIX program sees). The WAV is 4 bytes
        # over the limit, or far over it. An existing WAV stays the same
        # file, byte for byte; a new one is not left.
        for size in [12495, 100000]:
            for ignored in (True,) if WINDOWS else (True, False):
                for existing in (b"old contents", None):
                    with self.subTest(size=size, sigxfsz_ignored=ignored, existing=existing):
                        self.make("t.bin", os.urandom(size))
                        if existing:
                            self.make("out.wav", existing)
                            before = os.stat(self.path("out.wav"))
                        self.assert_fails(("t.bin", "out.wav"), "Unable to write out.wav",
                                          preexec_fn=size_limited(100000, ignored))
                        if existing:
                            self.assert_listing_after_exit(["out.wav", "t.bin"])
                            self.assertEqual(self.read("out.wav"), existing)
                            self.assertEqual(os.stat(self.path("out.wav")).st_ino, before.st_ino)
                            os.remove(self.path("out.wav"))
                        else:
                            self.assert_listing_after_exit(["t.bin"])

    def test_failures_of_single_calls(self):
        # Each call of the run made to fail in turn: opening the WAV (the
        # check that it may be written, the unnamed file, the temporary name
        # where there are no unnamed files), the header write, the flushes
        # before and after the blocks, a block write or read, the final
        # close, and putting the WAV in place.
        self.require_faults()
        no_unnamed_files = "open:2:EOPNOTSUPP,"
        cannot_name = "linkat:1:EPERM,linkat:2:ENOENT,"
        cases = [
            ("open:1:EIO", "Unable to open out.wav"),
            ("open:2:ENOSPC,open:3:ENOSPC", "Unable to open out.wav"),
            ("fwrite:1:ENOSPC", "Unable to write out.wav"),
            ("fwrite:1:short", "Unable to write out.wav"),
            ("fflush:1:EIO", "Unable to write out.wav"),
            ("pwrite:2:EIO", "Unable to write out.wav"),
            ("pread:2:EIO", "Unable to read t.bin"),
            ("fflush:2:ENOSPC", "Unable to write out.wav"),
            ("fclose:1:EIO", "Unable to write out.wav"),
            ("fclose:1:ENOSPC", "Unable to write out.wav"),
            ("linkat:1:EIO", "Unable to write out.wav"),
            ("rename:1:EIO", "Unable to write out.wav"),
            (no_unnamed_files + "pwrite:2:EIO", "Unable to write out.wav"),
            (no_unnamed_files + "fclose:1:EIO", "Unable to write out.wav"),
            (no_unnamed_files + "rename:1:ENOSPC", "Unable to write out.wav"),
            (cannot_name + "open:3:ENOSPC", "Unable to write out.wav"),
            (cannot_name + "rename:1:EIO", "Unable to write out.wav"),
        ]
        self.make("t.bin", os.urandom(300000))
        for faults, message in cases:
            with self.subTest(faults=faults):
                self.make("out.wav", b"old contents")
                result = self.run_with_faults(faults, "t.bin", "out.wav")
                self.assertEqual(result, (1, message.encode() + b"\n", b""))
                self.assertEqual(self.listing(), ["out.wav", "t.bin"])
                self.assertEqual(self.read("out.wav"), b"old contents")

    def test_a_system_without_unnamed_files(self):
        # Without unnamed files, the WAV is written under a temporary name
        # beside it. Where an unnamed file cannot be given a name (no /proc,
        # and a system that lets only privileged users name a file by its
        # descriptor), it is copied to such a name in the end.
        self.require_faults()
        tape = os.urandom(300000)
        self.make("t.bin", tape)
        cannot_name = "linkat:1:EPERM,linkat:2:ENOENT"
        for faults, existing in [("open:1:EOPNOTSUPP", None), ("open:2:EOPNOTSUPP", b"old"),
                                 (cannot_name, None), (cannot_name, b"old")]:
            with self.subTest(faults=faults, existing=existing):
                if existing:
                    self.make("out.wav", existing)
                    os.chmod(self.path("out.wav"), 0o604)
                self.assertEqual(self.run_with_faults(faults, "t.bin", "out.wav"), (0, b"", b""))
                self.assert_same_bytes(self.read("out.wav"), model(tape))
                self.assertEqual(self.listing(), ["out.wav", "t.bin"])
                if existing:
                    self.assertEqual(stat.S_IMODE(os.stat(self.path("out.wav")).st_mode), 0o604)
                os.remove(self.path("out.wav"))

    @posix_only
    def test_out_of_descriptors(self):
        # With a few descriptors only, the run fails somewhere on the way
        # (at the tape image, at the WAV, at its temporary file or its
        # copy), and the existing WAV is never touched.
        import resource
        tape = os.urandom(1000)
        self.make("t.bin", tape)
        messages = ["Unable to open t.bin", "Unable to open out.wav", "Unable to read t.bin"]
        for limit in range(4, 12):
            with self.subTest(limit=limit):
                self.make("out.wav", b"old contents")

                def limited(limit=limit):
                    default_signals()
                    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

                status, out, err = self.run_both("t.bin", "out.wav", preexec_fn=limited)
                self.assertEqual(self.listing(), ["out.wav", "t.bin"])
                if status == 0:
                    self.assertEqual(out, b"")
                    self.assert_same_bytes(self.read("out.wav"), model(tape))
                else:
                    self.assertEqual(status, 1, err)
                    self.assertIn(out.decode().rstrip("\n"), messages)
                    self.assertEqual(self.read("out.wav"), b"old contents")
                    self.assertLess(limit, 11, "the run needs no more than 10 descriptors")

    def test_interrupted_and_short_transfers_are_resumed(self):
        tape = os.urandom(300000)
        self.make("t.bin", tape)
        faults = "pwrite:1:EINTR,pread:1:EINTR,pwrite:3:short,pread:3:short"
        self.assertEqual(self.run_with_faults(faults, "t.bin", "out.wav"), (0, b"", b""))
        self.assert_same_bytes(self.read("out.wav"), model(tape))

    @unittest.skipUnless(WINDOWS, "Windows share modes")
    def test_a_wav_file_that_could_not_be_removed_is_not_written(self):
        # A run holds its tape image open without sharing deletion; another
        # run may write there but could not remove it after a failure, so it
        # does not open it at all.
        run = self.start_long_run()
        self.addCleanup(run.wait)
        self.addCleanup(run.kill)
        self.make("other.bin", b"\x01" * 10)
        self.assert_fails(("other.bin", "t.bin"), "Unable to open t.bin")
        self.assertEqual(os.path.getsize(self.path("t.bin")), 64 * 1024 * 1024)

    @posix_only
    def test_a_file_put_in_the_wavs_place_is_not_removed(self):
        run = self.start_long_run()
        self.make("other.wav", b"someone else's")
        os.replace(self.path("other.wav"), self.path("out.wav"))
        os.truncate(self.path("t.bin"), 1000)
        out, err = run.communicate(timeout=600)
        self.assertEqual((run.returncode, out, err), (1, b"Unable to read t.bin\n", b""))
        self.assertEqual(self.read("out.wav"), b"someone else's")

    @posix_only
    def test_a_tape_image_that_shrinks_while_a_file_is_written(self):
        for existing in (None, b"old contents"):
            with self.subTest(existing=existing):
                if existing:
                    self.make("out.wav", existing)
                run = self.start_long_run()
                os.truncate(self.path("t.bin"), 1000)
                out, err = run.communicate(timeout=600)
                self.assertEqual((run.returncode, out, err), (1, b"Unable to read t.bin\n", b""))
                if existing:
                    self.assertEqual(self.listing(), ["out.wav", "t.bin"])
                    self.assertEqual(self.read("out.wav"), existing)
                else:
                    self.assertEqual(self.listing(), ["t.bin"])

    @posix_only
    def test_a_tape_image_that_shrinks_under_the_run(self):
        # The WAV goes to a FIFO that stops being read, so the run waits
        # mid-way while the tape image is cut short.
        self.make("t.bin", os.urandom(4 * 1024 * 1024))
        os.mkfifo(self.path("out.fifo"))
        run = self.start("t.bin", "out.fifo")
        with open(self.path("out.fifo"), "rb") as wav:
            wav.read(65536)
            time.sleep(0.2)
            os.truncate(self.path("t.bin"), 1000)
            wav.read()
        out, err = run.communicate(timeout=600)
        self.assertEqual((run.returncode, out, err), (1, b"Unable to read t.bin\n", b""))
        self.assertTrue(stat.S_ISFIFO(os.stat(self.path("out.fifo")).st_mode), "never removed")


@unittest.skipIf(WINDOWS, POSIX_ONLY)
class StandardOutput(Case):
    """With the WAV on standard output, every message goes to standard error."""

    def test_messages_stay_out_of_the_audio_stream(self):
        self.make("t.bin", os.urandom(300000))
        self.sparse("big.bin", LIMIT + 1)
        cases = [
            # tape image, WAV path, standard output, faults, message
            ("missing.bin", "/dev/stdout", None, None, "Unable to open missing.bin"),
            ("big.bin", "/dev/fd/1", None, None, "Tape image too large: big.bin"),
            ("t.bin", "/dev/stdout", "/dev/full", None, "Unable to write /dev/stdout"),
            ("t.bin", "/dev/stdout", None, "fread:2:EIO", "Unable to read t.bin"),
        ]
        for tape, wav, output, faults, message in cases:
            with self.subTest(tape=tape, wav=wav, output=output, faults=faults):
                kwargs = {}
                if output:
                    kwargs["stdout"] = open(output, "wb")
                    self.addCleanup(kwargs["stdout"].close)
                if faults:
                    status, stdout, stderr = self.run_with_faults(faults, tape, wav, **kwargs)
                else:
                    status, stdout, stderr = self.run_both(tape, wav, **kwargs)
                self.assertEqual((status, stderr), (1, message.encode() + b"\n"))
                if output is None:
                    self.assertNotIn(b"Unable", stdout or b"")
                    self.assertIn(len(stdout), (0, 44 + 8 * 131072))

    def test_a_file_on_standard_output_is_cut_back_on_failure(self):
        # Standard output itself is written, in its own mode: a file that it
        # appends to keeps what it held, and gets the WAV after it, or, when
        # the run fails, nothing. Named by its own name it is still standard
        # output.
        tape = os.urandom(20000)
        self.make("t.bin", tape)
        for wav, mode in [("/dev/stdout", "wb"), ("/dev/stdout", "ab"), ("log.wav", "ab"),
                          ("/dev/fd/1", "ab")]:
            for limit in (None, 100000):
                with self.subTest(wav=wav, mode=mode, limit=limit):
                    self.make("log.wav", b"log line\n")
                    kwargs = {"preexec_fn": size_limited(limit, False)} if limit else {}
                    with open(self.path("log.wav"), mode) as out:
                        status, stdout, stderr = self.run_both("t.bin", wav, stdout=out, **kwargs)
                    kept = b"log line\n" if mode == "ab" else b""
                    if limit:
                        self.assertEqual((status, stderr),
                                         (1, b"Unable to write " + wav.encode() + b"\n"))
                        self.assertEqual(self.read("log.wav"), kept)
                    else:
                        self.assertEqual((status, stderr), (0, b""))
                        self.assert_same_bytes(self.read("log.wav"), kept + model(tape))
                    self.assertEqual(self.listing(), ["log.wav", "t.bin"])

    def test_standard_streams_as_sockets(self):
        # A socket cannot be opened again by name, as /dev/stdout or
        # /dev/stdin: the run's own descriptors are used.
        tape = os.urandom(100000)
        self.make("t.bin", tape)
        for wav in ("/dev/stdout", "/dev/fd/1"):
            with self.subTest(wav=wav):
                ours, theirs = socket.socketpair()
                with ours, theirs:
                    run = self.start("t.bin", wav, stdout=theirs)
                    theirs.close()
                    received = b"".join(iter(lambda: ours.recv(65536), b""))
                    _, err = run.communicate(timeout=120)
                self.assertEqual((run.returncode, err), (0, b""))
                self.assert_same_bytes(received, model(tape))
        ours, theirs = socket.socketpair()
        with ours, theirs:
            ours.sendall(tape)
            ours.shutdown(socket.SHUT_WR)
            status, out = self.run_bitpulse("/dev/stdin", "out.wav", stdin=theirs)
        self.assertEqual((status, out), (0, ""))
        self.assert_same_bytes(self.read("out.wav"), model(tape))

    def test_closed_standard_streams(self):
        # A run started with standard input, output or error closed finds
        # the null device there: no file of the run lands on the closed
        # descriptor, so no message goes into a file, and a failed run
        # leaves the files as they were (an existing WAV, or one written in
        # place in a folder the run may not write, emptied).
        tape = os.urandom(100000)
        for closed in (0, 1, 2):
            for in_place in (False, True):
                with self.subTest(closed=closed, in_place=in_place):
                    shutil.rmtree(self.dir)
                    os.mkdir(self.dir)
                    self.make("t.bin", tape)
                    self.make("out.wav", b"old contents")
                    if in_place:
                        then = self.unprivileged(lambda: os.close(closed))
                        os.chmod(self.dir, 0o555)
                        self.addCleanup(os.chmod, self.dir, 0o755)
                    else:
                        then = lambda: (default_signals(), os.close(closed))
                    stdout = None if closed == 1 else subprocess.PIPE
                    status, out, err = self.run_both("t.bin", "out.wav", stdout=stdout,
                                                     preexec_fn=size_limited(100000, False, then))
                    self.assertEqual(status, 1)
                    if closed != 1:
                        self.assertEqual(out, b"Unable to write out.wav\n")
                    self.assertEqual(self.listing(), ["out.wav", "t.bin"])
                    self.assertEqual(self.read("t.bin"), tape)
                    self.assertEqual(self.read("out.wav"), b"" if in_place else b"old contents")
                    os.chmod(self.dir, 0o755)
                    status, out, err = self.run_both("t.bin", "out.wav", stdout=stdout,
                                                     preexec_fn=then)
                    self.assertEqual((status, out or b"", err), (0, b"", b""))
                    self.assert_same_bytes(self.read("out.wav"), model(tape))

    @posix_only
    def test_a_path_naming_a_closed_stream_fails(self):
        # The program keeps the null device in a closed stream's place for
        # its own use, but a path that names the stream fails to open, as in
        # the shell, and the file the other argument names is left alone.
        # Two streams are closed at once: the guard may not lean on either.
        tape = os.urandom(1000)
        self.make("t.bin", tape)
        self.assertEqual(self.run_bitpulse("t.bin", "t.wav"), (0, ""))
        # Each program, a good input for it, and the stream of its messages.
        programs = [("bitpulse", BITPULSE, "t.bin", 1)]
        if PLAY:
            programs.append(("bitpulse-play", PLAY, "t.bin", 2))
        if DECODE:
            programs.append(("bitpulse-decode", DECODE, "t.wav", 2))
        rows = [(0, closed, name) for closed in ((0, 2), (0, 1))
                for name in ("/dev/stdin", "/dev/fd/0", "/proc/self/fd/0")]
        rows += [(1, closed, name) for closed in ((1, 2), (0, 1))
                 for name in ("/dev/stdout", "/dev/fd/1", "/proc/self/fd/1")]
        rows += [(1, (0, 2), name) for name in ("/dev/stderr", "/dev/fd/2", "/proc/self/fd/2")]
        for program, path, good_input, messages in programs:
            for role, closed, name in rows:
                with self.subTest(program=program, closed=closed, name=name):
                    self.make("old", b"old contents")
                    args = [name, "old"] if role == 0 else [good_input, name]
                    run = subprocess.run(
                        LAUNCHER + [path] + args, cwd=self.dir, capture_output=True,
                        timeout=60, preexec_fn=lambda: (default_signals(), [os.close(d) for d in closed]))
                    self.assertEqual(run.returncode, 1)
                    message = ("Unable to open %s\n" % name).encode()
                    if messages not in closed:
                        self.assertEqual(run.stdout if messages == 1 else run.stderr, message)
                    self.assertEqual(self.read("old"), b"old contents")
                    self.assertEqual(self.listing(), ["old", "t.bin", "t.wav"])


class Replacing(Case):
    """The WAV path shows the old file, byte for byte, or the complete new
    WAV, at every moment, and what callers rely on of an existing file is
    kept."""

    def test_killed_at_any_moment(self):
        # SIGKILL (as the OOM killer sends it) cannot be caught: at moments
        # spread over a conversion, the WAV path still shows a whole file,
        # and no other name is left (Windows has no unnamed files). The
        # moments end short of the last fraction of a millisecond, in which
        # the complete file is given a name beside its place and moved there.
        n = 16 * 1024 * 1024
        self.sparse("t.bin", n)
        old = pseudo_random(5000, 5)
        self.make("out.wav", old)
        start = time.monotonic()
        self.assertEqual(self.run_bitpulse("t.bin", "out.wav"), (0, ""))
        took = time.monotonic() - start
        self.assert_silence_wav("out.wav", n)
        for step in range(9):
            with self.subTest(moment=step / 10):
                self.make("out.wav", old)
                run = self.start("t.bin", "out.wav")
                time.sleep(took * step / 10)
                run.kill()
                run.communicate(timeout=120)
                if os.path.getsize(self.path("out.wav")) == len(old):
                    self.assertEqual(self.read("out.wav"), old)
                else:
                    self.assert_silence_wav("out.wav", n)
                if WINDOWS:
                    for name in set(self.listing()) - {"out.wav", "t.bin"}:
                        os.remove(self.path(name))
                self.assertEqual(self.listing(), ["out.wav", "t.bin"])

    @posix_only
    def test_temporaries_left_by_killed_runs_are_removed(self):
        # A run killed while its WAV has a temporary name (here a folder that
        # takes no unnamed file) leaves it behind; the next run on the path
        # removes it, but never the temporary of a run that still lives.
        self.require_faults()
        self.make("out.wav", b"old contents")
        marker = os.path.join(tempfile.mkdtemp(prefix="bitpulse-faults-"), "loaded")
        self.addCleanup(shutil.rmtree, os.path.dirname(marker), ignore_errors=True)

        def named_run(faults):
            env = dict(os.environ, LD_PRELOAD=FAULTS, BITPULSE_FAULTS=faults,
                       BITPULSE_FAULTS_LOADED=marker)
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
            run = self.start_long_run(env=env)
            if not os.path.exists(marker):
                run.kill()
                run.communicate(timeout=120)
                self.skipTest("the program does not load preloaded libraries (a static build)")
            run.send_signal(signal.SIGSTOP)
            return run

        def hidden():
            return [name for name in self.listing() if name.startswith(".out.wav.")]

        killed = named_run("tmpfile:1:EOPNOTSUPP")
        killed.kill()
        killed.communicate(timeout=120)
        left = hidden()
        self.assertEqual(len(left), 1)
        alive = named_run("tmpfile:1:EOPNOTSUPP")
        living = sorted(set(hidden()) - set(left))
        self.assertEqual(len(living), 1)
        small = os.urandom(1000)
        self.make("small.bin", small)
        self.assertEqual(self.run_bitpulse("small.bin", "out.wav"), (0, ""))
        self.assert_same_bytes(self.read("out.wav"), model(small))
        self.assertEqual(hidden(), living)
        alive.send_signal(signal.SIGCONT)
        self.assertEqual(alive.communicate(timeout=600), (b"", b""))
        self.assertEqual(alive.returncode, 0)
        self.assert_silence_wav("out.wav", 64 * 1024 * 1024)
        self.assertEqual(self.listing(), ["out.wav", "small.bin", "t.bin"])

    @posix_only
    def test_a_crash_after_the_run_keeps_the_old_or_the_new_file(self):
        # An XFS file system shut down at once, its log not flushed, right
        # after a run replaced a file: mounted again, the file is the old
        # one or the new one, never an empty one.
        tools = [shutil.which(tool) for tool in ("mkfs.xfs", "xfs_io", "mount", "umount")]
        if os.geteuid() != 0 or not all(tools):
            self.skipTest("needs root, mkfs.xfs, xfs_io, mount and umount")
        image, mount = self.path("xfs.img"), self.path("mnt")
        with open(image, "wb") as f:
            f.truncate(512 * 1024 * 1024)
        os.mkdir(mount)
        if subprocess.run(["mkfs.xfs", "-q", image], capture_output=True).returncode != 0:
            self.skipTest("mkfs.xfs cannot make a file system here")

        def mounted():
            done = subprocess.run(["mount", "-o", "loop", image, mount], capture_output=True)
            if done.returncode != 0:
                self.skipTest("no loop device to mount an image: " + done.stderr.decode().strip())
            self.addCleanup(subprocess.run, ["umount", mount], capture_output=True)

        mounted()
        tape = os.urandom(1024 * 1024)
        self.make("t.bin", tape)
        old = os.urandom(3 * 1024 * 1024)
        self.make("mnt/out.wav", old)
        subprocess.run(["sync", "-f", self.path("mnt/out.wav")], check=True)
        self.assertEqual(self.run_bitpulse("t.bin", "mnt/out.wav"), (0, ""))
        subprocess.run(["xfs_io", "-x", "-c", "shutdown", mount], check=True)
        subprocess.run(["umount", mount], check=True)
        mounted()
        after = self.read("mnt/out.wav")
        if len(after) == len(old):
            self.assertEqual(after, old)
        else:
            self.assert_same_bytes(after, model(tape))
        self.assertEqual(sorted(os.listdir(mount)), ["out.wav"])

    def test_two_runs_on_one_path(self):
        # Each run writes a file of its own: the path ends with the whole WAV
        # of one of them (the one that finished last), and a run that fails
        # leaves the other's alone.
        small = os.urandom(100000)
        for second_fails in (False, True):
            with self.subTest(second_fails=second_fails):
                run = self.start_long_run()
                self.make("small.bin", small)
                if second_fails:
                    self.assert_fails(("small.bin", "out.wav"), "Unable to write out.wav",
                                      preexec_fn=size_limited(100000, True))
                else:
                    self.assertEqual(self.run_bitpulse("small.bin", "out.wav"), (0, ""))
                self.assertEqual(run.communicate(timeout=600), (b"", b""))
                self.assertEqual(run.returncode, 0)
                if second_fails or os.path.getsize(self.path("out.wav")) != len(model(small)):
                    self.assert_silence_wav("out.wav", 64 * 1024 * 1024)
                else:
                    self.assert_same_bytes(self.read("out.wav"), model(small))
                self.assert_listing_after_exit(["out.wav", "small.bin", "t.bin"])
                os.remove(self.path("out.wav"))
                os.remove(self.path("small.bin"))

    def test_other_hard_links_keep_the_old_contents(self):
        tape = os.urandom(100000)
        self.make("t.bin", tape)
        self.make("out.wav", b"old contents")
        os.link(self.path("out.wav"), self.path("backup.wav"))
        self.assert_fails(("t.bin", "out.wav"), "Unable to write out.wav",
                          preexec_fn=size_limited(100000, True))
        self.assert_listing_after_exit(["backup.wav", "out.wav", "t.bin"])
        self.assertTrue(os.path.samefile(self.path("out.wav"), self.path("backup.wav")))
        self.assertEqual(self.read("out.wav"), b"old contents")
        self.assert_converts("t.bin")
        self.assertEqual(self.read("backup.wav"), b"old contents")
        self.assertEqual(self.listing(), ["backup.wav", "out.wav", "t.bin"])

    def test_a_wav_the_user_may_not_write_is_refused(self):
        # Replacing it would override its protection.
        self.make("t.bin", b"\x01" * 10)
        self.make("out.wav", b"old contents")
        os.chmod(self.path("out.wav"), 0o444)
        self.assert_fails(("t.bin", "out.wav"), "Unable to open out.wav",
                          preexec_fn=None if WINDOWS else self.unprivileged())
        self.assertEqual(self.read("out.wav"), b"old contents")
        self.assertEqual(self.listing(), ["out.wav", "t.bin"])

    @posix_only
    def test_permission_bits_and_owner_are_kept(self):
        # An existing WAV keeps its mode whatever the umask, and its owner
        # where the run may set it (as root); a new one follows the umask.
        tape = os.urandom(1000)
        self.make("t.bin", tape)

        def umask(mask):
            return lambda: (default_signals(), os.umask(mask))

        for mode in (0o600, 0o640, 0o604, 0o751):
            with self.subTest(mode=oct(mode)):
                self.make("out.wav", b"old contents")
                os.chmod(self.path("out.wav"), mode)
                self.assertEqual(self.run_bitpulse("t.bin", "out.wav", preexec_fn=umask(0o077)),
                                 (0, ""))
                self.assert_same_bytes(self.read("out.wav"), model(tape))
                self.assertEqual(stat.S_IMODE(os.stat(self.path("out.wav")).st_mode), mode)
        os.remove(self.path("out.wav"))
        self.assertEqual(self.run_bitpulse("t.bin", "out.wav", preexec_fn=umask(0o027)), (0, ""))
        self.assertEqual(stat.S_IMODE(os.stat(self.path("out.wav")).st_mode), 0o640)
        if os.geteuid() == 0:
            os.chown(self.path("out.wav"), NOBODY, NOBODY)
            self.assert_converts("t.bin")
            status = os.stat(self.path("out.wav"))
            self.assertEqual((status.st_uid, status.st_gid), (NOBODY, NOBODY))

    @posix_only
    def test_acl_and_user_attributes_are_kept(self):
        # Beside an ACL, the group bits are its mask: the new file takes the
        # ACL itself and the group gains nothing. The default ACL of the
        # folder gives nothing to a file that had no ACL of its own.
        for tool in ("setfacl", "getfacl", "setfattr", "getfattr"):
            if not shutil.which(tool):
                self.skipTest(tool + " is not installed (packages acl, attr)")
        self.make("t.bin", os.urandom(1000))
        wav = self.path("out.wav")

        def acl():
            return subprocess.run(["getfacl", "-c", wav], capture_output=True, text=True,
                                  check=True).stdout

        for case in ("access ACL", "default ACL of the folder"):
            with self.subTest(case=case):
                self.make("out.wav", b"old contents")
                os.chmod(wav, 0o600)
                target = [wav] if case == "access ACL" else ["-d", self.dir]
                if subprocess.run(["setfacl", "-m", "u:12345:rw"] + target).returncode != 0:
                    self.skipTest("this file system has no ACLs")
                if subprocess.run(["setfattr", "-n", "user.note", "-v", "kept", wav]).returncode:
                    self.skipTest("this file system has no user attributes")
                before = acl()
                self.assert_converts("t.bin")
                self.assertEqual(acl(), before)
                self.assertEqual(stat.S_IMODE(os.stat(wav).st_mode),
                                 0o660 if case == "access ACL" else 0o600)
                self.assertEqual(os.getxattr(wav, "user.note"), b"kept")
                self.assertEqual(self.listing(), ["out.wav", "t.bin"])

    @posix_only
    def test_a_symbolic_link_stays_a_link(self):
        # Its target is replaced, or created, beside it in its own folder.
        tape = os.urandom(100000)
        self.make("t.bin", tape)
        os.mkdir(self.path("sub"))
        self.make("sub/target.wav", b"old contents")
        os.chmod(self.path("sub/target.wav"), 0o640)
        os.symlink("sub/target.wav", self.path("link.wav"))
        os.symlink("link.wav", self.path("chain.wav"))
        os.symlink("../sub/new.wav", self.path("sub/dangling.wav"))
        self.assert_fails(("t.bin", "link.wav"), "Unable to write link.wav",
                          preexec_fn=size_limited(100000, False))
        self.assertEqual(self.read("sub/target.wav"), b"old contents")
        for wav, target in [("link.wav", "sub/target.wav"), ("chain.wav", "sub/target.wav"),
                            ("sub/dangling.wav", "sub/new.wav")]:
            with self.subTest(wav=wav):
                os.remove(self.path("sub/target.wav"))
                self.make("sub/target.wav", b"old contents")
                os.chmod(self.path("sub/target.wav"), 0o640)
                status, out = self.run_bitpulse("t.bin", wav)
                self.assertEqual((status, out), (0, ""))
                self.assert_same_bytes(self.read(target), model(tape))
                if target == "sub/target.wav":
                    self.assertEqual(stat.S_IMODE(os.stat(self.path(target)).st_mode), 0o640)
        for link in ("link.wav", "chain.wav", "sub/dangling.wav"):
            self.assertTrue(os.path.islink(self.path(link)), link)
        self.assertEqual(self.listing(), ["chain.wav", "link.wav", "sub", "t.bin"])
        self.assertEqual(sorted(os.listdir(self.path("sub"))),
                         ["dangling.wav", "new.wav", "target.wav"])

    @posix_only  # wine's view of the host's links is not Windows' own
    def test_a_loop_of_symbolic_links_is_refused(self):
        self.make("t.bin", b"tape")
        os.symlink("loop.wav", self.path("loop.wav"))
        os.symlink("b.wav", self.path("a.wav"))
        os.symlink("a.wav", self.path("b.wav"))
        for wav in ("loop.wav", "a.wav"):
            with self.subTest(wav=wav):
                self.assert_fails(("t.bin", wav), "Unable to open " + wav)
        self.assertEqual([os.readlink(self.path(n)) for n in ("loop.wav", "a.wav", "b.wav")],
                         ["loop.wav", "b.wav", "a.wav"])
        self.assertEqual(self.listing(), ["a.wav", "b.wav", "loop.wav", "t.bin"])

    @posix_only
    def test_a_wav_mounted_on_its_own_place_is_written_over(self):
        # A file bind-mounted over the WAV path cannot be replaced by a
        # rename (EBUSY): the complete WAV is written over the mounted file,
        # a run that fails before then leaves it alone, and no other name is
        # left.
        tape = os.urandom(100000)
        self.make("t.bin", tape)
        self.make("out.wav", b"under the mount")
        self.make("mounted.wav", b"old contents")
        mounted = subprocess.run(["mount", "--bind", self.path("mounted.wav"), self.path("out.wav")],
                                 capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("no bind mount here (needs root and mount)")
        self.addCleanup(subprocess.run, ["umount", self.path("out.wav")], capture_output=True)
        self.assert_fails(("t.bin", "out.wav"), "Unable to write out.wav",
                          preexec_fn=size_limited(100000, True))
        self.assertEqual(self.read("mounted.wav"), b"old contents")
        self.assertEqual(self.run_bitpulse("t.bin", "out.wav"), (0, ""))
        self.assert_same_bytes(self.read("mounted.wav"), model(tape))
        self.assertEqual(self.listing(), ["mounted.wav", "out.wav", "t.bin"])
        subprocess.run(["umount", self.path("out.wav")], check=True)
        self.assertEqual(self.read("out.wav"), b"under the mount")

    @posix_only
    def test_a_wav_that_can_be_written_but_not_replaced(self):
        # In a folder the run may not write, or a sticky shared folder where
        # the WAV has another owner, the WAV is written in place, and emptied
        # if the run fails or is interrupted: no partial WAV remains.
        self.sparse("t.bin", 64 * 1024 * 1024)
        self.make("small.bin", b"\x5A" * 100000)
        folders = ["locked"] + (["shared"] if os.geteuid() == 0 else [])
        for folder in folders:
            os.mkdir(self.path(folder))
            self.make(folder + "/out.wav", b"old contents")
        as_user = self.unprivileged()
        os.chmod(self.path("locked"), 0o555)
        self.addCleanup(os.chmod, self.path("locked"), 0o755)
        if "shared" in folders:
            for name in ("shared", "shared/out.wav"):
                os.chown(self.path(name), 0, 0)
            os.chmod(self.path("shared"), 0o1777)
            os.chmod(self.path("shared/out.wav"), 0o666)
        for folder in folders:
            with self.subTest(folder=folder):
                wav = folder + "/out.wav"
                inode = os.stat(self.path(wav)).st_ino
                self.assert_fails(("small.bin", wav), "Unable to write " + wav,
                                  preexec_fn=size_limited(100000, False, as_user))
                self.assertEqual(self.read(wav), b"")
                self.assertEqual(self.run_bitpulse("small.bin", wav, preexec_fn=as_user), (0, ""))
                self.assert_same_bytes(self.read(wav), model(self.read("small.bin")))
                run = self.start("t.bin", wav, preexec_fn=as_user)
                self.wait_until_writing(run, [])
                run.send_signal(signal.SIGTERM)
                self.assertEqual(run.communicate(timeout=120), (b"", b""))
                self.assertEqual(run.returncode, -signal.SIGTERM)
                self.assertEqual(self.read(wav), b"")
                self.assertEqual(os.stat(self.path(wav)).st_ino, inode)
                self.assertEqual(os.listdir(self.path(folder)), ["out.wav"])
        self.assert_fails(("small.bin", "locked/new.wav"), "Unable to open locked/new.wav",
                          preexec_fn=as_user)
        self.assertEqual(os.listdir(self.path("locked")), ["out.wav"])

    @posix_only
    def test_two_runs_in_place_take_turns(self):
        # Written in place, the WAV has one writer at a time: a second run
        # waits until the first has finished, and the path ends with the
        # whole WAV of the one that came last, never a mix of the two.
        self.make("small.bin", b"\x5A" * 100000)
        os.mkdir(self.path("locked"))
        self.make("locked/out.wav", b"old contents")
        as_user = self.unprivileged()
        os.chmod(self.path("locked"), 0o555)
        self.addCleanup(os.chmod, self.path("locked"), 0o755)
        run = self.start_long_run("locked/out.wav", preexec_fn=as_user)
        second = self.start("small.bin", "locked/out.wav", preexec_fn=as_user)
        self.assertEqual(run.communicate(timeout=600), (b"", b""))
        self.assertEqual(second.communicate(timeout=600), (b"", b""))
        self.assertEqual((run.returncode, second.returncode), (0, 0))
        self.assert_same_bytes(self.read("locked/out.wav"), model(self.read("small.bin")))


class Interrupts(Case):
    def test_an_interrupted_run_leaves_the_wav_path_as_it_was(self):
        # wine turns SIGINT into Ctrl-C, a console event; SIGTERM and SIGHUP
        # have no Windows counterpart that it delivers.
        for number in (signal.SIGINT,) if WINDOWS else (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            for existing in (None, b"old contents"):
                with self.subTest(signal=number.name, existing=existing):
                    if existing:
                        self.make("out.wav", existing)
                    run = self.start_long_run()
                    run.send_signal(number)
                    out, err = run.communicate(timeout=120)
                    self.assertEqual(out, b"")
                    if WINDOWS:  # STATUS_CONTROL_C_EXIT, as far as the host can see it
                        self.assertIn(run.returncode, (0xC000013A, 0x3A))
                    else:
                        self.assertEqual((run.returncode, err), (-number, b""))
                    if existing:
                        self.assert_listing_after_exit(["out.wav", "t.bin"])
                        self.assertEqual(self.read("out.wav"), existing)
                        os.remove(self.path("out.wav"))
                    else:
                        self.assert_listing_after_exit(["t.bin"])

    @posix_only
    def test_an_interrupt_leaves_a_wav_reached_through_a_link_alone(self):
        for existing in (None, b"old contents"):
            with self.subTest(existing=existing):
                if existing:
                    self.make("target.wav", existing)
                os.symlink("target.wav", self.path("out.wav"))
                run = self.start_long_run()
                run.send_signal(signal.SIGTERM)
                self.assertEqual(run.communicate(timeout=120), (b"", b""))
                self.assertEqual(run.returncode, -signal.SIGTERM)
                self.assertEqual(os.readlink(self.path("out.wav")), "target.wav")
                if existing:
                    self.assertEqual(self.read("target.wav"), existing)
                    os.remove(self.path("target.wav"))
                self.assertEqual(self.listing(), ["out.wav", "t.bin"])
                os.remove(self.path("out.wav"))

    @posix_only
    def test_an_interrupt_the_caller_ignores_stays_ignored(self):
        def ignoring():
            default_signals()
            signal.signal(signal.SIGINT, signal.SIG_IGN)

        run = self.start_long_run(preexec_fn=ignoring)
        run.send_signal(signal.SIGINT)
        self.assertEqual(run.communicate(timeout=120), (b"", b""))
        self.assertEqual(run.returncode, 0)
        self.assertEqual(os.path.getsize(self.path("out.wav")), 44 + 8 * 64 * 1024 * 1024)

    def test_interrupts_at_the_edges_of_the_wavs_life(self):
        # SIGINT just as the new WAV is created (unnamed, or under a temporary
        # name where there are no unnamed files), just as a failed run
        # removes its temporary name, and just as a complete WAV is put in
        # place: the WAV path then shows the old file or nothing, or the
        # complete new WAV, and no other name is left.
        self.require_faults()
        tape = os.urandom(1000)
        self.make("t.bin", tape)
        old = b"old contents"
        cases = [
            # faults, existing WAV, what the WAV path shows after
            ("open:1:SIGINT", None, None),
            ("open:2:SIGINT", old, old),
            ("open:1:EOPNOTSUPP,open:2:SIGINT", None, None),
            ("open:2:EOPNOTSUPP,open:3:SIGINT", old, old),
            ("open:1:EOPNOTSUPP,pwrite:1:EIO,unlink:1:SIGINT", None, None),
            ("linkat:1:SIGINT", None, model(tape)),
            ("linkat:1:SIGINT", old, model(tape)),
            ("rename:1:SIGINT", old, model(tape)),
            ("open:2:EOPNOTSUPP,rename:1:SIGINT", old, model(tape)),
        ]
        for faults, existing, after in cases:
            with self.subTest(faults=faults, existing=existing):
                if existing:
                    self.make("out.wav", existing)
                status, out, err = self.run_with_faults(faults, "t.bin", "out.wav")
                self.assertEqual((status, out, err), (-signal.SIGINT, b"", b""))
                if after is None:
                    self.assertEqual(self.listing(), ["t.bin"])
                else:
                    self.assertEqual(self.listing(), ["out.wav", "t.bin"])
                    self.assertEqual(self.read("out.wav"), after)
                    os.remove(self.path("out.wav"))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + UNITTEST_ARGS)
