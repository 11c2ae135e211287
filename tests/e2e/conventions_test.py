#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The conventions the three programs share on the command line: --help and
-h, --version, and an option a program does not have.

    conventions_test.py --bitpulse PATH --play PATH --decode PATH --version V
                        [--launcher=WORD ...] [TestClass ...]
"""

import argparse
import os
import subprocess
import sys
import unittest

from folder import FolderCase

parser = argparse.ArgumentParser()
parser.add_argument("--bitpulse", required=True)
parser.add_argument("--play", required=True)
parser.add_argument("--decode", required=True)
parser.add_argument("--version", required=True, help="the version the programs must print")
parser.add_argument("--launcher", action="append", default=[],
                    help="a word of the command that runs them (repeat)")
OPTIONS, UNITTEST_ARGS = parser.parse_known_args()

# name, path, its usage line, and whether its messages go to standard error.
PROGRAMS = [
    ("bitpulse", OPTIONS.bitpulse, "Usage: bitpulse <tape_image> <wav_file>", False),
    ("bitpulse-play", OPTIONS.play,
     "Usage: bitpulse-play [--device NAME] [--invert] [--volume PERCENT] <tape_image> [<wav_file>]",
     True),
    ("bitpulse-decode", OPTIONS.decode,
     "Usage: bitpulse-decode [--invert] [--channel auto|left|right|mix] [--quiet] <wav_file> "
     "<tape_image>", True),
]


class Options(FolderCase):
    def run_program(self, path, *args):
        done = subprocess.run(OPTIONS.launcher + [os.path.abspath(path)] + list(args),
                              capture_output=True, cwd=self.dir, stdin=subprocess.DEVNULL,
                              timeout=120)
        text = [stream.decode("utf-8").replace("\r\n", "\n") for stream in (done.stdout, done.stderr)]
        return done.returncode, text[0], text[1]

    def test_help_version_and_unknown_options(self):
        for name, path, usage, on_error_stream in PROGRAMS:
            for option in ("--help", "-h"):
                with self.subTest(program=name, option=option):
                    status, out, err = self.run_program(path, option)
                    self.assertEqual((status, err), (0, ""))
                    self.assertTrue(out.startswith("Usage: %s " % name), out)
                    # The usage, then a description of what it does.
                    self.assertGreater(len(out.split("\n\n", 1)[-1].split()), 20, out)
                    self.assertIn("--version", out)
            with self.subTest(program=name, option="--version"):
                self.assertEqual(self.run_program(path, "--version"),
                                 (0, "%s %s\n" % (name, OPTIONS.version), ""))
            for option in ("--loud", "-x", "--helpme"):
                with self.subTest(program=name, option=option):
                    status, out, err = self.run_program(path, option)
                    messages, other = (err, out) if on_error_stream else (out, err)
                    self.assertEqual((status, messages, other),
                                     (1, "Unknown option: %s\n%s\n" % (option, usage), ""))
            self.assertEqual(os.listdir(self.dir), [], "no file is created")

    def test_two_arguments_to_bitpulse_are_paths(self):
        # "--help" as a tape image and as a WAV file, never as an option.
        self.make("--help", b"\x81")
        status, out, err = self.run_program(OPTIONS.bitpulse, "--help", "--version")
        self.assertEqual((status, out, err), (0, "", ""))
        self.assertEqual(len(self.read("--version")), 44 + 8)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + UNITTEST_ARGS)
