#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Tests of what gets installed: the manual page, cmake --install and the packages.

    install_test.py --build DIR [TestClass ...]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

parser = argparse.ArgumentParser()
parser.add_argument("--build", required=True, help="the CMake build folder")
OPTIONS, UNITTEST_ARGS = parser.parse_known_args()
BUILD = os.path.abspath(OPTIONS.build)
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
PAGE = os.path.join(BUILD, "bitpulse.1")
PLAY_PAGE = os.path.join(BUILD, "bitpulse-play.1")

# Every message the program prints, with its placeholder.
MESSAGES = [
    "Usage: bitpulse <tape_image> <wav_file>",
    "Unable to open ",
    "Tape image too large: ",
    "Tape image and WAV file are the same file: ",
    "Unable to read ",
    "Unable to write ",
    "Unknown option: ",
]
PLAY_MESSAGES = [
    "Usage: bitpulse-play [--device NAME] [--invert] [--volume PERCENT] <tape_image> [<wav_file>]",
    "Volume must be a whole number from 1 to 133: ",
    "Unable to open audio device ",
    "Unable to play on audio device ",
    "No sound output found",
    "This bitpulse-play was built without sound; to play, run: bitpulse-play ",
] + MESSAGES[1:]


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=300, **kwargs)


class Folder(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="bitpulse-install-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def converts(self, program):
        """The program at this path converts a tape image like the built one."""
        tape = os.path.join(self.dir, "t.bin")
        with open(tape, "wb") as f:
            f.write(bytes(range(256)) * 5)
        for binary, wav in ((program, "installed.wav"), (os.path.join(BUILD, "bitpulse"), "built.wav")):
            done = run([binary, tape, os.path.join(self.dir, wav)])
            self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""), binary)
        with open(os.path.join(self.dir, "installed.wav"), "rb") as a, \
                open(os.path.join(self.dir, "built.wav"), "rb") as b:
            self.assertEqual(a.read(), b.read())


@unittest.skipUnless(shutil.which("groff"), "needs groff (Debian's groff-base)")
class ManualPage(unittest.TestCase):
    def test_renders_without_a_warning(self):
        for page in (PAGE, PLAY_PAGE):
            with self.subTest(page=page):
                done = run(["groff", "-man", "-ww", "-z", page])
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                if shutil.which("mandoc"):
                    done = run(["mandoc", "-Tlint", page])
                    self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))

    def test_sections_and_every_message(self):
        with open(PAGE, encoding="utf-8") as f:
            page = f.read()
        for section in ["NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "DIAGNOSTICS",
                        "LIMITS", "EXAMPLES", "SEE ALSO"]:
            self.assertRegex(page, r"(?m)^\.SH %s$" % section)
        diagnostics = page.split(".SH DIAGNOSTICS")[1].split(".SH ")[0]
        for message in MESSAGES:
            self.assertIn(message, re.sub(r'\\-', "-", diagnostics))

    def test_bitpulse_play_has_every_message(self):
        with open(PLAY_PAGE, encoding="utf-8") as f:
            page = f.read()
        diagnostics = re.sub(r'\\-', "-", page.split(".SH DIAGNOSTICS")[1].split(".SH ")[0])
        for message in PLAY_MESSAGES:
            self.assertIn(message, diagnostics)


class Install(Folder):
    def test_cmake_install_places_the_program_and_its_manual(self):
        done = run(["cmake", "--install", BUILD, "--prefix", self.dir])
        self.assertEqual(done.returncode, 0, done.stderr)
        programs = sorted(os.listdir(os.path.join(self.dir, "bin")))
        self.assertIn("bitpulse", programs)
        self.assertEqual(sorted(os.listdir(os.path.join(self.dir, "share/man/man1"))),
                         sorted(name + ".1" for name in programs), "a manual page for each program")
        for name in ["README.md", "CHANGELOG.md", "LICENSE"]:
            self.assertTrue(os.path.isfile(os.path.join(self.dir, "share/doc/bitpulse", name)), name)
        self.converts(os.path.join(self.dir, "bin/bitpulse"))


class Archive(Folder):
    def test_a_dynamic_build_names_its_archive_so(self):
        # The release's archive for any Linux is static; one of this build,
        # linked to the system's libraries, must not take its name.
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            static = re.search(r"(?m)^BITPULSE_STATIC:BOOL=(ON|TRUE|1)$", f.read()) is not None
        done = run(["cmake", "-DBUILD=" + BUILD, "-DOUT=" + self.dir, "-DGENERATORS=TGZ",
                    "-P", os.path.join(SOURCE, "cmake", "package.cmake")])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        [archive] = os.listdir(self.dir)
        self.assertEqual(archive.endswith("-dynamic.tar.gz"), not static, archive)


