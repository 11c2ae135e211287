#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The benchmark leaves the checkout as it was: its table goes to the build
folder, and to bench/results.md (the release's figures) only when asked.

    bench_test.py --build DIR
"""

import argparse
import hashlib
import os
import subprocess
import sys
import unittest

parser = argparse.ArgumentParser()
parser.add_argument("--build", required=True, help="the CMake build folder")
OPTIONS, UNITTEST_ARGS = parser.parse_known_args()
BUILD = os.path.abspath(OPTIONS.build)
BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench")
# The smallest run that does every measure once.
TINY = ["--size", "0.0625", "--runs", "1", "--large", "4194304", "--tiny-runs", "1",
        "--decode-minutes", "0.1"]


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


@unittest.skipUnless(os.path.exists("/usr/bin/time"), "needs /usr/bin/time (Debian's time)")
class Output(unittest.TestCase):
    def test_the_table_goes_to_the_build_folder(self):
        results = os.path.join(BENCH, "results.md")
        before = digest(results)
        table = os.path.join(BUILD, "bench-results.md")
        if os.path.exists(table):
            os.remove(table)
        done = subprocess.run([sys.executable, os.path.join(BENCH, "run.py"), "--build", BUILD] + TINY,
                              capture_output=True, text=True, timeout=600)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        with open(table) as f:
            self.assertTrue(f.read().startswith("# Benchmark results\n"))
        self.assertEqual(digest(results), before, "bench/results.md is left alone")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + UNITTEST_ARGS)
