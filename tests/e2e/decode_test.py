#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of bitpulse-decode.

Runs the built programs, optionally through a launcher (qemu, wine), on WAV
files made here: bitpulse's own, copies made by sox and ffmpeg, a model of
bitpulse-play's 48 kHz frames, and recordings from the channel simulator
(tests/e2e/channel.py). The property checked everywhere: status 0 never comes
with wrong bytes.

    decode_test.py --decode PATH --bitpulse PATH [--launcher=WORD ...] [TestClass ...]
"""

import argparse
import math
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import unittest

from folder import FolderCase, program_text


def options():
    parser = argparse.ArgumentParser()
    parser.add_argument("--decode", required=True, help="bitpulse-decode, the program to test")
    parser.add_argument("--bitpulse", required=True, help="bitpulse, for its WAV files")
    parser.add_argument("--version", default="", help="the version the program must print")
    parser.add_argument("--launcher", action="append", default=[],
                        help="a word of the command that runs the programs (repeat)")
    return parser.parse_known_args()


OPTIONS, UNITTEST_ARGS = options()
DECODE = os.path.abspath(OPTIONS.decode)
BITPULSE = os.path.abspath(OPTIONS.bitpulse)
LAUNCHER = OPTIONS.launcher
WINDOWS = DECODE.lower().endswith(".exe")
POSIX_ONLY = "needs POSIX pipes and devices of the host"
USAGE = ("Usage: bitpulse-decode [--invert] [--channel auto|left|right|mix] [--quiet] "
         "<wav_file> <tape_image>")

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
try:
    import numpy  # noqa: F401  (the simulator's)
    import scipy  # noqa: F401
    import channel
    from channel import Channel
    SIMULATOR = None
except ImportError:
    channel = None
    Channel = None
    SIMULATOR = "the channel simulator needs numpy and scipy (python3-numpy, python3-scipy)"
if LAUNCHER and not SIMULATOR:
    # Each recording takes a second or more under an emulator: a few rows
    # stand for the table there.
    REDUCED = True
else:
    REDUCED = False


def tapes():
    """The test tapes: random bytes, ASCII text, and a binary with long zero
    runs (runs of up to 64 equal bits and more, between random bytes)."""
    r = random.Random(5)
    rnd = bytes(r.getrandbits(8) for _ in range(1500))
    text = (b"The quick brown fox jumps over the lazy dog. 10 PRINT \"HELLO\": GOTO 10\n"
            * 25)[:1500]
    zeros = bytearray()
    while len(zeros) < 1500:
        zeros += bytes(r.getrandbits(8) for _ in range(r.randint(5, 40)))
        zeros += b"\x00" * r.choice([1, 2, 4, 7, 8]) + b"\x01" + b"\xff" * r.choice([0, 2, 8])
        zeros += b"\x80"
    return {"random": rnd, "text": text, "zeros": bytes(zeros[:1500])}


TAPES = tapes()


def pcm16_wav(frames, rate, channels=1):
    """A 16-bit PCM WAV file of interleaved integer frames."""
    data = struct.pack("<%dh" % len(frames), *frames)
    return (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt "
            + struct.pack("<IHHIIHH", 16, 1, channels, rate, rate * 2 * channels, 2 * channels, 16)
            + b"data" + struct.pack("<I", len(data)) + data)


def played(tape):
    """bitpulse-play's frames: half a second of rest, ten frames of +-24576 a
    bit, most significant first, half a second of rest; 16-bit mono 48 kHz."""
    frames = [0] * 24000
    for byte in tape:
        for bit in range(7, -1, -1):
            frames += [24576 if byte >> bit & 1 else -24576] * 10
    frames += [0] * 24000
    return frames


class Case(FolderCase):
    prefix = "bitpulse-decode-"

    def run_program(self, program, *args, **kwargs):
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        done = subprocess.run(LAUNCHER + [program] + list(args), cwd=self.dir,
                              capture_output=True, timeout=600, **kwargs)
        return (done.returncode, program_text(done.stdout, WINDOWS),
                program_text(done.stderr, WINDOWS))

    def decode(self, *args, **kwargs):
        """Runs bitpulse-decode; returns (status, stdout, stderr)."""
        return self.run_program(DECODE, *args, **kwargs)

    def bitpulse_wav(self, tape, name="in.wav"):
        self.make("t.bin", tape)
        status, _, _ = self.run_program(BITPULSE, "t.bin", name)
        self.assertEqual(status, 0)
        return name

    def assert_exact(self, wav, tape, *options):
        """Decodes wav: status 0, the tape image exactly, a report."""
        if os.path.exists(self.path("out.bin")):
            os.remove(self.path("out.bin"))
        status, out, err = self.decode(*options, wav, "out.bin")
        self.assertEqual(status, 0, err)
        self.assertEqual(out, "")
        self.assertEqual(self.read("out.bin"), tape, err)
        self.assertIn("Uncertain places: none", err)
        return err

    def assert_no_tape_image(self, args, message, old=None):
        """A run that decodes nothing: status 1, one line, no tape image (or
        the old one as it was)."""
        if old is not None:
            self.make("out.bin", old)
        elif os.path.exists(self.path("out.bin")):
            os.remove(self.path("out.bin"))
        status, out, err = self.decode(*args, "out.bin")
        self.assertEqual(status, 1, err)
        self.assertEqual(out, "")
        lines = err.splitlines() if not WINDOWS else [l for l in err.splitlines() if l.strip()]
        self.assertIn(message, lines[-1] if lines else "")
        if not WINDOWS:
            self.assertEqual(len(lines), 1, err)
        if old is None:
            self.assertFalse(os.path.exists(self.path("out.bin")))
        else:
            self.assertEqual(self.read("out.bin"), old)


class CommandLine(Case):
    def test_usage(self):
        for args in ([], ["a.wav"], ["a.wav", "b.bin", "c"], ["--channel"],
                     ["--channel", "centre", "a.wav", "b.bin"], ["--loud", "a.wav", "b.bin"]):
            status, out, err = self.decode(*args)
            self.assertEqual(status, 1, args)
            self.assertIn(USAGE, err, args)
            self.assertEqual(os.listdir(self.dir), [])

    def test_help_and_version(self):
        status, out, _ = self.decode("--help")
        self.assertEqual(status, 0)
        self.assertIn(USAGE, out)
        for option in ("--invert", "--channel", "--quiet"):
            self.assertIn(option, out)
        status, out, _ = self.decode("--version")
        self.assertEqual(status, 0)
        self.assertEqual(out.strip(), ("bitpulse-decode " + OPTIONS.version).strip())

    def test_options_and_quiet(self):
        tape = TAPES["random"][:200]
        wav = self.bitpulse_wav(tape)
        for options in (["--quiet"], ["--channel=left", "--quiet"], ["--channel", "mix", "--quiet"],
                        ["--"]):
            status, _, err = self.decode(*options, wav, "out.bin")
            self.assertEqual(status, 0, options)
            self.assertEqual(self.read("out.bin"), tape)
            if "--quiet" in options and not WINDOWS:
                self.assertEqual(err, "", options)


class Exact(Case):
    """Digital signals: status 0 and the same bytes."""

    def test_round_trip_of_every_size(self):
        r = random.Random(18)
        for size in (1, 2, 7, 8, 100, 4097, 30000):
            tape = bytes(r.getrandbits(8) for _ in range(size))
            err = self.assert_exact(self.bitpulse_wav(tape), tape)
            self.assertIn("Bytes: %d (%d bits)" % (size, 8 * size), err)
            self.assertIn("Reading: a digital copy", err)
            self.assertIn("Signal: from 0.000 s to %.3f s" % (size / 600), err)
        # The empty tape image's WAV file holds no samples: an empty tape image.
        status, _, err = self.decode(self.bitpulse_wav(b""), "out.bin")
        self.assertEqual(status, 0, err)
        self.assertEqual(self.read("out.bin"), b"")

    def test_every_kind_of_tape(self):
        for name, tape in TAPES.items():
            with self.subTest(tape=name):
                self.assert_exact(self.bitpulse_wav(tape), tape)
                self.assert_exact(self.make("played.wav", pcm16_wav(played(tape), 48000)), tape)

    def test_tapes_of_long_runs_only(self):
        # No run shorter than 7 bits: the clock is fitted from the shortest
        # run. Played, as bitpulse's WAV file, and copies of both.
        tools = []
        if shutil.which("sox"):
            tools += [("sox", "in.wav", ["sox", "-R", "-V1", "in.wav", "-b", "16", "copy.wav", "rate",
                                        "44100"]),
                      ("sox", "in.wav", ["sox", "-R", "-V1", "in.wav", "-b", "16", "copy.wav", "rate",
                                        "8000"]),
                      ("sox", "played.wav", ["sox", "-R", "-V1", "played.wav", "copy.wav", "rate",
                                            "96000"])]
        if shutil.which("ffmpeg"):
            tools += [("ffmpeg", "in.wav", ["ffmpeg", "-loglevel", "error", "-y", "-i", "in.wav",
                                           "-ar", "22050", "copy.wav"])]
        for name, tape in (("00 ff", b"\x00\xff" * 200), ("00 7f", b"\x00\x7f" * 200),
                           ("00 00 ff ff", b"\x00\x00\xff\xff" * 100)):
            with self.subTest(tape=name, copy="played"):
                err = self.assert_exact(self.make("played.wav", pcm16_wav(played(tape), 48000)),
                                        tape)
                self.assertIn("Reading: a digital copy at an exact clock, from its edges", err)
                self.assertIn("Speed: exact", err)
            with self.subTest(tape=name, copy="4800 Hz"):
                self.assert_exact(self.bitpulse_wav(tape), tape)
            for tool, source, command in tools:
                with self.subTest(tape=name, tool=tool, source=source, rate=command[-1]):
                    subprocess.run(command, cwd=self.dir, check=True)
                    self.assert_exact("copy.wav", tape)

    @unittest.skipUnless(shutil.which("sox"), "needs sox")
    def test_sox_copies(self):
        tape = TAPES["random"]
        wav = self.bitpulse_wav(tape)
        for options in (["-r", "22050"], ["-r", "44100", "-b", "16"], ["-r", "48000", "-b", "24"],
                        ["-r", "96000", "-e", "floating-point", "-b", "32"],
                        ["-r", "32000", "-c", "2"], ["-b", "16"], ["-r", "44100", "-b", "8"]):
            with self.subTest(sox=options):
                subprocess.run(["sox", "-R", "-V1", self.path(wav)] + options + [self.path("copy.wav")],
                               check=True)
                self.assert_exact("copy.wav", tape)

    @unittest.skipUnless(shutil.which("sox") and shutil.which("ffmpeg"), "needs sox and ffmpeg")
    def test_copies_through_steep_resamplers(self):
        # The example, with its leader of 1010 (the pattern at 2400 Hz, all
        # but removed by the resampler); a tape with 1010 runs among random
        # bytes; three bytes, whose last four bits ffmpeg cuts off (its
        # output of 24 input samples stops at 20 bits' length): only their
        # resampler's ringing is left of them, so the byte is listed.
        r = random.Random(26)
        example = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples",
                               "hello.bin")
        with open(example, "rb") as f:
            hello = f.read()
        runs = bytes(0x55 if i % 64 >= 48 else r.getrandbits(8) for i in range(1200))
        for name, tape in (("hello", hello), ("runs", runs), ("three", b"\x3f\x16\x43")):
            wav = self.bitpulse_wav(tape)
            for tool in (["sox", "-R", "-V1", self.path(wav), self.path("copy.wav"), "rate", "44100"],
                         ["sox", "-R", "-V1", self.path(wav), self.path("copy.wav"), "rate", "-v", "48000"],
                         ["ffmpeg", "-loglevel", "error", "-y", "-i", self.path(wav), "-ar", "96000",
                          self.path("copy.wav")]):
                with self.subTest(tape=name, tool=tool[0], rate=tool[-2] if tool[0] == "ffmpeg"
                                  else tool[-1]):
                    subprocess.run(tool, check=True, capture_output=True)
                    if len(tape) == 3 and tool[0] == "ffmpeg":
                        status, _, err = self.decode("copy.wav", "out.bin")
                        self.assertEqual(status, 2, err)
                        self.assertEqual(self.read("out.bin")[:2], tape[:2], err)
                        self.assertIn("Uncertain places: 1\n  byte 2 at ", err)
                        self.assertIn("the last byte has only 4 bits", err)
                        continue
                    err = self.assert_exact("copy.wav", tape)
                    self.assertIn("Reading: a resampled copy", err)

    @unittest.skipUnless(shutil.which("sox") and shutil.which("ffmpeg"), "needs sox and ffmpeg")
    def test_copies_at_low_and_high_rates(self):
        # At 8000 Hz a bit of bitpulse-play's file is 1.7 frames, at 16000
        # Hz 3.3: too few to time its edges by, until the frames are brought
        # to a higher rate. Alternate bits held at two levels are a tone at
        # 2400 Hz, as band-limited as a resampled copy between 2500 and
        # 3300 Hz but not at 7200 Hz; at 384 kHz a bit of them is longer
        # than the edge finder's blocks of noise. sox's steepest filter
        # leaves the 4800 Hz file's leader of 1010 at rest over more than
        # half of the first bits. Two bytes are 16 bits, fewer than the
        # unknowns of a full fit of the channel, and their resampler's tail
        # rings on after the last of them.
        example = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples",
                               "hello.bin")
        with open(example, "rb") as f:
            hello = f.read()

        def sox(source, *rate):
            return ["sox", "-R", "-V1", source, "-b", "16", "copy.wav", "rate"] + list(rate)

        def ffmpeg(source, rate):
            return ["ffmpeg", "-loglevel", "error", "-y", "-i", source, "-ar", rate,
                    "-c:a", "pcm_s16le", "copy.wav"]

        text = TAPES["text"][:600]
        rows = [("text", text, sox("played.wav", "8000")),
                ("text", text, ffmpeg("played.wav", "8000")),
                ("text", text, sox("played.wav", "-v", "11025")),
                ("hello", hello, sox("played.wav", "11025")),
                ("00 ff", b"\x00\xff" * 100, sox("played.wav", "16000")),
                ("0x55", b"\x55" * 300, sox("played.wav", "22050")),
                ("0x55", b"\x55" * 300, ffmpeg("played.wav", "44100")),
                ("hello", hello, sox("played.wav", "384000")),
                ("hello", hello, sox("in.wav", "-v", "22050")),
                ("hello", hello, sox("in.wav", "-v", "11025")),
                ("text", text, ffmpeg("in.wav", "8000")),
                ("57 39", b"\x57\x39", sox("in.wav", "96000")),
                ("57 39", b"\x57\x39", sox("in.wav", "32000")),
                ("d5 6d", b"\xd5\x6d", sox("in.wav", "-v", "48000")),
                ("88 8a", b"\x88\x8a", sox("in.wav", "44100")),
                ("ae e2", b"\xae\xe2", sox("in.wav", "-v", "88200"))]
        for name, tape, command in rows:
            self.make("played.wav", pcm16_wav(played(tape), 48000))
            self.bitpulse_wav(tape)
            with self.subTest(tape=name, copy=" ".join(command)):
                subprocess.run(command, cwd=self.dir, check=True)
                self.assert_exact("copy.wav", tape)

    @unittest.skipUnless(shutil.which("sox"), "needs sox")
    def test_aliased_copies_at_low_rates(self):
        # sox's quick resampler lets bitpulse-play's file alias: at 8000 Hz
        # an edge falls up to 0.2 of a bit early or late by where it lies
        # between the copy's frames, and many runs are too far from whole to
        # be certain. They are still counted right, with the clock exact: a
        # run of 2.4 bits once read as 3, and every byte after it was wrong.
        for name in ("random", "text"):
            tape = TAPES[name]
            self.make("played.wav", pcm16_wav(played(tape), 48000))
            for rate in ("8000", "11025", "16000"):
                with self.subTest(tape=name, rate=rate):
                    subprocess.run(["sox", "-R", "-V1", "played.wav", "-b", "16", "copy.wav", "rate",
                                    "-q", rate], cwd=self.dir, check=True)
                    status, _, err = self.decode("copy.wav", "out.bin")
                    self.assertIn(status, (0, 2), err)
                    self.assertEqual(self.read("out.bin"), tape, err)
                    self.assertNotIn("drifting", err)

    @unittest.skipUnless(shutil.which("sox") and shutil.which("ffmpeg"), "needs sox and ffmpeg")
    def test_alternate_bits_through_resamplers(self):
        # 0x55 bytes are a tone at 2400 Hz, half the 4800 Hz file's rate.
        # Where the copy keeps it, it reads exactly; where the resampler
        # takes it away (its level in the middle a bit of rounding), nothing
        # of the bits is left there: status 2, every wrong byte listed. A
        # leader of 0x55 before data is so too, its data read.
        r = random.Random(27)
        leader = b"\x55" * 100 + bytes(r.getrandbits(8) for _ in range(300))
        for name, tape in (("0x55", b"\x55" * 400), ("leader", leader)):
            wav = self.bitpulse_wav(tape)
            for tool in (["sox", "-R", "-V1", wav, "-b", "16", "copy.wav", "rate", "44100"],
                         ["sox", "-R", "-V1", wav, "-b", "16", "copy.wav", "rate", "-v", "44100"],
                         ["sox", "-R", "-V1", wav, "-b", "16", "copy.wav", "rate", "48000"],
                         ["sox", "-R", "-V1", wav, "-b", "16", "copy.wav", "rate", "96000"],
                         ["ffmpeg", "-loglevel", "error", "-y", "-i", wav, "-ar", "44100",
                          "copy.wav"],
                         ["ffmpeg", "-loglevel", "error", "-y", "-i", wav, "-ar", "48000",
                          "copy.wav"]):
                with self.subTest(tape=name, tool=" ".join(tool[6:] if tool[0] == "sox"
                                                          else tool[:1] + tool[-2:-1])):
                    subprocess.run(tool, cwd=self.dir, check=True)
                    copy = self.read("copy.wav")
                    frames = struct.unpack("<%dh" % ((len(copy) - 44) // 2), copy[44:])
                    third = len(frames) * 100 // len(tape) // 3
                    middle = max(abs(v) for v in frames[third:2 * third]) / 32768
                    status, _, err = self.decode("copy.wav", "out.bin")
                    if middle > 0.5:
                        self.assertEqual(status, 0, (middle, err))
                        self.assertEqual(self.read("out.bin"), tape, err)
                        continue
                    self.assertLess(middle, 0.001)
                    self.assertEqual(status, 2, err)
                    got = self.read("out.bin")
                    self.assertEqual(len(got), len(tape))
                    places = [(int(a), int(b or a)) for a, b in
                              re.findall(r"^  bytes? (\d+)(?: to (\d+))? at ", err, re.M)]
                    wrong = [i for i in range(len(tape)) if got[i] != tape[i]]
                    self.assertTrue(all(any(a <= i <= b for a, b in places) for i in wrong),
                                    (wrong, err))
                    if name == "leader":
                        self.assertEqual(got[110:], tape[110:], err)

    @unittest.skipUnless(shutil.which("ffmpeg"), "needs ffmpeg")
    def test_ffmpeg_copies(self):
        tape = TAPES["text"]
        wav = self.bitpulse_wav(tape)
        for options in (["-ar", "22050"], ["-ar", "44100", "-ac", "2"],
                        ["-ar", "48000", "-c:a", "pcm_s24le"], ["-ar", "96000", "-c:a", "pcm_f32le"],
                        ["-ar", "88200", "-c:a", "pcm_f64le"], ["-ar", "44100", "-c:a", "pcm_s32le"],
                        ["-ar", "48000", "-c:a", "pcm_s24le", "-rf64", "always"]):
            with self.subTest(ffmpeg=options):
                subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", self.path(wav)]
                               + options + [self.path("copy.wav")], check=True)
                self.assert_exact("copy.wav", tape)
        # The played frames, resampled as a sound system would.
        self.make("played.wav", pcm16_wav(played(tape), 48000))
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", self.path("played.wav"),
                        "-ar", "44100", self.path("copy.wav")], check=True)
        self.assert_exact("copy.wav", tape)

    @unittest.skipIf(WINDOWS, POSIX_ONLY)
    @unittest.skipUnless(shutil.which("ffmpeg"), "needs ffmpeg")
    def test_a_pipe_with_streaming_sizes(self):
        # ffmpeg into a pipe cannot go back to fill in the sizes.
        tape = TAPES["zeros"]
        wav = self.bitpulse_wav(tape)
        ffmpeg = subprocess.Popen(["ffmpeg", "-loglevel", "error", "-i", self.path(wav),
                                   "-ar", "48000", "-f", "wav", "pipe:"], stdout=subprocess.PIPE)
        status, _, err = self.decode("/dev/stdin", "out.bin", stdin=ffmpeg.stdout)
        ffmpeg.stdout.close()
        ffmpeg.wait()
        self.assertEqual(status, 0, err)
        self.assertEqual(self.read("out.bin"), tape)

    def test_the_noise_is_measured_against_the_bits(self):
        # A clean file has no noise about its levels, whatever its runs; the
        # polarity is stated.
        for name, tape in TAPES.items():
            with self.subTest(tape=name):
                self.make("clean.wav", pcm16_wav(played(tape[:400]), 48000))
                err = self.assert_exact("clean.wav", tape[:400])
                self.assertIn("signal to noise over 90 dB", err)
                self.assertIn("Polarity: as recorded; a chain that inverts gives the complement: "
                              "--invert", err)
        status, _, err = self.decode("--invert", "clean.wav", "out.bin")
        self.assertIn("Polarity: inverted, as --invert asks", err)
        # Clean copies, of the played file and of the 4800 Hz WAV file: only
        # their rounding is left about the signal the bits make through the
        # channel fitted to them. sox clips its copies of random bytes; the
        # clipped samples are left out, but at 8000 Hz they are so many that
        # nothing would be left: that copy is made at a lower volume.
        tape = TAPES["random"][:400]
        self.make("clean.wav", pcm16_wav(played(tape), 48000))
        self.bitpulse_wav(tape, "4800.wav")
        copies = []
        if shutil.which("sox"):
            copies += [["sox", "-R", "-V1", "clean.wav", "copy.wav", "rate", "96000"],
                       ["sox", "-R", "-V1", "clean.wav", "copy.wav", "rate", "44100"],
                       ["sox", "-R", "-V1", "clean.wav", "copy.wav", "vol", "0.6", "rate", "16000"],
                       ["sox", "-R", "-V1", "clean.wav", "copy.wav", "vol", "0.6", "rate", "11025"],
                       ["sox", "-R", "-V1", "4800.wav", "-b", "16", "copy.wav", "rate", "44100"],
                       ["sox", "-R", "-V1", "4800.wav", "-b", "16", "copy.wav", "vol", "0.6", "rate",
                        "8000"]]
        if shutil.which("ffmpeg"):
            copies += [["ffmpeg", "-loglevel", "error", "-y", "-i", "clean.wav", "-ar", "44100",
                        "copy.wav"],
                       ["ffmpeg", "-loglevel", "error", "-y", "-i", "4800.wav", "-ar", "48000",
                        "-c:a", "pcm_s16le", "copy.wav"]]
        for command in copies:
            with self.subTest(copy=command):
                subprocess.run(command, cwd=self.dir, check=True)
                err = self.assert_exact("copy.wav", tape)
                snr = err.split("signal to noise ")[1].split(" dB")[0]
                self.assertTrue(snr == "over 90" or float(snr.split()[-1]) > 60, err)
                if "clean.wav" in command:
                    self.assertIn("Reading: a digital copy at an exact clock, from its edges", err)
                    self.assertIn("Speed: exact", err)

    def test_the_channel_that_holds_the_signal(self):
        tape = TAPES["random"][:500]
        mono = played(tape)
        hum = [int(300 * ((i % 960) / 480 - 1)) for i in range(len(mono))]
        stereo = [v for pair in zip(hum, mono) for v in pair]
        self.make("right.wav", pcm16_wav(stereo, 48000, 2))
        err = self.assert_exact("right.wav", tape)
        self.assertIn("Read: 48000 Hz, right channel of 2", err)
        self.assert_exact("right.wav", tape, "--channel", "right")
        self.assert_no_tape_image(["--channel", "left", "right.wav"], "no signal found")
        # Mixed, the hum is small beside the signal.
        self.assert_exact("right.wav", tape, "--channel", "mix")

    def test_invert(self):
        tape = TAPES["text"][:300]
        inverted = [-v for v in played(tape)]
        self.make("inverted.wav", pcm16_wav(inverted, 48000))
        self.assert_exact("inverted.wav", tape, "--invert")
        status, _, _ = self.decode("--quiet", "inverted.wav", "out.bin")
        self.assertEqual(status, 0)
        self.assertEqual(self.read("out.bin"), bytes(255 - b for b in tape))


# Recordings through the simulated chain: (settings, note). Every row is in
# the range that must read exactly.
RECORDINGS = [
    (dict(rate=44100, level_dbfs=-6), "clean"),
    (dict(rate=48000, speed=0.05, wow=0.001, flutter=0.0005, flutter_hz=20), "5% fast, wow"),
    (dict(rate=44100, speed=-0.05, highpass_hz=100, lowpass_hz=5000, snr_db=20, level_dbfs=-3),
     "5% slow, AC 100 Hz, 5 kHz band, 20 dB"),
    (dict(rate=44100, level_dbfs=-20, snr_db=20, dc=0.05, highpass_hz=20), "-20 dBFS, DC"),
    (dict(rate=48000, level_dbfs=-0.5, highpass_hz=5, lowpass_hz=5000), "just below clipping"),
    (dict(rate=96000, speed=0.03, wow=0.001, wow_hz=0.5, flutter=0.001, flutter_hz=12,
          highpass_hz=50, snr_db=30), "96 kHz, wow and flutter"),
    (dict(rate=32000, speed=-0.02, lowpass_hz=6000, snr_db=25, highpass_hz=20), "32 kHz"),
    (dict(rate=22050, speed=0.01, snr_db=30, highpass_hz=100), "22050 Hz"),
    (dict(rate=48000, speed=0.045, wow=0.001, highpass_hz=100, highpass_stages=2,
          lowpass_hz=5000, snr_db=24), "deck and sound card coupling"),
    (dict(rate=44100, speed=-0.04, wow=0.001, wow_hz=4, flutter=0.001, flutter_hz=30,
          lowpass_hz=5000, highpass_hz=50, snr_db=22, dc=-0.03), "everything at once"),
    (dict(rate=192000, speed=-0.01, highpass_hz=20, snr_db=35), "192 kHz"),
    (dict(rate=44100, channels=2, signal_channel=1, highpass_hz=20, snr_db=30),
     "stereo, the signal on the right"),
    # The long runs of the zeros tape are counted right only if the clock
    # follows the wow.
    (dict(rate=44100, wow=0.005, wow_hz=0.5, snr_db=30, highpass_hz=20), "slow wow of 0.5%"),
    (dict(rate=44100, speed=-0.08, wow=0.005, wow_hz=0.7, snr_db=26, lowpass_hz=6000),
     "8% slow, wow"),
    (dict(rate=48000, speed=0.08, wow=0.003, wow_hz=0.3, flutter=0.002, flutter_hz=10,
          snr_db=30), "8% fast, wow and flutter"),
    # Edges of -44 dBFS (the rest edge lower still), smoothed by the head
    # loss so that the run after a short one reads short, under hiss that
    # comes near the threshold.
    (dict(rate=48000, lowpass_hz=3000, highpass_hz=60, snr_db=20, level_dbfs=-50, dc=0.1),
     "-50 dBFS, 3 kHz band, 20 dB"),
]

# Tapes of one and two bytes, with runs of up to 7 bits, through decks in
# the range: hiss at 26 dB against a faint level, head loss, AC coupling,
# a low rate.
SHORT_TAPES = [b"\x80", b"\x14", b"\x3b", b"\x60\x31", b"\xfc", b"\x7f\x01"]
SHORT_RECORDINGS = [
    dict(rate=22050, snr_db=26, lowpass_hz=7000, highpass_hz=20, level_dbfs=-14),
    dict(rate=48000, snr_db=26, lowpass_hz=5000, highpass_hz=10, level_dbfs=-6),
    dict(rate=96000, snr_db=35, lowpass_hz=7500, highpass_hz=40, level_dbfs=-10),
    # Two and a bit frames a bit: a step between two samples is found whole.
    dict(rate=11025, snr_db=35, lowpass_hz=4500, highpass_hz=10, level_dbfs=-6),
]
# At 8000 Hz, 1.7 frames a bit, through head loss near half the rate: a
# single bit's edges are too soft to be certain of, but every tape is found.
LOW_RATE_RECORDINGS = [
    dict(rate=8000, snr_db=35, lowpass_hz=3400, highpass_hz=10, level_dbfs=-6),
    dict(rate=8000, snr_db=30, lowpass_hz=3600, highpass_hz=20, level_dbfs=-10),
]

# Beyond the range: anything may be uncertain, or not found, but status 0
# means exact.
BEYOND = [
    dict(rate=44100, lowpass_hz=3500, snr_db=24),
    dict(rate=48000, flutter=0.004, flutter_hz=25, wow=0.003),
    dict(rate=44100, snr_db=12, highpass_hz=50),
    dict(rate=44100, highpass_hz=150, highpass_stages=2, lowpass_hz=4000, snr_db=20),
    dict(rate=48000, speed=0.065),
    dict(rate=22050, snr_db=16, lowpass_hz=4500, speed=-0.03),
]


# Faults inside the signal, where bits are lost: (settings, note). Each must
# give status 2, with a place listed where the fault is (in seconds from the
# first bit).
FAULTS = [
    (dict(rate=44100, dropouts=((0.206, 0.019, 0.08),), highpass_hz=20, lowpass_hz=7000,
          snr_db=28), "a 19 ms dropout to 8%"),
    (dict(rate=48000, dropouts=((0.327, 0.0077, 0.085),), highpass_hz=40, snr_db=30),
     "an 8 ms dropout"),
    (dict(rate=48000, dropouts=((0.5, 0.003, 0.3),), snr_db=35), "a 3 ms dropout to 30%"),
    (dict(rate=44100, gaps=((0.4, 0.005),), snr_db=30), "a 5 ms pause"),
    (dict(rate=48000, gaps=((0.7, 0.05),), highpass_hz=50, snr_db=30), "a 50 ms pause"),
    # The level back from a dropout in the middle of a run, the bits inside
    # it lost: no edge is odd, and the run is whole.
    (dict(rate=48000, dropouts=((0.647, 0.0141, 0.031),), highpass_hz=15, lowpass_hz=6000,
          snr_db=25), "a 14 ms dropout inside one run"),
    # Before the clock has locked, among the edges it is fitted to.
    (dict(rate=48000, dropouts=((0.013, 0.0114, 0.175),), highpass_hz=20, lowpass_hz=6000,
          snr_db=25), "a dropout among the first edges"),
    # In the block of samples where the clock locks, after the edges it
    # locked on.
    (dict(rate=48000, dropouts=((0.042, 0.0054, 0.168),), highpass_hz=30, lowpass_hz=6000,
          snr_db=25), "a dropout soon after the clock locks"),
    # Over the last bits: the step into it is as high as a return to rest,
    # but what follows is no rest.
    (dict(rate=44100, dropouts=((1.6548, 0.03, 0.132),), highpass_hz=20, lowpass_hz=6000,
          snr_db=28, speed=0.003), "a dropout over the end"),
    # Clipped at full scale (a DC offset on a loud recording) through a
    # strong AC coupling: the edges' heights spread as a codec's do, while
    # the level coming back inside a run after the dropout is a deck's.
    (dict(rate=48000, dropouts=((1.378, 0.0173, 0.094),), level_dbfs=-2.4, dc=0.22,
          highpass_hz=160, lowpass_hz=5300, snr_db=25, speed=0.009),
     "a dropout in a clipped recording"),
    # Clipped too, and deep, from two bits into a run: the level halves in a
    # bit, faster than any coupling, where what was learnt is too wide to tell.
    (dict(rate=48000, dropouts=((0.76205, 0.0147, 0.035),), level_dbfs=-2.6, dc=-0.26,
          highpass_hz=123, lowpass_hz=7700, snr_db=39, saturation=0.063, speed=-0.022),
     "a deep dropout inside a clipped run"),
    # Clipped, from just after the edge into a run held at the clip: the
    # level falls away from it within a bit and stays low and flat, inside
    # what was learnt of the clipped runs' wide spread, but far faster than
    # any coupling lets a level fall from the clip.
    (dict(rate=44100, dropouts=((0.481313, 0.0075, 0.0104),), level_dbfs=-1.67, dc=-0.235,
          highpass_hz=126, lowpass_hz=5735, snr_db=25, saturation=0.013, speed=-0.0188),
     "a dropout from the edge into a clipped run"),
    # Clipped, from the edge itself: the level the edge leaves is near rest,
    # too low to judge against, and the dropout holds it only just past
    # rest, where no coupling takes a run.
    (dict(rate=48000, dropouts=((1.258667, 0.0081, 0.017),), level_dbfs=-1.6, dc=-0.27,
          highpass_hz=135, lowpass_hz=5434, snr_db=26, saturation=0.06, speed=-0.0174),
     "a dropout from the edge itself in a clipped recording"),
    # Swallowing the end, never coming back: the fade, after the edge into
    # the last run, looks like a return to rest but starts from a level
    # short of rest (the fade already under way), over a wide band.
    (dict(rate=44100, dropouts=((1.6482, 1.0, 0.032),), highpass_hz=10, lowpass_hz=7000,
          snr_db=30), "a dropout that swallows the end"),
    # Swallowing the end from a bit before an edge of the signal: the edge
    # and the level before it are as a return to rest's, faded alike, but
    # the level it leaves falls on to rest within a bit.
    (dict(rate=48000, dropouts=((1.64312, 1.0, 0.02),), highpass_hz=8, lowpass_hz=7500,
          snr_db=35), "a dropout that swallows the end after an edge"),
]


@unittest.skipIf(SIMULATOR, SIMULATOR)
class Faults(Case):
    def record(self, tape, settings, seed):
        ch = Channel(seed=seed, **settings)
        channel.write_wav(self.path("rec.wav"), channel.record(tape, ch), ch.rate)

    def test_lost_bits_are_never_certain(self):
        tape = TAPES["random"][:1000]
        for i, (settings, note) in enumerate(FAULTS):
            with self.subTest(row=note):
                self.record(tape, settings, 50 + i)
                status, _, err = self.decode("rec.wav", "out.bin")
                self.assertEqual(status, 2, err)
                at = (settings.get("dropouts") or settings.get("gaps"))[0][0]
                byte = int(at * 600)
                places = [(int(a), int(b or a)) for a, b in
                          re.findall(r"^  bytes? (\d+)(?: to (\d+))? at ", err, re.M)]
                self.assertTrue(any(a - 2 <= byte <= b + 2 for a, b in places), (byte, err))

    def test_a_start_of_weak_edges_is_read(self):
        # At 8000 Hz through head loss, the edges of 0x32 before 0xFF are
        # weak, the single bit of 0x32 weakest (62% of the highest, the
        # band's ringing), and the head loss's overshoot after the rise into
        # 0xFF is a weak edge the other way: the signal is found from its
        # first bit, none dropped, and read exactly.
        tape = b"\x32\xff"
        for seed in (53, 54, 55):
            with self.subTest(seed=seed):
                self.record(tape, dict(rate=8000, lowpass_hz=3600, highpass_hz=36,
                                       level_dbfs=-12.6, snr_db=39), seed)
                self.assert_exact("rec.wav", tape)

    def test_a_start_the_head_loss_blurred_is_found(self):
        # Through head loss near 2500 Hz with DC and hiss at 17 to 19 dB:
        # the first bit's step out of rest, under a lone bit, may be too weak
        # to find (the level before the first edge found still shows that
        # bit), or the first edges may sit a third of a bit off the clock
        # (an edge or two at a time). Either way the signal's start is found,
        # every byte after it read right, and only the first listed.
        rows = [
            (644, "40135cf9b0eb831f68781667c58f6f739027dfceae0c92b92a5c24c3faa4b879b292c0d444a146e9",
             dict(rate=48000, speed=0.052495, wow=0.004841, wow_hz=0.431709, flutter=0.001863,
                  flutter_hz=15.660896, lowpass_hz=3038.129612, highpass_hz=27.221858,
                  level_dbfs=-25.249213, dc=0.237672, saturation=0.070812, snr_db=17.276987)),
            (4342, "96b98234b8ce961dc5587e85f59791a50c256987b148c8487c35f43fd2fc0d2309cf16330318eeff",
             dict(rate=48000, speed=-0.047255, wow=0.001032, wow_hz=0.578904, flutter=0.000461,
                  flutter_hz=23.746522, lowpass_hz=2560.192196, highpass_hz=170.39181,
                  level_dbfs=-5.87358, dc=-0.061332, saturation=0.090198, snr_db=17.095981)),
            (1370, "b66efb1de3e7bcf9c1c991338ddfcf95a4633c53b1b4672134a675fadf52f1f56601b21738f66d40",
             dict(rate=48000, speed=0.025141, wow=0.001019, wow_hz=0.861931, flutter=0.001691,
                  flutter_hz=25.437756, lowpass_hz=2529.169706, highpass_hz=184.296559,
                  level_dbfs=-4.408548, dc=0.107092, saturation=0.018539, snr_db=19.189476)),
            (1044, "80b86fa1726903249d245f8bb41b180e8f7bbb7fb1d877c10e1e0bfc5cd93547a67c41cc619ffb92",
             dict(rate=44100, speed=0.001636, wow=0.000517, wow_hz=1.728442, flutter=0.001804,
                  flutter_hz=7.054372, lowpass_hz=2622.25339, highpass_hz=161.957333,
                  level_dbfs=-43.095785, dc=-0.275547, saturation=0.030278, snr_db=19.160065)),
        ]
        for seed, hex_tape, settings in rows:
            with self.subTest(seed=seed):
                tape = bytes.fromhex(hex_tape)
                self.record(tape, settings, seed)
                status, _, err = self.decode("rec.wav", "out.bin")
                self.assertIn(status, (0, 2), err)
                self.assertNotIn("starts inside", err)
                got = self.read("out.bin")
                self.assertEqual(len(got), len(tape), err)
                places = [(int(a), int(b or a)) for a, b in
                          re.findall(r"^  bytes? (\d+)(?: to (\d+))? at ", err, re.M)]
                for k in range(len(tape)):
                    if got[k] != tape[k]:
                        self.assertTrue(any(a <= k <= b for a, b in places), (k, err))
                self.assertLessEqual(sum(b - a + 1 for a, b in places), 3, err)

    def test_a_dc_offset_is_no_digital_copy(self):
        # bitpulse-play's file with a quarter of full scale added: its rest
        # is no run of set bits, nor is it with hiss about the offset that
        # crosses zero now and then.
        tape = TAPES["text"][:300]
        rows = (dict(level_dbfs=-6, dc=0.25), dict(level_dbfs=-6, dc=-0.3),
                dict(speed=-0.066, lowpass_hz=6943, highpass_hz=171, level_dbfs=-7.4,
                     dc=0.111, saturation=0.031, snr_db=20.5))
        for settings in rows:
            with self.subTest(**settings):
                self.record(tape, dict(rate=48000, **settings), 1060)
                err = self.assert_exact("rec.wav", tape)
                self.assertIn("a recording, from its edges", err)


@unittest.skipIf(SIMULATOR, SIMULATOR)
class Recordings(Case):
    def record(self, tape, settings, seed, name="rec.wav", sample_format="s16"):
        ch = Channel(seed=seed, **settings)
        channel.write_wav(self.path(name), channel.record(tape, ch), ch.rate, sample_format)
        return name

    def test_the_table_reads_exactly(self):
        rows = RECORDINGS[:3] if REDUCED else RECORDINGS
        for i, (settings, note) in enumerate(rows):
            for name, tape in TAPES.items():
                with self.subTest(row=note, tape=name):
                    err = self.assert_exact(self.record(tape, settings, 100 * i + len(name)), tape)
                    self.assertIn("Reading: a recording, from its edges", err)
                    if settings.get("channels") == 2:
                        self.assertIn("right channel of 2", err)

    def test_short_tapes_read_exactly(self):
        # Too few edges to acquire a clock by: the steps into and out of
        # rest, half a full edge, are found above the hiss, and a long run
        # is counted when one count only of the runs fits any speed.
        for i, settings in enumerate(SHORT_RECORDINGS):
            for j, tape in enumerate(SHORT_TAPES):
                with self.subTest(settings=settings, tape=tape.hex()):
                    err = self.assert_exact(self.record(tape, settings, 100 * i + 10 * j + 1),
                                            tape)
                    self.assertIn("Reading: a recording, from its edges", err)

    def test_short_tapes_at_8000_hz_are_found(self):
        for i, settings in enumerate(LOW_RATE_RECORDINGS):
            for j, tape in enumerate(SHORT_TAPES):
                with self.subTest(settings=settings, tape=tape.hex()):
                    self.record(tape, settings, 100 * (i + 4) + 10 * j + 1)
                    status, _, err = self.decode("rec.wav", "out.bin")
                    self.assertIn(status, (0, 2), err)
                    got = self.read("out.bin")
                    if status == 0:
                        self.assertEqual(got, tape, err)
                    elif len(got) == len(tape):
                        places = [(int(a), int(b or a)) for a, b in
                                  re.findall(r"^  bytes? (\d+)(?: to (\d+))? at ", err, re.M)]
                        for k in range(len(tape)):
                            if got[k] != tape[k]:
                                self.assertTrue(any(a <= k <= b for a, b in places), (k, err))

    def test_single_bits_at_8000_hz_read_exactly(self):
        # Through a deck's head loss at 3600 Hz, the single bits between
        # longer runs (0xf7 0x9c, 0x40 0x14, 0xe3 0x71) once read 1.3 bits
        # long: their edges were timed from the sides of their peaks, which
        # the other edge of the bit draws aside. The return to rest after a
        # last single bit (0x4a, 0x65, 0xb6) rings to 0.75 to 0.87 of a full
        # edge, and was once taken for a full edge with the rest missed.
        # A lone run read 1.27, 1.75 or 2.75 bits long (6243d6e448, 3e0e5534,
        # f2a927b7fdb7, the last before the return to rest) among whole bytes
        # can only be its nearest whole; a last run of two read 1.33 or 1.44
        # (73, 681452a0b3), the bits a bit short of whole bytes, is two; a
        # speed that reads the last run of b3 as one bit makes seven bits,
        # and is not the tape's. An edge 61% to 69% as high as the others
        # (65, 32ff, 8251) is the band's ringing on a short tape. The return
        # to rest after a last run of two (13a78a74, cac2b5a3, ea9aab), the
        # level already falling with that ringing, stays below the
        # threshold of a signal found only once it has ended: all once
        # uncertain.
        rows = [("f79c6f699f00", 11.6, -10.9, 36.6, 113), ("2379ee401400", 35.2, -15.9, 31.2, 181),
                ("7927d499e371", 28.1, -14.5, 35.3, 436), ("d970714a", 47.8, -4.1, 28.4, 23),
                ("7465", 32.6, -19.8, 36.1, 370), ("33b6", 46.5, -18.7, 30.0, 1427),
                ("6243d6e448", 10.6, -11.8, 36.6, 132), ("3e0e5534", 40.6, -11.3, 26.7, 312),
                ("f2a927b7fdb7", 17.4, -10.7, 39.1, 15), ("73", 47.3, -10.7, 35.8, 409),
                ("681452a0b3", 27.2, -5.1, 34.2, 1295), ("b3", 45.7, -14.1, 36.3, 1184),
                ("65", 27.8, -12.5, 28.8, 3), ("32ff", 36.0, -12.6, 39.2, 53),
                ("8251", 24.6, -8.2, 28.6, 632), ("13a78a74", 9.6, -17.6, 33.7, 260),
                ("cac2b5a3", 15.7, -14.5, 28.9, 314), ("ea9aab", 30.4, -10.7, 38.0, 759)]
        for tape, highpass, level, snr, seed in rows:
            with self.subTest(tape=tape):
                settings = dict(rate=8000, lowpass_hz=3600, highpass_hz=highpass,
                                level_dbfs=level, snr_db=snr)
                self.assert_exact(self.record(bytes.fromhex(tape), settings, seed),
                                  bytes.fromhex(tape))

    @unittest.skipIf(REDUCED, "the table beyond the range runs natively only")
    def test_beyond_the_range_status_0_is_exact(self):
        for i, settings in enumerate(BEYOND):
            for name, tape in TAPES.items():
                with self.subTest(settings=settings, tape=name):
                    self.record(tape, settings, 1000 + 10 * i + len(name))
                    if os.path.exists(self.path("out.bin")):
                        os.remove(self.path("out.bin"))
                    status, _, err = self.decode("rec.wav", "out.bin")
                    if status == 0:
                        self.assertEqual(self.read("out.bin"), tape, err)
                    elif status == 2:
                        self.assertRegex(err, r"Uncertain places: [1-9]")
                    else:
                        self.assertEqual((status, err), (1, "rec.wav: no signal found\n"))

    def test_heavy_head_loss_read_from_its_edges(self):
        # Held levels through a low-pass at 2.6 kHz keep so little above
        # 2500 Hz over their first hundred bits that they look as
        # band-limited as a resampled copy; over the whole window they do
        # not, and are read from their edges, their start where their first
        # edge is.
        r = random.Random("range 489")
        tape = bytes(r.getrandbits(8) for _ in range(r.randint(100, 600)))
        settings = dict(rate=44100, speed=-0.05576, wow=0.00056, wow_hz=0.9097,
                        flutter=0.00152, flutter_hz=28.281, lowpass_hz=2579.36,
                        highpass_hz=24.6, level_dbfs=-37.907, dc=-0.2881, saturation=0.0093,
                        snr_db=16.4685)
        err = self.assert_exact(self.record(tape, settings, 489), tape)
        self.assertIn("Reading: a recording, from its edges", err)

    def test_the_report(self):
        tape = TAPES["random"]
        speed, lead = 0.021, 0.5
        self.record(tape, dict(rate=44100, speed=speed, lead=lead, highpass_hz=20, snr_db=30,
                               level_dbfs=-12), 7, sample_format="f32")
        err = self.assert_exact("rec.wav", tape)
        self.assertIn("Read: 44100 Hz, mono", err)
        self.assertIn("Speed: +2.1% against nominal", err)
        # Hiss makes the clock wander a little about the speed, never far.
        drift = re.search(r"drifting from ([-+][0-9.]+)% to ([-+][0-9.]+)%", err)
        if drift:
            self.assertLessEqual(float(drift.group(1)), 2.1, err)
            self.assertGreaterEqual(float(drift.group(2)), 2.1, err)
            self.assertLess(float(drift.group(2)) - float(drift.group(1)), 1, err)
        start = lead / (1 + speed)
        end = start + len(tape) / 600 / (1 + speed)
        self.assertIn("Signal: from %.3f s to %.3f s" % (start, end), err)
        snr = float(err.split("signal to noise about ")[1].split(" dB")[0])
        self.assertAlmostEqual(snr, 30, delta=5)
        self.assertIn("Bytes: 1500 (12000 bits)", err)

    def test_the_noise_figure_of_hissy_recordings(self):
        # The figure is the hiss's, against the signal's power, as the
        # chain adds it.
        tape = TAPES["text"]
        for i, (settings, snr) in enumerate(((dict(rate=44100, snr_db=20), 20),
                                             (dict(rate=48000, snr_db=20, highpass_hz=20,
                                                   speed=0.03, wow=0.002), 20),
                                             (dict(rate=22050, snr_db=35), 35))):
            with self.subTest(settings=settings):
                err = self.assert_exact(self.record(tape, settings, 60 + i), tape)
                got = float(err.split("signal to noise about ")[1].split(" dB")[0])
                self.assertAlmostEqual(got, snr, delta=2, msg=err)
                self.assertIn("Reading: a recording, from its edges", err)

    def test_uncertain_places_are_listed(self):
        # Runs of 320 equal bits are too long to count for sure; the
        # tape image is written all the same, with its best guess. Each
        # may be a bit short or long, and the bits from the first to the
        # last out of place: one more place, over them all.
        r = random.Random(4)
        tape = b"".join(bytes(r.getrandbits(8) for _ in range(30)) + b"\x01" + b"\x00" * 40
                        + b"\x80" for _ in range(25))
        self.record(tape, dict(rate=48000, highpass_hz=20, snr_db=30), 5)
        status, _, err = self.decode("rec.wav", "out.bin")
        self.assertEqual(status, 2, err)
        self.assertEqual(len(self.read("out.bin")), len(tape))
        # Twenty lines at most: the closest places are listed together,
        # and every place is in one of them, the shifted bits' too.
        self.assertIn("Uncertain places: 26\n", err)
        listed = [line for line in err.splitlines() if line.startswith("  byte")]
        self.assertEqual(len(listed), 20)
        self.assertNotIn("more", err)
        together = [int(re.search(r": (\d+) uncertain places close together", line)[1])
                    for line in listed if "close together" in line]
        self.assertEqual(sum(together) + len(listed) - len(together), 26)
        self.assertRegex(listed[0], r"  bytes 3[01] to 179[89] at 0\.5[0-9]+ s: ")
        self.assertEqual(sum("too long to count for sure" in line for line in listed), 20 - len(together))

    def test_a_second_signal_is_not_read(self):
        first, second = TAPES["text"][:300], TAPES["random"][:300]
        one = channel.record(first, Channel(rate=44100, tail=1.5, snr_db=30))
        two = channel.record(second, Channel(rate=44100, lead=0.3, snr_db=30, seed=2))
        channel.write_wav(self.path("two.wav"), numpy.concatenate([one, two]), 44100)
        err = self.assert_exact("two.wav", first)
        at = float(err.split("Second signal: from ")[1].split(" s")[0])
        self.assertAlmostEqual(at, len(one) / 44100 + 0.3, delta=0.01)

# A resampled copy of the 4800 Hz WAV file recorded through a deck: the
# resampler and its rate, the deck's settings (tests/e2e/channel.py; its
# rate is the sound card's), and the seed of the tape (300 random bytes) and
# of the deck.
FAST_DECK = dict(rate=44100, speed=0.05, wow=0.002, wow_hz=1, flutter=0.0005, flutter_hz=12, lowpass_hz=7000,
                 highpass_hz=40, snr_db=28, saturation=0.05, dc=0.1, level_dbfs=-20)
WORN_DECK = dict(rate=48000, speed=-0.07, wow=0.001, wow_hz=0.5, flutter=0.001, flutter_hz=20,
                 lowpass_hz=5000, highpass_hz=100, snr_db=20, dc=-0.3, level_dbfs=-40)
# A quiet deck, a little fast, whose recording may begin late.
LATE_DECK = dict(rate=48000, speed=0.03, wow=0.0025, wow_hz=0.9, flutter=0.0005, flutter_hz=28,
                 lowpass_hz=9000, highpass_hz=90, snr_db=35, saturation=0.01, dc=-0.17,
                 level_dbfs=-29)
# A middling deck, a little saturated.
MIDDLE_DECK = dict(rate=48000, speed=-0.03, wow=0.001, wow_hz=0.7, flutter=0.0005, flutter_hz=15,
                   lowpass_hz=6000, highpass_hz=60, snr_db=24, saturation=0.03, dc=0.05, level_dbfs=-12)
# A hissy deck, saturated, with a DC offset, and the last bytes of a tape
# that it reads past the end of.
HISSY_DECK = dict(rate=44100, speed=-0.0071, wow=0.0017, wow_hz=1.38, flutter=0.0003, flutter_hz=14.65,
                  lowpass_hz=7483, highpass_hz=17.85, snr_db=17.41, saturation=0.078, dc=0.226,
                  level_dbfs=-8.68)
TAPE_END = bytes.fromhex("d667020714168057134dedf8212ceef0e61e56c230c68c4ea9de08b031419a97f041068c59e24044")
DECK_COPIES = [
    ("sox", 44100, FAST_DECK, 3, "sox, a fast deck, saturated"),
    ("ffmpeg", 48000, FAST_DECK, 3, "ffmpeg, a fast deck, saturated"),
    ("sox", 44100, WORN_DECK, 6, "sox, a slow deck, quiet, its heads worn"),
    ("ffmpeg", 48000, WORN_DECK, 8, "ffmpeg, a slow deck, quiet, its heads worn"),
    # First bits fitted less closely than the rest, as a deck's AC coupling
    # and a saturated head leave them, and the starts about them far worse:
    # a clear start.
    ("sox", 44100, MIDDLE_DECK, 5, "sox, a middling deck"),
    ("ffmpeg", 48000, MIDDLE_DECK, 10, "ffmpeg, a middling deck"),
    # The copy starts at its first bit's centre, that bit cut in half by the
    # resampler's output beginning there: the trials take it for rest and
    # fit a start a bit late best, the rise before that start gives it away.
    ("sox", 44100, MIDDLE_DECK, 11, "sox, a first bit cut in half, a middling deck"),
    ("sox", 48000, WORN_DECK, 13, "sox, a first bit cut in half, a worn deck"),
    # Cut so, a first bit before bits of the other level (0111) keeps little
    # of its height: the copy rises to half its peak only at the second bit.
    ("sox", 44100, MIDDLE_DECK, 9, "sox, a first bit too weak to rise, a middling deck"),
    # The start a bit after the true one fits it nearly as well, its first
    # bit cut in half and taken for rest; the rise shows that start a bit
    # late, and the true one is told from every other.
    ("sox", 44100, WORN_DECK, 2, "sox, the start a bit late fitting nearly as well, a worn deck"),
    # Moved from a start a bit late, the start lies at the rise, and that
    # fixes where the bytes lie though its first bits alternate (0101).
    ("ffmpeg", 48000, MIDDLE_DECK, 7, "ffmpeg, a start moved to the rise, first bits 0101"),
    # ffmpeg's copy holds its last bit's level a bit past that bit's end, so
    # that the best end over every bit lies a bit after the byte end: from a
    # start the trials find clear, the end is still whole bytes after it.
    ("ffmpeg", 48000, WORN_DECK, 3, "ffmpeg's held last bit, a worn deck"),
    # Slow wow moves the bit clock by several bits over the tape: read only
    # with the clock followed.
    ("ffmpeg", 48000, dict(rate=48000, wow=0.003, wow_hz=0.3, lowpass_hz=9000, highpass_hz=20, snr_db=35), 1,
     "slow wow"),
]


# Tapes whose first or last bits alternate, the same decks: the resampler
# all but removes a run of 1010, so that such a start or end is read only
# where the other end fixes where the bytes lie, and a run of whole bytes of
# it read as rest is never certain. The resampler and its rate, the deck,
# the seed, the first and the last bytes put in the 300 random ones, and
# whether the copy reads exactly (else: status 2, the start or the end
# listed).
DECK_COPY_ENDS = [
    ("ffmpeg", 48000, FAST_DECK, 1, b"\xa3", b"", True, "first bits 1010, a clear end"),
    ("sox", 44100, WORN_DECK, 3, b"", b"\x35", True, "last bits 0101, a clear start"),
    # Both alternate: the copy steps out of rest at its first bit's centre,
    # and a start at that rise fixes where the bytes lie.
    ("ffmpeg", 48000, FAST_DECK, 1, b"\xa9", b"\x35", True, "first bits 1010, last 0101"),
    # ffmpeg's copy stops at its last bit's height, which rest after it does
    # not fit: an end a bit off a byte end fits better, and the start at
    # the rise fixes the bytes.
    ("ffmpeg", 48000, MIDDLE_DECK, 2, b"", b"\x35", True, "last bits 0101, ffmpeg's tail"),
    ("sox", 44100, FAST_DECK, 3, b"\x55" * 3, b"", False, "three bytes of 0x55 first"),
    # Their tone too faint for the onset, hiss at 20 dB: the start found a
    # few bytes late fits as well as a true one, but the bits before it
    # hold the tone of alternate bits above the rest's hiss.
    ("sox", 44100, WORN_DECK, 32, b"\x55" * 3, b"", False, "three bytes of 0x55 first, faint"),
    ("sox", 44100, FAST_DECK, 51, b"", b"\x55" * 4, False, "four bytes of 0x55 last"),
    # A recording begun inside a leader of 100 bytes of 0x55, 56 bits before
    # its end: the resampler left only the leader's end ringing, too little
    # rest before it to tell that from hiss.
    ("sox", 48000, dict(LATE_DECK, cut_bits=100 * 8 - 56), 31, b"\x55" * 100, b"", False,
     "begun inside a leader"),
    # Hiss at 17 dB keeps the signal loud past its end, and the rest after
    # it is read on as a few bytes of 0x55: an end not clear, and every byte
    # past the tape's is listed with it.
    ("sox", 44100, HISSY_DECK, 6, b"", TAPE_END, False, "hiss read on past the end"),
]


@unittest.skipIf(SIMULATOR, SIMULATOR)
class DeckCopies(Case):
    """A resampled copy played into a tape deck: the right bytes, and status
    0 only with them."""

    def deck_copy(self, tool, rate, settings, seed, first=b"", last=b""):
        """The seeded tape (300 random bytes, its first and last ones
        replaced) and the path of a deck's recording of its copy."""
        r = random.Random(seed)
        tape = bytes(r.getrandbits(8) for _ in range(300))
        tape = first + tape[len(first):len(tape) - len(last)] + last
        wav = self.bitpulse_wav(tape)
        if tool == "sox":
            command = ["sox", "-R", "-V1", self.path(wav), "-b", "16", self.path("copy.wav"),
                       "rate", str(rate)]
        else:
            command = ["ffmpeg", "-loglevel", "error", "-y", "-i", self.path(wav), "-ar",
                       str(rate), "-c:a", "pcm_s16le", self.path("copy.wav")]
        subprocess.run(command, check=True, capture_output=True, stdin=subprocess.DEVNULL)
        # cut_bits: the recording begins this many bits into the tape.
        settings = dict(settings)
        cut_bits = settings.pop("cut_bits", 0)
        ch = Channel(seed=seed, **settings)
        samples = channel.record(tape, ch, channel.read_wav(self.path("copy.wav")))
        if cut_bits:
            samples = samples[int((ch.lead + cut_bits / channel.BIT_RATE) * ch.rate
                                  / (1 + ch.speed)):]
        channel.write_wav(self.path("deck.wav"), samples, ch.rate)
        return tape, "deck.wav"

    @unittest.skipUnless(shutil.which("sox") and shutil.which("ffmpeg"), "needs sox and ffmpeg")
    def test_the_table_reads_exactly(self):
        for tool, rate, settings, seed, note in DECK_COPIES:
            with self.subTest(row=note):
                tape, wav = self.deck_copy(tool, rate, settings, seed)
                err = self.assert_exact(wav, tape)
                self.assertIn("Reading: a resampled copy", err)
                # The mean speed, wow and all; the peak, ringing and hiss and
                # all.
                speed = float(err.split("Speed: ")[1].split("%")[0]) / 100
                self.assertAlmostEqual(speed, settings.get("speed", 0), delta=0.005)
                level = float(err.split("Level: ")[1].split(" dBFS")[0])
                self.assertGreater(level, settings.get("level_dbfs", -6) - 6)
                self.assertLess(level, settings.get("level_dbfs", -6) + 9)

    @unittest.skipUnless(shutil.which("sox") and shutil.which("ffmpeg"), "needs sox and ffmpeg")
    def test_alternating_ends_are_read_or_listed(self):
        for tool, rate, settings, seed, first, last, exact, note in DECK_COPY_ENDS:
            with self.subTest(row=note):
                tape, wav = self.deck_copy(tool, rate, settings, seed, first, last)
                if exact:
                    self.assert_exact(wav, tape)
                    continue
                status, _, err = self.decode(wav, "out.bin")
                self.assertEqual(status, 2, err)
                # Bytes read past the tape's end lie in a listed place.
                with open(self.path("out.bin"), "rb") as f:
                    got = f.read()
                places = [(int(a), int(b or a)) for a, b in
                          re.findall(r"^  bytes? (\d+)(?: to (\d+))? at ", err, re.M)]
                for i in range(len(tape), len(got)):
                    self.assertTrue(any(a <= i <= b for a, b in places), (i, err))
                place = re.search(r"at ([0-9.]+) s: (the input starts inside the signal|"
                                  r"the signal stops without returning to rest)", err)
                self.assertIsNotNone(place, err)
                self.assertEqual(place.group(2).startswith("the input starts"), bool(first), err)
                # The place is where the signal was found to start or end.
                found = re.search(r"Signal: from ([0-9.]+) s to ([0-9.]+) s", err)
                self.assertEqual(place.group(1), found.group(1 if first else 2), err)