@unittest.skipUnless(shutil.which("dpkg-deb") and shutil.which("dpkg-shlibdeps"),
                     "needs dpkg-deb and dpkg-shlibdeps (Debian's dpkg-dev)")
class DebianPackage(Folder):
    def test_the_deb_unpacks_and_converts(self):
        done = run(["cmake", "-DBUILD=" + BUILD, "-DOUT=" + self.dir, "-DGENERATORS=DEB",
                    "-P", os.path.join(SOURCE, "cmake", "package.cmake")])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        debs = [name for name in os.listdir(self.dir) if name.endswith(".deb")]
        self.assertEqual(len(debs), 1, os.listdir(self.dir))
        deb = os.path.join(self.dir, debs[0])
        fields = run(["dpkg-deb", "-f", deb]).stdout
        for field in ["Package: bitpulse", "Section: sound", "Maintainer: "]:
            self.assertIn(field, fields)
        self.assertRegex(fields, r"Depends: .*libc6 \(>= ")  # found by dpkg-shlibdeps
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            system_runtime = re.search(r"(?m)^BITPULSE_SYSTEM_RUNTIME:BOOL=(ON|TRUE|1)$",
                                       f.read()) is not None
        if system_runtime:  # the system's C++ library, as the release's packages have it
            self.assertRegex(fields, r"Depends: .*libstdc\+\+6 \(>= ")
        else:  # linked in, and not named
            self.assertNotIn("libstdc++", fields)
        # A synopsis, then a paragraph on each program, each opening with its name.
        self.assertRegex(fields, r"Description: .+\n .+")
        long_description = re.search(r"(?ms)^Description: .*?\n(.*?)(?=^\S|\Z)", fields).group(1)
        openings = [p.split()[0] for p in re.split(r"\n \.\n", long_description)]
        for program in ("bitpulse", "bitpulse-play", "bitpulse-decode"):
            self.assertIn(program, openings)
        self.assertNotRegex(fields, r"Maintainer: .*@localhost")
        root = os.path.join(self.dir, "root")
        self.assertEqual(run(["dpkg-deb", "-x", deb, root]).returncode, 0)
        # Debian's layout: the manual page and changelog gzipped, the licence
        # as a machine-readable copyright file.
        for name in ["usr/share/man/man1/bitpulse.1.gz", "usr/share/doc/bitpulse/changelog.gz",
                     "usr/share/doc/bitpulse/copyright"]:
            self.assertTrue(os.path.isfile(os.path.join(root, name)), name)
        with open(os.path.join(root, "usr/share/doc/bitpulse/copyright")) as f:
            self.assertRegex(f.read(), r"^Format: https://www\.debian\.org/doc/packaging-manuals/"
                                       r"copyright-format/1\.0/\n(.|\n)*\nLicense: Expat\n")
        self.converts(os.path.join(root, "usr/bin/bitpulse"))
        if shutil.which("lintian"):
            done = run(["lintian", "--pedantic", "--display-info", deb])
            tags = [line for line in done.stdout.splitlines()
                    if re.match(r"[EWI]: ", line) or "hardening-" in line]
            self.assertEqual(tags, [], done.stdout)


class Maintainer(Folder):
    def test_the_debian_tools_convention_names_the_maintainer(self):
        cases = [
            ({"DEBFULLNAME": "Ada Lovelace", "DEBEMAIL": "ada@example.net"},
             "Ada Lovelace <ada@example.net>"),
            ({"DEBEMAIL": "Ada Lovelace <ada@example.net>"}, "Ada Lovelace <ada@example.net>"),
        ]
        for variables, maintainer in cases:
            with self.subTest(variables=variables):
                env = {k: v for k, v in os.environ.items() if not k.startswith("DEB")}
                env.update(variables)
                build = os.path.join(self.dir, "build")
                shutil.rmtree(build, ignore_errors=True)
                done = run(["cmake", "-S", SOURCE, "-B", build, "-DBUILD_TESTING=OFF"], env=env)
                self.assertEqual(done.returncode, 0, done.stderr)
                with open(os.path.join(build, "package-config.cmake")) as f:
                    self.assertIn("set(PACKAGE_CONTACT [==[%s]==])" % maintainer, f.read())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + UNITTEST_ARGS)
