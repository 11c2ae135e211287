#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of the bitpulse-play program.

Runs the built program, optionally through a launcher (qemu, wine), on tape
images made here. Live playback goes to ALSA's file plugin, defined in the
.asoundrc of a temporary HOME, which records exactly the frames a program
sends and, with a null slave, does not wait for a clock.

    play_test.py --play PATH --audio alsa|windows|none [--launcher=WORD ...] [TestClass ...]
"""

import argparse
import fcntl
import hashlib
import os
import pty
import re
import resource
import select
import shutil
import signal
import struct
import subprocess
import sys
import termios
import time
import unittest

from folder import ProgramCase, default_signals, program_text, pseudo_random
import wave


def options():
    parser = argparse.ArgumentParser()
    parser.add_argument("--play", required=True, help="the program to test")
    parser.add_argument("--audio", required=True, choices=["alsa", "windows", "none"],
                        help="the sound system it was built with")
    parser.add_argument("--launcher", action="append", default=[],
                        help="a word of the command that runs it (repeat)")
    return parser.parse_known_args()


OPTIONS, UNITTEST_ARGS = options()
PLAY = os.path.abspath(OPTIONS.play)
LAUNCHER = OPTIONS.launcher
AUDIO = OPTIONS.audio
WINDOWS = PLAY.lower().endswith(".exe")
POSIX_ONLY = "needs POSIX pipes, FIFOs, devices or signals of the host"
NEEDS_ALSA = "needs a build that plays through ALSA (this one: %s)" % AUDIO
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")) as f:
    VERSION = re.search(r"project\(bitpulse VERSION ([0-9.]+)", f.read()).group(1)

USAGE = ("Usage: bitpulse-play [--device NAME] [--invert] [--volume PERCENT] "
         "<tape_image> [<wav_file>]")
LIMIT = 26842945  # the largest tape image a WAV file's header can state
REST = 24000  # frames of silence before and after


# An independent model of the output: the header from struct, each bit as ten
# frames of its level, a byte's frames looked up by value.
def header(n):
    data = 2 * (2 * REST + 80 * n)
    return (b"RIFF" + struct.pack("<I", data + 36) + b"WAVEfmt "
            + struct.pack("<IHHIIHH", 16, 1, 1, 48000, 96000, 2, 16)
            + b"data" + struct.pack("<I", data))


def frames(tape, volume=100, invert=False):
    level = (24576 * volume + 50) // 100
    one, zero = (struct.pack("<h", -level), struct.pack("<h", level)) if invert else \
        (struct.pack("<h", level), struct.pack("<h", -level))
    patterns = [b"".join((one if value >> (7 - bit) & 1 else zero) * 10 for bit in range(8))
                for value in range(256)]
    rest = b"\0\0" * REST
    return rest + b"".join(patterns[b] for b in tape) + rest


def model(tape, volume=100, invert=False):
    return header(len(tape)) + frames(tape, volume, invert)


def lines(raw):
    return program_text(raw, WINDOWS)


def posix_only(test):
    return unittest.skipIf(WINDOWS, POSIX_ONLY)(test)


def alsa_only(test):
    return unittest.skipUnless(AUDIO == "alsa", NEEDS_ALSA)(test)


class Case(ProgramCase):
    prefix = "bitpulse-play-"
    program = PLAY
    launcher = LAUNCHER
    windows = WINDOWS

    def setUp(self):
        super().setUp()
        # The sound devices of the tests, and no others: ALSA reads the
        # user's configuration from HOME.
        self.home = self.path("home")
        os.mkdir(self.home)
        with open(os.path.join(self.home, ".asoundrc"), "w") as f:
            for name, file in (("capture", "cap.raw"), ("paced", "cap.fifo")):
                f.write('pcm.%s { type file; slave.pcm "null"; file "%s"; format "raw"; '
                        'hint { show on; description "Test %s" } }\n'
                        % (name, self.path(file), name))

    def listing(self):
        return sorted(n for n in os.listdir(self.dir) if n != "home")

    def environment(self):
        # wine keeps its own files in HOME
        return None if WINDOWS else dict(os.environ, HOME=self.home)

    def run_play(self, *args, timeout=600, **kwargs):
        """Runs the program in the test folder; returns (status, stdout bytes, stderr text)."""
        data = kwargs.pop("input", None)
        run = self.start(*args, **kwargs)
        try:
            out, err = run.communicate(data, timeout=timeout)
        finally:
            run.kill()
            run.wait()
        return run.returncode, out, lines(err)

    def assert_fails(self, args, message, **kwargs):
        status, out, err = self.run_play(*args, **kwargs)
        self.assertEqual((status, err), (1, message + "\n"), args)
        self.assertEqual(out, b"", args)

    def assert_writes(self, tape_name, options=(), wav="out.wav", **model_options):
        status, out, err = self.run_play(*options, tape_name, wav)
        self.assertEqual((status, out, err), (0, b"", ""))
        self.assertEqual(self.read(wav), model(self.read(tape_name), **model_options))


class PlayCommandLine(Case):
    def test_wrong_command_lines_print_usage_and_touch_nothing(self):
        self.make("t.bin", b"\x01")
        for args in [(), ("t.bin", "out.wav", "extra"), ("--invert",),
                     ("--device", "capture", "t.bin", "out.wav"), ("--list-devices", "t.bin"),
                     ("t.bin", "--device"), ("--invert=yes", "t.bin")]:
            with self.subTest(args=args):
                self.assert_fails(args, USAGE)
                self.assertEqual(self.listing(), ["t.bin"])

    def test_bad_options_are_named(self):
        self.make("t.bin", b"\x01")
        cases = [(option, "Unknown option: %s\n%s" % (option, USAGE)) for option in ("--loud", "-v")]
        for value in ["0", "134", "-5", "abc", "", "50.5", "1000", "+50", " 50"]:
            cases.append(("--volume=" + value,
                          "Volume must be a whole number from 1 to 133: " + value))
        for option, message in cases:
            with self.subTest(option=option):
                self.assert_fails((option, "t.bin", "out.wav"), message)
                self.assertEqual(self.listing(), ["t.bin"])

    def test_help_and_version(self):
        status, out, err = self.run_play("--help")
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(lines(out).startswith("Usage: bitpulse-play "), out)
        for option in ["--device", "--invert", "--volume", "--list-devices", "--version"]:
            self.assertIn(option, lines(out))
        status, out, err = self.run_play("--version")
        self.assertEqual((status, lines(out), err), (0, "bitpulse-play %s\n" % VERSION, ""))

    def test_unopenable_paths_leave_the_wav_path_alone(self):
        self.make("t.bin", b"\xA5" * 10)
        os.mkdir(self.path("folder"))
        cases = [
            # tape image, WAV file, message, an existing WAV file's contents
            ("missing.bin", "out.wav", "Unable to open missing.bin", b"keep me"),
            ("missing.bin", "out.wav", "Unable to open missing.bin", None),
            ("folder", "out.wav", "Unable to open folder", None),
            ("t.bin", "folder", "Unable to open folder", None),
            ("t.bin", "no/such/dir/out.wav", "Unable to open no/such/dir/out.wav", None),
            ("t.bin", "t.bin", "Tape image and WAV file are the same file: t.bin", None),
            ("t.bin", "./folder/../t.bin",
             "Tape image and WAV file are the same file: ./folder/../t.bin", None),
        ]
        for tape, wav, message, existing in cases:
            with self.subTest(tape=tape, wav=wav, existing=existing):
                if existing is not None:
                    self.make(wav, existing)
                self.assert_fails((tape, wav), message)
                if existing is not None:
                    self.assertEqual(self.read(wav), existing)
                    os.remove(self.path(wav))
                self.assertEqual(self.read("t.bin"), b"\xA5" * 10)
                self.assertEqual(self.listing(), ["folder", "t.bin"])
        # Playing a missing tape image says so before any device is opened.
        self.assert_fails(("missing.bin",), "Unable to open missing.bin")

    def test_paths_with_dashes_and_options_anywhere(self):
        tape = self.make("-t.bin", b"\x0F\xF0")
        self.make("-", b"\x81")
        status, out, err = self.run_play("--", tape, "-out.wav")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(self.read("-out.wav"), model(b"\x0F\xF0"))
        status, out, err = self.run_play("-", "out.wav", "--volume", "50", "--invert")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(self.read("out.wav"), model(b"\x81", volume=50, invert=True))

    def test_non_ascii_paths(self):
        self.make("Ångström-テープ.bin", pseudo_random(300, 3))
        self.assert_writes("Ångström-テープ.bin", wav="ü-出力.wav")
        self.assert_fails(("Fehlt-ß.bin", "x.wav"), "Unable to open Fehlt-ß.bin")


class WavOutput(Case):
    def test_frames_match_the_model(self):
        tapes = {"empty": b"", "a5": b"\xA5", "few KiB": pseudo_random(5000, 5),
                 "every byte": bytes(range(256))}
        settings = [((), {}), (("--invert",), {"invert": True}),
                    (("--volume", "1"), {"volume": 1}), (("--volume=50",), {"volume": 50}),
                    (("--volume", "133", "--invert"), {"volume": 133, "invert": True})]
        for name, tape in tapes.items():
            self.make("t.bin", tape)
            for options, model_options in settings:
                with self.subTest(tape=name, options=options):
                    self.assert_writes("t.bin", options, **model_options)

    def test_levels_of_the_volumes(self):
        # The set bit's level, as a table: round(24576 * P / 100).
        self.make("t.bin", b"\x80")
        for volume, level in [(1, 246), (3, 737), (50, 12288), (99, 24330), (100, 24576),
                              (133, 32686)]:
            with self.subTest(volume=volume):
                status, out, err = self.run_play("--volume", str(volume), "t.bin", "out.wav")
                self.assertEqual((status, err), (0, ""))
                first, last = struct.unpack_from("<hh", self.read("out.wav"), 44 + 2 * REST + 18)
                self.assertEqual((first, last), (level, -level))

    def test_python_wave_reads_the_file(self):
        tape = pseudo_random(1000, 7)
        self.make("t.bin", tape)
        self.assert_writes("t.bin")
        with wave.open(self.path("out.wav"), "rb") as w:
            self.assertEqual((w.getnchannels(), w.getsampwidth(), w.getframerate()), (1, 2, 48000))
            self.assertEqual(w.getnframes(), 2 * REST + 80 * len(tape))
            self.assertEqual(w.readframes(w.getnframes()), frames(tape))

    def test_an_existing_longer_wav_is_replaced_completely(self):
        self.make("out.wav", b"\x55" * 200000)
        self.make("t.bin", b"\x00\xFF")
        self.assert_writes("t.bin")

    def test_same_bytes_on_every_host(self):
        self.make("t.bin", pseudo_random(20000, 2026))
        self.assert_writes("t.bin")
        digest = hashlib.sha256(self.read("out.wav")).hexdigest()
        self.assertEqual(digest, hashlib.sha256(model(pseudo_random(20000, 2026))).hexdigest())

    def test_tape_images_too_large_for_a_wav_file_are_refused(self):
        self.sparse("t.bin", LIMIT + 1)
        self.make("out.wav", b"keep me")
        self.assert_fails(("t.bin", "out.wav"), "Tape image too large: t.bin")
        self.assertEqual(self.read("out.wav"), b"keep me")
        self.assert_fails(("t.bin", "new.wav"), "Tape image too large: t.bin")
        self.assertFalse(os.path.exists(self.path("new.wav")))

    def test_the_largest_tape_image_is_written(self):
        self.sparse("t.bin", LIMIT)
        status, out, err = self.run_play("t.bin", "NUL" if WINDOWS else os.devnull, timeout=1800)
        self.assertEqual((status, out, err), (0, b"", ""))


class Streams(Case):
    def test_the_null_device_is_an_empty_tape_image(self):
        status, out, err = self.run_play("NUL" if WINDOWS else os.devnull, "out.wav")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(self.read("out.wav"), model(b""))

    @posix_only
    def test_a_pipe_in_and_a_pipe_out(self):
        tape = os.urandom(30000)
        status, out, err = self.run_play("/dev/stdin", "/dev/stdout", input=tape,
                                         stdin=subprocess.PIPE)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, model(tape))

    @posix_only
    def test_devices(self):
        self.make("out.wav", b"keep me")
        self.assert_fails(("/dev/zero", "out.wav"), "Tape image too large: /dev/zero")
        self.assertEqual(self.read("out.wav"), b"keep me")
        self.make("t.bin", os.urandom(1000))
        self.assert_fails(("t.bin", "/dev/full"), "Unable to write /dev/full")

    @posix_only
    def test_a_write_failure_leaves_the_old_wav_as_it_was(self):
        def limited():
            default_signals()
            resource.setrlimit(resource.RLIMIT_FSIZE, (500000, 500000))

        self.make("t.bin", os.urandom(10000))
        self.make("out.wav", b"old contents")
        self.assert_fails(("t.bin", "out.wav"), "Unable to write out.wav", preexec_fn=limited)
        self.assertEqual(self.listing(), ["out.wav", "t.bin"])
        self.assertEqual(self.read("out.wav"), b"old contents")
        self.assert_fails(("t.bin", "new.wav"), "Unable to write new.wav", preexec_fn=limited)
        self.assertEqual(self.listing(), ["out.wav", "t.bin"])


class Devices(Case):
    """Live playback, recorded by ALSA's file plugin."""

    @alsa_only
    def test_the_frames_played_are_the_wav_files_frames(self):
        cases = [(b"", ()), (b"\xA5", ()), (pseudo_random(5000, 9), ("--invert", "--volume", "80"))]
        for tape, options in cases:
            with self.subTest(size=len(tape), options=options):
                self.make("t.bin", tape)
                status, out, err = self.run_play("--device", "capture", *options, "t.bin")
                self.assertEqual((status, out, err), (0, b"", ""))
                self.assertEqual(self.run_play(*options, "t.bin", "out.wav")[0], 0)
                self.assertEqual(self.read("cap.raw"), self.read("out.wav")[44:])
                os.remove(self.path("cap.raw"))

    @alsa_only
    def test_a_pipe_plays_too(self):
        tape = os.urandom(3000)
        status, out, err = self.run_play("--device=capture", "/dev/stdin", input=tape,
                                         stdin=subprocess.PIPE)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(self.read("cap.raw"), frames(tape))

    @posix_only
    def test_the_wav_on_standard_output_plays_through_aplay(self):
        # The way to play from a build without sound.
        if not shutil.which("aplay"):
            self.skipTest("needs aplay (Debian's alsa-utils)")
        tape = os.urandom(3000)
        self.make("t.bin", tape)
        play = self.start("t.bin", "/dev/stdout")
        aplay = subprocess.run(["aplay", "-q", "-D", "capture"], stdin=play.stdout,
                               capture_output=True, env=dict(os.environ, HOME=self.home),
                               timeout=120)
        play.stdout.close()
        self.assertEqual((play.wait(timeout=120), aplay.returncode), (0, 0), aplay.stderr)
        self.assertEqual(self.read("cap.raw"), frames(tape))

    def test_a_device_that_does_not_exist(self):
        if AUDIO == "none":
            self.skipTest("a build without sound opens no device")
        self.make("t.bin", b"\x01" * 100)
        self.assert_fails(("--device", "no-such-device", "t.bin"),
                          "Unable to open audio device no-such-device", timeout=60)

    @alsa_only
    def test_the_devices_are_listed(self):
        status, out, err = self.run_play("--list-devices")
        self.assertEqual((status, err), (0, ""))
        self.assertIn("\ncapture\n    Test capture\n", "\n" + lines(out))

    @alsa_only
    def test_no_sound_output_is_said_so(self):
        # ALSA's configuration with no device at all, and with only the
        # device that discards the sound.
        for config in ("", 'pcm.null { type null; hint { show on; description "Discard" } }\n'):
            with self.subTest(config=config):
                self.make("alsa.conf", config.encode())
                env = dict(os.environ, HOME=self.home, ALSA_CONFIG_PATH=self.path("alsa.conf"))
                status, out, err = self.run_play("--list-devices", env=env)
                self.assertEqual((status, out, err), (1, b"", "No sound output found\n"))

    @unittest.skipUnless(AUDIO == "none", "this build plays sound")
    def test_a_build_without_sound_says_how_to_play(self):
        self.make("t.bin", b"\x01")
        self.assert_fails(("t.bin",), "This bitpulse-play was built without sound; to play, "
                                      "run: bitpulse-play t.bin /dev/stdout | aplay")
        self.assert_fails(("--list-devices",), "This bitpulse-play was built without sound; "
                                               "to play, run: bitpulse-play TAPE /dev/stdout | aplay")