def encoders():
    """The audio encoders this ffmpeg has, by name."""
    if not shutil.which("ffmpeg"):
        return set()
    listed = subprocess.run(["ffmpeg", "-hide_banner", "-encoders"], capture_output=True,
                            text=True).stdout
    return {line.split()[1] for line in listed.splitlines() if line.startswith(" A")}


ENCODERS = encoders()
# Each codec at the lowest setting whose copies must read: its encoder, the
# options, the container.
CODECS = {
    "mp3": ("libmp3lame", ["-b:a", "128k"], "mp3"),
    "vorbis": ("libvorbis", ["-q:a", "3"], "ogg"),
    "aac": ("aac", ["-b:a", "128k"], "m4a"),
    "opus": ("libopus", ["-b:a", "64k"], "opus"),
}
# A moderate deck between bitpulse-play and the encoder.
DECK = dict(rate=44100, speed=0.01, wow=0.0003, flutter=0.0002, lowpass_hz=7000,
            highpass_hz=20, snr_db=34, level_dbfs=-6)


class Lossy(Case):
    """bitpulse-play's frames, or a deck's recording of them, through a lossy
    codec and back to a WAV file by ffmpeg."""

    def copy(self, codec, tape, deck=False, setting=None):
        encoder, options, container = CODECS[codec]
        options = options[:1] + [setting] if setting else options
        if encoder not in ENCODERS:
            self.skipTest("this ffmpeg has no %s encoder" % encoder)
        if deck:
            if SIMULATOR:
                self.skipTest(SIMULATOR)
            ch = Channel(**deck) if isinstance(deck, dict) else Channel(seed=len(tape), **DECK)
            channel.write_wav(self.path("played.wav"), channel.record(tape, ch), ch.rate)
        else:
            self.make("played.wav", pcm16_wav(played(tape), 48000))
        for args in (["-i", self.path("played.wav"), "-c:a", encoder] + options
                     + [self.path("copy." + container)],
                     ["-i", self.path("copy." + container), self.path("copy.wav")]):
            subprocess.run(["ffmpeg", "-loglevel", "error", "-y"] + args, check=True,
                           stdin=subprocess.DEVNULL)
        return "copy.wav"

    def test_the_lowest_rates_read_exactly(self):
        # A codec's noise (12 to 20 dB below the signal), its pre-echo before
        # the first edge, its spurious pulses and the steps it splits in two.
        for codec, deck, name in (("vorbis", False, "random"), ("opus", False, "text"),
                                  ("mp3", True, "random")):
            with self.subTest(codec=codec, deck=deck, tape=name):
                tape = TAPES[name]
                err = self.assert_exact(self.copy(codec, tape, deck), tape)
                self.assertIn(", from its edges", err)

    def test_a_codecs_noise_inside_runs_is_no_dropout(self):
        # MP3 at 128 kbps and Opus at 64 kbps move a run's level now and then
        # by a tenth of a full edge, Opus the rest after the end too: against
        # what the runs before showed, no dropout's end. (Tapes found to be
        # flagged so, from the first bytes on; Opus 8 and 12 in their first
        # 15 bytes, before the runs' rises were learnt, Opus 13 in its first 4,
        # judged against its first eight long runs' rises; MP3 2 and 5 by rises
        # 0.15 and 0.056 of a full edge, 12 and 15 mean deviations above
        # those learnt; Ogg Vorbis 13 by a step against an edge, 19 above;
        # Ogg Vorbis 4 and 8 by an overshoot settling two bits or more before
        # the next edge, read as a weak edge with the level coming back.)
        for codec, seed in (("mp3", 2), ("mp3", 3), ("mp3", 5), ("mp3", 8), ("mp3", 10),
                            ("opus", 4), ("opus", 8), ("opus", 11), ("opus", 12), ("opus", 13),
                            ("vorbis", 4), ("vorbis", 8), ("vorbis", 13)):
            with self.subTest(codec=codec, seed=seed):
                r = random.Random(seed)
                tape = bytes(r.getrandbits(8) for _ in range(600))
                self.assert_exact(self.copy(codec, tape), tape)

    def test_the_start_of_short_tapes_through_mp3(self):
        # The pre-echo before the first edge once hid it, and the bits before
        # the second were lost from a start reported clean.
        for tape in ("3234bda4fb", "714beee8", "50e8ac", "ebf1", "5fa0a495467c"):
            with self.subTest(tape=tape):
                self.assert_exact(self.copy("mp3", bytes.fromhex(tape)), bytes.fromhex(tape))

    def assert_listed(self, wav, tape):
        """Read exactly, or status 2 with every wrong byte in a listed place."""
        if os.path.exists(self.path("out.bin")):
            os.remove(self.path("out.bin"))
        status, _, err = self.decode(wav, "out.bin")
        got = self.read("out.bin")
        if status == 0:
            self.assertEqual(got, tape, err)
            return
        self.assertEqual(status, 2, err)
        places = [(int(a), int(b or a)) for a, b in
                  re.findall(r"^  bytes? (\d+)(?: to (\d+))? at ", err, re.M)]
        if "more\n" in err or len(got) != len(tape):
            return
        wrong = [i for i in range(len(tape)) if got[i] != tape[i]]
        self.assertTrue(all(any(a <= i <= b for a, b in places) for i in wrong),
                        (wrong[:10], err))

    def test_what_is_not_read_is_listed(self):
        # AAC at 128 kbps, and Ogg Vorbis at q 3 and Opus at 64 kbps of a
        # deck's recording, are not yet read exactly, nor every MP3 copy at
        # 128 kbps, whose level moves inside a run now and then as much as a
        # weak dropout's end: every wrong byte is inside a place listed.
        for codec, deck in (("aac", False), ("aac", True), ("vorbis", True), ("opus", True),
                            ("mp3", False)):
            for name, tape in TAPES.items():
                with self.subTest(codec=codec, deck=deck, tape=name):
                    self.assert_listed(self.copy(codec, tape, deck), tape)

    def test_a_codecs_notch_inside_a_run_is_no_dropout(self):
        # A codec's copy of a deck's recording dips a run's level for a bit
        # and brings it back, by 0.12 to 0.17 of a full edge, above the
        # rises learnt from the runs before: once read as a dropout's end,
        # each copy with one place listed and every byte right. A dropout
        # takes longer to fall and rise than a bit.
        for seed, codec, setting in ((301, "aac", "160k"), (527, "mp3", "128k"),
                                     (752, "aac", "256k")):
            with self.subTest(seed=seed, codec=codec):
                r = random.Random("lossy %d" % seed)
                r.random()
                tape = bytes(r.getrandbits(8) for _ in range(r.randint(100, 2000)))
                # The codec and its setting, as the sweep drew them.
                r.choice(range(4)), r.choice(range(5 if codec == "mp3" else 4)), r.random()
                deck = dict(rate=r.choice([44100, 48000]), seed=seed,
                            level_dbfs=r.uniform(-12, -3), speed=r.uniform(-0.02, 0.02),
                            wow=r.uniform(0, 0.0005), flutter=r.uniform(0, 0.0003),
                            lowpass_hz=r.uniform(6000, 9000), highpass_hz=r.uniform(5, 50),
                            snr_db=r.uniform(28, 40), dc=r.uniform(-0.02, 0.02))
                self.assert_exact(self.copy(codec, tape, deck, setting), tape)

    def test_a_split_rise_whose_second_part_is_no_edge(self):
        # Ogg Vorbis at q 3 of this deck's recording overshoots before the
        # rise after byte 495 and splits the rise: its first part,
        # 0.62 of a full edge, ends far below the level of the runs of ones,
        # and its second, a bit later inside the run, cannot be an edge
        # (edges alternate). Timed at the first part, the run of three zeros
        # before it read two and the single one after it two: a bit wrong
        # that nothing listed.
        r = random.Random("lossy 6942")
        r.random()
        tape = bytes(r.getrandbits(8) for _ in range(r.randint(100, 2000)))
        deck = dict(rate=44100, seed=6942, level_dbfs=-9.117656753311977,
                    speed=-0.0035203509428104428, wow=8.503147249299736e-05,
                    flutter=0.00028635611076287373, lowpass_hz=8554.299894511447,
                    highpass_hz=16.98480320750921, snr_db=29.295076993167427,
                    dc=0.007099995913238108)
        self.assert_listed(self.copy("vorbis", tape, deck), tape)


