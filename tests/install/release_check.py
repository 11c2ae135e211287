#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the release artifacts that scripts/release.sh leaves in dist/.

    release_check.py --dist DIR [TestClass ...]

Every artifact is listed in SHA256SUMS with its digest; every .deb is
lintian clean and of its architecture, and depends on what its programs
need; every archive holds the licence and a manual for each program; and
every program of every artifact runs, natively, under qemu or under wine:
bitpulse converts a tape image to the right bytes, bitpulse-play renders it
as the native build does, and bitpulse-decode reads that sound back into
the tape image. All artifacts hold the same programs.
"""

import argparse
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

parser = argparse.ArgumentParser()
parser.add_argument("--dist", required=True, help="the folder release.sh filled")
OPTIONS, UNITTEST_ARGS = parser.parse_known_args()
DIST = os.path.abspath(OPTIONS.dist)
HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "..", "..", "CMakeLists.txt")) as f:
    VERSION = re.search(r"project\(bitpulse VERSION ([0-9.]+)", f.read()).group(1)

PATTERNS = [bytes(224 if value >> (7 - bit) & 1 else 32 for bit in range(8)) for value in range(256)]
TAPE = bytes(range(256)) * 40 + b"\x00\xff\xa5"


def model(tape):
    return (b"RIFF" + struct.pack("<I", 8 * len(tape) + 36) + b"WAVEfmt "
            + struct.pack("<IHHIIHH", 16, 1, 1, 4800, 4800, 1, 8)
            + b"data" + struct.pack("<I", 8 * len(tape)) + b"".join(PATTERNS[b] for b in tape))


# ELF machine numbers, and how to run each artifact's program here.
EM_386, EM_ARM, EM_X86_64, EM_AARCH64 = 3, 40, 62, 183
DEBS = {
    "amd64": (EM_X86_64, []),
    "arm64": (EM_AARCH64, ["qemu-aarch64", "-L", "/usr/aarch64-linux-gnu", "-E", "LD_LIBRARY_PATH=/lib"]),
    "armhf": (EM_ARM, ["qemu-arm", "-L", "/usr/arm-linux-gnueabihf", "-E", "LD_LIBRARY_PATH=/lib"]),
}
ARCHIVES = {
    "x86_64": (EM_X86_64, []),
    "aarch64": (EM_AARCH64, ["qemu-aarch64"]),
    # The Raspberry Pi 1 and Zero: an ARM1176 processor, ARMv6.
    "armv6": (EM_ARM, ["qemu-arm", "-cpu", "arm1176"]),
}


def elf(data):
    """(machine, dynamic) of an ELF executable: dynamic if it names an interpreter."""
    assert data[:4] == b"\x7fELF", "not an ELF file"
    little = data[5] == 1
    order = "<" if little else ">"
    machine = struct.unpack_from(order + "H", data, 18)[0]
    wide = data[4] == 2
    if wide:
        phoff, = struct.unpack_from(order + "Q", data, 32)
        phentsize, phnum = struct.unpack_from(order + "HH", data, 54)
    else:
        phoff, = struct.unpack_from(order + "I", data, 28)
        phentsize, phnum = struct.unpack_from(order + "HH", data, 42)
    types = [struct.unpack_from(order + "I", data, phoff + i * phentsize)[0] for i in range(phnum)]
    return machine, 3 in types or 2 in types  # PT_INTERP, PT_DYNAMIC


ENV = dict(os.environ, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")


def run(launcher, command, cwd):
    """Runs a program of an artifact: (status, its standard output, and error)."""
    done = subprocess.run(launcher + command, capture_output=True, timeout=600, env=ENV, cwd=cwd)
    return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def description_paragraphs(fields):
    """The synopsis of a package's Description, and the first words of each
    paragraph of its long description."""
    description = re.search(r"(?ms)^Description: (.*?)(?=^\S|\Z)", fields).group(1)
    synopsis, _, body = description.partition("\n")
    return synopsis, [paragraph.split()[0] for paragraph in re.split(r"\n \.\n", body)]


def lintian_findings(deb):
    """What lintian, pedantic and with its informational tags, finds amiss."""
    done = subprocess.run(["lintian", "--pedantic", "--display-info", deb], capture_output=True,
                          text=True)
    return [line for line in done.stdout.splitlines()
            if re.match(r"[EWI]: ", line) or "hardening-" in line], done.stdout


# What each program is checked for, given (launcher, program, folder, the
# outputs of the programs checked before it in this artifact); it returns its
# output, which must be the same as the native build's. A program that is not
# in this table fails the check: every program gets one.
def check_conversion(test, launcher, program, folder, before):
    status, output, errors = run(launcher, [program, "t.bin", "t.wav"], folder)
    test.assertEqual((status, output), (0, ""), program + errors)
    wav = read(os.path.join(folder, "t.wav"))
    test.assertEqual(wav, model(TAPE), program)
    return wav


def check_render(test, launcher, program, folder, before):
    status, output, errors = run(launcher, [program, "t.bin", "play.wav"], folder)
    test.assertEqual(status, 0, output + errors)
    return read(os.path.join(folder, "play.wav"))


def check_decode(test, launcher, program, folder, before):
    # The sound bitpulse-play renders, or else the WAV file of bitpulse.
    sound = "play.wav" if "bitpulse-play" in before else "t.wav"
    status, output, errors = run(launcher, [program, sound, "back.bin"], folder)
    test.assertEqual(status, 0, output + errors)
    back = read(os.path.join(folder, "back.bin"))
    test.assertEqual(back, TAPE, "%s %s gives another tape image" % (program, sound))
    return back


CHECKS = {
    "bitpulse": check_conversion,
    "bitpulse-play": check_render,
    "bitpulse-decode": check_decode,
}

# The native build, whose programs and outputs every artifact must match: the
# static x86-64 archive, which runs here whatever the C library.
REFERENCE = "bitpulse-%s-linux-x86_64.tar.gz" % VERSION
_native = {}


def programs_in(folder, suffix=""):
    """{name: path} of the programs in a folder."""
    return {name[:len(name) - len(suffix)]: os.path.join(folder, name)
            for name in sorted(os.listdir(folder)) if name.endswith(suffix)}


class Artifacts(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="bitpulse-release-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def native(self):
        """{program: output} of the reference build, run here."""
        if not _native:
            folder = tempfile.mkdtemp(prefix="bitpulse-native-")
            self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
            top = REFERENCE[:-len(".tar.gz")]
            with tarfile.open(os.path.join(DIST, REFERENCE)) as archive:
                archive.extractall(folder)
            _native.update(self.outputs([], programs_in(os.path.join(folder, top, "bin")), folder))
        return _native

    def outputs(self, launcher, programs, folder):
        """{program: output} of each program, each checked as CHECKS says."""
        with open(os.path.join(folder, "t.bin"), "wb") as f:
            f.write(TAPE)
        unknown = sorted(set(programs) - set(CHECKS))
        self.assertEqual(unknown, [], "programs with no check in release_check.py")
        results = {}
        for name, check in CHECKS.items():
            if name in programs:
                results[name] = check(self, launcher, programs[name], folder, results)
        return results

    def runs_every_program(self, launcher, programs, manuals):
        """Every program of an artifact, with its manual, does what the native one does."""
        if launcher and not shutil.which(launcher[0]):
            self.skipTest(launcher[0] + " is not installed")
        native = self.native()
        self.assertEqual(sorted(programs), sorted(native), "the programs of the native build")
        for name in programs:
            self.assertIn(name, manuals, "the manual of " + name)
        self.assertEqual(sorted(programs), sorted(CHECKS), "every program in every artifact")
        for name, output in self.outputs(launcher, programs, self.dir).items():
            self.assertEqual(output, native[name], "%s gives other bytes than natively" % name)

    def test_every_artifact_is_in_the_digest_list(self):
        expected = {"bitpulse_%s_%s.deb" % (VERSION, arch) for arch in DEBS}
        expected |= {"bitpulse-%s-linux-%s.tar.gz" % (VERSION, arch) for arch in ARCHIVES}
        expected |= {"bitpulse-%s-windows-x86_64.zip" % VERSION, "bitpulse-%s-web.zip" % VERSION}
        self.assertEqual(set(os.listdir(DIST)), expected | {"SHA256SUMS"})
        with open(os.path.join(DIST, "SHA256SUMS")) as f:
            listed = dict(reversed(line.split()) for line in f)
        self.assertEqual(set(listed), expected)
        for name, digest in listed.items():
            with open(os.path.join(DIST, name), "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest, name)

    @unittest.skipUnless(shutil.which("dpkg-deb"), "needs dpkg-deb")
    def test_debian_packages(self):
        for arch, (machine, launcher) in DEBS.items():
            with self.subTest(arch=arch):
                deb = os.path.join(DIST, "bitpulse_%s_%s.deb" % (VERSION, arch))
                fields = subprocess.run(["dpkg-deb", "-f", deb], capture_output=True, text=True).stdout
                self.assertIn("Architecture: %s\n" % arch, fields)
                self.assertRegex(fields, r"Depends: (.*, )?libc6(:%s)? \(>= " % arch)
                # The system's C++ library, as Debian's own packages link it,
                # named by dpkg-shlibdeps.
                self.assertRegex(fields, r"Depends: (.*, )?libstdc\+\+6(:%s)? \(>= " % arch)
                self.assertNotRegex(fields, r"Maintainer: .*@localhost")
                root = os.path.join(self.dir, arch)
                subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
                for name in ["usr/share/doc/bitpulse/copyright", "usr/share/doc/bitpulse/changelog.gz"]:
                    self.assertTrue(os.path.isfile(os.path.join(root, name)), name)
                programs = programs_in(os.path.join(root, "usr/bin"))
                for program in programs.values():
                    self.assertEqual(elf(read(program)), (machine, True), "dynamically linked")
                    self.assertIn(b"libstdc++.so.6\0", read(program), "the system's libstdc++")
                # A synopsis, then a paragraph on each program.
                synopsis, openings = description_paragraphs(fields)
                self.assertLessEqual(len(synopsis), 80)
                for name in programs:
                    self.assertIn(name, openings, "a paragraph on " + name)
                # Only bitpulse-play plays sound, through ALSA.
                depends = re.search(r"(?m)^Depends: (.*)$", fields).group(1)
                # The architecture's own libraries, never a cross compiler's.
                self.assertNotIn("-cross", depends)
                self.assertEqual("libasound2" in depends, "bitpulse-play" in programs, depends)
                manuals = programs_in(os.path.join(root, "usr/share/man/man1"), ".1.gz")
                self.runs_every_program(launcher, programs, manuals)

    @unittest.skipUnless(shutil.which("lintian"), "needs lintian")
    def test_lintian_is_clean(self):
        for arch in DEBS:
            with self.subTest(arch=arch):
                deb = os.path.join(DIST, "bitpulse_%s_%s.deb" % (VERSION, arch))
                tags, output = lintian_findings(deb)
                self.assertEqual(tags, [], output)

    def test_static_linux_archives(self):
        for arch, (machine, launcher) in ARCHIVES.items():
            with self.subTest(arch=arch):
                top = "bitpulse-%s-linux-%s" % (VERSION, arch)
                with tarfile.open(os.path.join(DIST, top + ".tar.gz")) as archive:
                    names = archive.getnames()
                    for name in ["share/doc/bitpulse/LICENSE", "share/doc/bitpulse/CHANGELOG.md",
                                 "share/doc/bitpulse/README.md"]:
                        self.assertIn(top + "/" + name, names)
                    archive.extractall(self.dir)
                folder = os.path.join(self.dir, top)
                programs = programs_in(os.path.join(folder, "bin"))
                for program in programs.values():
                    self.assertEqual(elf(read(program)), (machine, False), "fully static")
                manuals = programs_in(os.path.join(folder, "share/man/man1"), ".1")
                self.runs_every_program(launcher, programs, manuals)

    def test_windows_archive(self):
        top = "bitpulse-%s-windows-x86_64" % VERSION
        with zipfile.ZipFile(os.path.join(DIST, top + ".zip")) as archive:
            names = archive.namelist()
            # One folder, the programs at its top beside their manuals as
            # HTML and the documents as Windows text.
            self.assertEqual({name.split("/")[0] for name in names}, {top})
            self.assertEqual([name for name in names if re.search(r"\.1(\.gz)?$", name)], [],
                             "no manual page that Windows cannot read")
            for name in ["README.txt", "LICENSE.txt", "CHANGELOG.txt"]:
                text = archive.read(top + "/" + name)
                self.assertEqual(text.count(b"\n"), text.count(b"\r\n"), name + " with CRLF line ends")
            # The README is written for Windows, in plain text: no Markdown,
            # no Debian; how to unpack, run, play and read back, and where
            # the manuals are.
            readme = archive.read(top + "/README.txt").decode("ascii")
            self.assertTrue(readme.startswith("bitpulse %s for Windows\r\n" % VERSION), readme[:80])
            for foreign in ("```", "](", "sudo", "apt", "/usr/"):
                self.assertNotIn(foreign, readme)
            for needed in ("Extract All", "command prompt", "bitpulse-play game.bin",
                           "bitpulse-decode recording.wav", "bitpulse-play.html", top):
                self.assertIn(needed, readme)
            archive.extractall(self.dir)
        folder = os.path.join(self.dir, top)
        programs = programs_in(folder, ".exe")
        for program in programs.values():
            data = read(program)
            offset, = struct.unpack_from("<I", data, 0x3C)
            self.assertEqual(data[offset:offset + 4], b"PE\0\0")
            self.assertEqual(struct.unpack_from("<H", data, offset + 4)[0], 0x8664, "x86-64")
        manuals = programs_in(folder, ".html")
        for manual in manuals.values():
            self.assertIn(b"<html", read(manual))
        self.runs_every_program(["wine"], programs, manuals)

    def test_web_page(self):
        top = "bitpulse-%s-web" % VERSION
        with zipfile.ZipFile(os.path.join(DIST, top + ".zip")) as archive:
            archive.extractall(self.dir)
        page = os.path.join(self.dir, top)
        for name in ["README.txt", "bitpulse.html", "index.html", "app.js", "parts.js",
                     "converter.js", "player.js", "worker.js", "worklet.js", "read.js",
                     "containers.js", "reading.js", "read_worker.js", "capture.js", "style.css",
                     "sw.js", "manifest.webmanifest", "icon.svg", "icon-192.png", "icon-512.png",
                     "bitpulse.wasm", "LICENSE"]:
            self.assertTrue(os.path.isfile(os.path.join(page, name)), name)
        with open(os.path.join(page, "README.txt")) as f:
            self.assertTrue(f.readline().startswith("Open bitpulse.html"), "says what to open")
        with open(os.path.join(page, "sw.js")) as f:
            self.assertIn('"bitpulse-%s"' % VERSION, f.read(), "the cache is the release's")
        if not shutil.which("node"):
            self.skipTest("needs node")
        done = subprocess.run(["node", os.path.join(HERE, "..", "web", "module_test.mjs"), "--web=" + page],
                              capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + UNITTEST_ARGS)