@unittest.skipIf(WINDOWS, POSIX_ONLY)
@unittest.skipUnless(AUDIO == "alsa", NEEDS_ALSA)
class PacedDevice(Case):
    """A device that takes frames only as fast as a reader takes them from a
    FIFO, so that the test can step in during the play."""

    def start_paced(self, **kwargs):
        """Starts playing a long tape image to the paced device; returns the
        run and the FIFO, once the device has stopped taking frames."""
        self.make("t.bin", os.urandom(200000))
        os.mkfifo(self.path("cap.fifo"))
        run = self.start("--device", "paced", "t.bin", **kwargs)
        self.addCleanup(run.wait)
        self.addCleanup(run.kill)
        fifo = open(self.path("cap.fifo"), "rb")
        self.addCleanup(fifo.close)
        self.assertEqual(len(fifo.read(100000)), 100000)
        time.sleep(0.2)
        return run, fifo

    def test_an_interrupt_drops_the_sound_at_once(self):
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=number.name):
                run, fifo = self.start_paced()
                run.send_signal(number)
                rest = fifo.read()
                out, err = run.communicate(timeout=60)
                self.assertEqual((run.returncode, out, err), (-number, b"", b""))
                # What the FIFO and the device held already, and no more:
                # not the 32 MB of the whole tape image.
                self.assertLess(len(rest), 65536 + 96000)
                fifo.close()
                os.remove(self.path("cap.fifo"))

    def test_a_tape_image_that_shrinks_during_the_play(self):
        run, fifo = self.start_paced()
        os.truncate(self.path("t.bin"), 100)
        fifo.read()
        out, err = run.communicate(timeout=60)
        self.assertEqual((run.returncode, out, err), (1, b"", b"Unable to read t.bin\n"))

    def test_an_interrupt_the_caller_ignores_stays_ignored(self):
        def ignoring():
            default_signals()
            signal.signal(signal.SIGINT, signal.SIG_IGN)

        run, fifo = self.start_paced(preexec_fn=ignoring)
        run.send_signal(signal.SIGINT)
        rest = fifo.read()
        self.assertEqual(run.communicate(timeout=60), (b"", b""))
        self.assertEqual(run.returncode, 0)
        self.assertEqual(100000 + len(rest), 2 * (2 * REST + 80 * 200000))