class BadInput(Case):
    """Nothing decoded: status 1, one line, no tape image, an old one kept."""

    def test_not_a_wav(self):
        self.make("notes.txt", b"10 PRINT \"HELLO\"\n20 GOTO 10\n")
        self.assert_no_tape_image(["notes.txt"], "notes.txt: not a WAV file", old=b"old")
        self.make("empty.wav", b"")
        self.assert_no_tape_image(["empty.wav"], "empty.wav: not a WAV file")

    def test_truncated_header(self):
        wav = self.bitpulse_wav(b"abc")
        self.make("cut.wav", self.read(wav)[:30])
        self.assert_no_tape_image(["cut.wav"], "cut.wav: the file ends before its samples start",
                                  old=b"old")

    def test_missing_file(self):
        self.assert_no_tape_image(["missing.wav"], "Unable to open missing.wav", old=b"kept")

    def test_the_tape_image_is_not_the_wav_file(self):
        wav = self.bitpulse_wav(b"abc")
        before = self.read(wav)
        status, _, err = self.decode(wav, wav)
        self.assertEqual(status, 1)
        self.assertIn("WAV file and tape image are the same file", err)
        self.assertEqual(self.read(wav), before)

    def test_silence_and_noise(self):
        self.make("silence.wav", pcm16_wav([0] * 96000, 48000))
        self.assert_no_tape_image(["silence.wav"], "silence.wav: no signal found", old=b"old")
        r = random.Random(9)
        hiss = [int(r.gauss(0, 3000)) for _ in range(5 * 44100)]
        self.make("hiss.wav", pcm16_wav(hiss, 44100))
        self.assert_no_tape_image(["hiss.wav"], "hiss.wav: no signal found")
        loud = [max(-32768, min(32767, int(r.gauss(0, 12000)))) for _ in range(3 * 22050)]
        self.make("loud.wav", pcm16_wav(loud, 22050))
        self.assert_no_tape_image(["loud.wav"], "loud.wav: no signal found")

    def test_low_tones_are_no_signal(self):
        # After half a second of silence, a sine whose half periods are 7 or
        # 8 bits long: edges at whole numbers of bits, but as high only as
        # its slope, far below its swing.
        for rate, hz in ((44100, 300), (48000, 300), (44100, 343), (48000, 343), (48000, 150)):
            with self.subTest(rate=rate, hz=hz):
                r = random.Random(hz)
                tone = [0] * (rate // 2) + [
                    int(23000 * math.sin(2 * math.pi * hz * i / rate) + r.gauss(0, 3))
                    for i in range(2 * rate)]
                self.make("tone.wav", pcm16_wav(tone, rate))
                self.assert_no_tape_image(["tone.wav"], "tone.wav: no signal found")

    def test_no_samples_but_in_bitpulse_format_is_no_signal(self):
        # ffmpeg's resampler gives no samples at all for a tape image of a
        # byte or two: such a copy is no empty tape image. Only bitpulse's
        # own file of one is.
        self.make("header.wav", pcm16_wav([], 44100))
        cases = [("header.wav", None)]
        if shutil.which("ffmpeg"):
            cases += [(b"\xa5", "8000"), (b"\x01", "44100"), (b"\x5a\xc3", "96000")]
        for tape, rate in cases:
            with self.subTest(tape=tape, rate=rate):
                if rate:
                    wav = self.bitpulse_wav(tape)
                    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", self.path(wav),
                                    "-ar", rate, "-c:a", "pcm_s16le", self.path("copy.wav")],
                                   check=True)
                name = "copy.wav" if rate else tape
                self.assert_no_tape_image([name], name + ": no signal found")

    @unittest.skipUnless(shutil.which("ffmpeg"), "needs ffmpeg")
    def test_other_containers_name_a_converter(self):
        wav = self.bitpulse_wav(TAPES["text"][:100])
        for name, options in (("tape.flac", []), ("tape.ogg", ["-c:a", "libvorbis"]),
                              ("tape.mp3", []), ("tape.m4a", [])):
            with self.subTest(container=name):
                made = subprocess.run(["ffmpeg", "-loglevel", "quiet", "-y", "-i", self.path(wav),
                                       "-ar", "44100"] + options + [self.path(name)])
                if made.returncode != 0:
                    continue  # this ffmpeg lacks the encoder
                self.assert_no_tape_image([name], "convert it to WAV first, for instance: "
                                          "ffmpeg -i %s out.wav" % name)

    def test_unsupported_encodings(self):
        data = b"\x00" * 64
        def fmt(tag, channels, rate, bits):
            block = channels * max(1, bits // 8)
            return (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt "
                    + struct.pack("<IHHIIHH", 16, tag, channels, rate, rate * block, block, bits)
                    + b"data" + struct.pack("<I", len(data)) + data)
        for name, file, message in (
                ("adpcm.wav", fmt(2, 1, 44100, 4), "a compressed WAV encoding"),
                ("nine.wav", fmt(1, 9, 44100, 16), "more than 8 channels"),
                ("none.wav", fmt(1, 0, 44100, 16), "not a WAV file: its format has no channels"),
                ("slow.wav", fmt(1, 1, 4000, 16), "a sample rate outside 4800 to 384000 Hz")):
            with self.subTest(file=name):
                self.make(name, file)
                self.assert_no_tape_image([name], name + ": " + message)

    def test_a_cut_signal_is_uncertain(self):
        # Not nothing: a WAV file cut inside a byte gives status 2.
        tape = TAPES["random"][:50]
        wav = self.read(self.bitpulse_wav(tape))
        self.make("cut.wav", wav[:-3])
        status, _, err = self.decode("cut.wav", "out.bin")
        self.assertEqual(status, 2, err)
        self.assertEqual(self.read("out.bin")[:49], tape[:49])
        self.assertIn("byte 49 at 0.083 s: the last byte has only 5 bits, completed with zeros", err)


    def test_a_wav_cut_before_its_data_ends(self):
        # An interrupted copy: what there is, said to be short, status 2; a
        # header alone replaces no tape image.
        tape = TAPES["random"][:50]
        wav = self.read(self.bitpulse_wav(tape))
        self.make("cut.wav", wav[:44 + 200])
        status, _, err = self.decode("cut.wav", "out.bin")
        self.assertEqual(status, 2, err)
        self.assertEqual(self.read("out.bin"), tape[:25])
        self.assertIn("the WAV ends before its data: 200 of 400 bytes", err)
        self.make("header.wav", wav[:44])
        self.assert_no_tape_image(["header.wav"],
                                  "header.wav: the WAV ends before its data: 0 of 400 bytes",
                                  old=b"old")

    def test_two_formats_and_no_sound(self):
        wav = self.read(self.bitpulse_wav(b"abc"))
        self.make("two.wav", wav[:36] + wav[12:36] + wav[36:])
        self.assert_no_tape_image(["two.wav"], "two.wav: not a WAV file: it has two format chunks")
        # A tone at half the rate of a 384 kHz file is not a copy of 0xFF bytes.
        self.make("alias.wav", pcm16_wav([30000, -30000] * 96000, 384000))
        self.assert_no_tape_image(["alias.wav"], "alias.wav: no signal found")

    def test_floats_that_are_no_sound_are_uncertain(self):
        tape = TAPES["random"][:300]
        for lead in (0, 24000):
            frames = [0.0] * lead + [0.75 if b >> k & 1 else -0.75
                                     for b in tape for k in range(7, -1, -1) for _ in range(10)]
            frames += [0.0] * lead
            frames[lead + 5000] = float("inf")
            frames[lead + 9000:lead + 9003] = [1e30, float("nan"), -1e30]
            data = struct.pack("<%df" % len(frames), *frames)
            self.make("f.wav", b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt "
                      + struct.pack("<IHHIIHH", 16, 3, 1, 48000, 192000, 4, 32)
                      + b"data" + struct.pack("<I", len(data)) + data)
            status, _, err = self.decode("f.wav", "out.bin")
            self.assertEqual(status, 2, err)
            got = self.read("out.bin")
            self.assertEqual(len(got), len(tape))
            wrong = [i for i in range(len(tape)) if got[i] != tape[i]]
            self.assertTrue(all(i in (62, 63, 112, 113) for i in wrong), (lead, wrong, err))
            self.assertTrue(got[120:] == tape[120:], lead)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + UNITTEST_ARGS, verbosity=2)