@unittest.skipIf(WINDOWS, POSIX_ONLY)
@unittest.skipUnless(AUDIO == "alsa", NEEDS_ALSA)
class Progress(Case):
    def test_a_line_on_a_terminal_cleared_at_the_end(self):
        self.make("t.bin", os.urandom(6000))  # 11 s of sound
        leader, follower = pty.openpty()
        run = self.start("--device", "capture", "t.bin", stderr=follower)
        os.close(follower)
        shown = b""
        while True:
            ready, _, _ = select.select([leader], [], [], 60)
            self.assertTrue(ready, "the run went quiet")
            try:
                chunk = os.read(leader, 65536)
            except OSError:  # the terminal closed
                break
            if not chunk:
                break
            shown += chunk
        os.close(leader)
        self.assertEqual(run.wait(timeout=60), 0)
        text = shown.decode()
        drawn = re.findall(r"\r(\d:\d\d) / 0:11 \[([#-]{24})\] t\.bin", text)
        # Every 0.2 s of sound, up to the whole of it, then cleared.
        self.assertGreaterEqual(len(drawn), 5 * 11)
        self.assertEqual(drawn[0], ("0:00", "-" * 24))
        self.assertEqual(drawn[-1], ("0:11", "#" * 24))
        self.assertTrue(re.search(r"\r +\r$", text), repr(text[-80:]))

    @alsa_only
    def test_the_line_fits_the_terminal_and_follows_a_resize(self):
        name = "a-rather-long-name-of-a-tape.bin"
        self.make(name, os.urandom(200000))
        os.mkfifo(self.path("cap.fifo"))
        leader, follower = pty.openpty()
        self.addCleanup(os.close, leader)
        fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 40, 0, 0))
        run = self.start("--device", "paced", name, stderr=follower)
        self.addCleanup(run.wait)
        self.addCleanup(run.kill)
        os.close(follower)
        fifo = open(self.path("cap.fifo"), "rb")
        self.addCleanup(fifo.close)

        def shown_after(frames):
            """What the terminal shows once the device has taken these frames."""
            self.assertEqual(len(fifo.read(2 * frames)), 2 * frames)
            time.sleep(0.3)
            text = b""
            while select.select([leader], [], [], 0.2)[0]:
                text += os.read(leader, 65536)
            return text.decode()

        narrow = shown_after(96000)
        fcntl.ioctl(leader, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 70, 0, 0))
        run.send_signal(signal.SIGWINCH)
        wide = shown_after(96000)
        run.send_signal(signal.SIGINT)
        fifo.read()
        self.assertEqual(run.wait(timeout=60), -signal.SIGINT)
        line = r"\d:\d\d / 5:34 \[[#-]{%d}\]( %s)?"
        # 39 columns of 40: the name cut to 8, then the bar to 16.
        drawn = [piece for piece in narrow.split("\r")[1:] if piece]
        self.assertGreaterEqual(len(drawn), 4, repr(narrow))
        for piece in drawn:
            self.assertLessEqual(len(piece), 39, repr(piece))
            self.assertRegex(piece, "^(%s *)?$" % (line % (16, "a-rathe\u2026")))
        # At 70 columns the whole bar and more of the name, at once.
        drawn = [piece for piece in wide.split("\r")[1:] if piece]
        self.assertRegex(drawn[0], "^ *$", "the old line cleared")
        self.assertRegex(drawn[1], "^%s$" % (line % (24, "a-rather-long-name-of-a-tape\\.\u2026")))
        for piece in drawn:
            self.assertLessEqual(len(piece), 69, repr(piece))


class CassetteInput(Case):
    """The old machine's input, modelled: a Schmitt trigger at +-0.3 of full
    scale, read at each bit's centre, after the sound system has resampled
    the frames to 44100 Hz (sox's default rate conversion)."""

    def test_the_tape_reads_back_without_an_error(self):
        try:
            import numpy
        except ImportError:
            self.skipTest("needs numpy (Debian's python3-numpy)")
        if not shutil.which("sox"):
            self.skipTest("needs sox")
        tape = pseudo_random(4096, 44)
        self.make("t.bin", tape)
        self.assertEqual(self.run_play("t.bin", "out.wav")[0], 0)
        done = subprocess.run(["sox", "-R", self.path("out.wav"), "-r", "44100", self.path("resampled.wav")],
                              capture_output=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        with wave.open(self.path("resampled.wav"), "rb") as w:
            self.assertEqual(w.getframerate(), 44100)
            signal_ = numpy.frombuffer(w.readframes(w.getnframes()), dtype="<i2") / 32768.0
        # The trigger: high above +0.3, low below -0.3, else as it was.
        state = numpy.zeros(len(signal_), dtype=bool)
        edges = numpy.flatnonzero(numpy.abs(signal_) > 0.3)
        held = numpy.searchsorted(edges, numpy.arange(len(signal_)), side="right") - 1
        state[held >= 0] = signal_[edges[held[held >= 0]]] > 0
        centres = ((REST + 10 * numpy.arange(8 * len(tape)) + 5) * 44100) // 48000
        bits = numpy.unpackbits(numpy.frombuffer(tape, dtype=numpy.uint8))
        errors = int(numpy.count_nonzero(state[centres] != bits.astype(bool)))
        self.assertEqual(errors, 0)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + UNITTEST_ARGS)
