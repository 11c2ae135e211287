#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks the release artifacts that scripts/release.sh leaves in dist/.

    release_check.py --dist DIR [TestClass ...]

Every artifact is listed in SHA256SUMS with its digest; every .deb is
lintian clean and of its architecture; every archive holds the licence; and
the program in each converts a tape image to the right bytes, run natively,
under qemu or under wine.
"""

import argparse
import hashlib
import io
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
with open(os.path.join(HERE, "..", "CMakeLists.txt")) as f:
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
    "arm64": (EM_AARCH64, ["qemu-aarch64", "-L", "/usr/aarch64-linux-gnu"]),
    "armhf": (EM_ARM, ["qemu-arm", "-L", "/usr/arm-linux-gnueabihf"]),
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


class Artifacts(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="bitpulse-release-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def converts(self, launcher, program):
        if launcher and not shutil.which(launcher[0]):
            self.skipTest(launcher[0] + " is not installed")
        tape = os.path.join(self.dir, "t.bin")
        wav = os.path.join(self.dir, "t.wav")
        with open(tape, "wb") as f:
            f.write(TAPE)
        env = dict(os.environ, WINEDEBUG="-all")
        done = subprocess.run(launcher + [program, tape, wav], capture_output=True, timeout=300,
                              env=env, cwd=self.dir)
        self.assertEqual((done.returncode, done.stdout), (0, b""), program)
        with open(wav, "rb") as f:
            self.assertEqual(f.read(), model(TAPE), program)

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
                self.assertRegex(fields, r"Depends: libc6(:%s)? \(>= " % arch)
                self.assertNotRegex(fields, r"Maintainer: .*@localhost")
                root = os.path.join(self.dir, arch)
                subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
                for name in ["usr/share/doc/bitpulse/copyright", "usr/share/doc/bitpulse/changelog.gz",
                             "usr/share/man/man1/bitpulse.1.gz", "usr/bin/bitpulse-decode",
                             "usr/share/man/man1/bitpulse-decode.1.gz"]:
                    self.assertTrue(os.path.isfile(os.path.join(root, name)), name)
                program = os.path.join(root, "usr/bin/bitpulse")
                with open(program, "rb") as f:
                    self.assertEqual(elf(f.read()), (machine, True), "dynamically linked")
                self.converts(launcher, program)

    @unittest.skipUnless(shutil.which("lintian"), "needs lintian")
    def test_lintian_is_clean(self):
        for arch in DEBS:
            with self.subTest(arch=arch):
                deb = os.path.join(DIST, "bitpulse_%s_%s.deb" % (VERSION, arch))
                done = subprocess.run(["lintian", "--pedantic", deb], capture_output=True, text=True)
                tags = [line for line in done.stdout.splitlines()
                        if re.match(r"[EW]: ", line) or "hardening-" in line]
                self.assertEqual(tags, [], done.stdout)

    def test_static_linux_archives(self):
        for arch, (machine, launcher) in ARCHIVES.items():
            with self.subTest(arch=arch):
                top = "bitpulse-%s-linux-%s" % (VERSION, arch)
                with tarfile.open(os.path.join(DIST, top + ".tar.gz")) as archive:
                    names = archive.getnames()
                    for name in ["bin/bitpulse", "share/man/man1/bitpulse.1",
                                 "bin/bitpulse-decode", "share/man/man1/bitpulse-decode.1",
                                 "share/doc/bitpulse/LICENSE", "share/doc/bitpulse/CHANGELOG.md"]:
                        self.assertIn(top + "/" + name, names)
                    archive.extractall(self.dir)
                program = os.path.join(self.dir, top, "bin/bitpulse")
                with open(program, "rb") as f:
                    self.assertEqual(elf(f.read()), (machine, False), "fully static")
                self.converts(launcher, program)

    def test_windows_archive(self):
        top = "bitpulse-%s-windows-x86_64" % VERSION
        with zipfile.ZipFile(os.path.join(DIST, top + ".zip")) as archive:
            names = archive.namelist()
            self.assertIn(top + "/share/doc/bitpulse/LICENSE", names)
            self.assertIn(top + "/bin/bitpulse-decode.exe", names)
            archive.extractall(self.dir)
        program = os.path.join(self.dir, top, "bin/bitpulse.exe")
        with open(program, "rb") as f:
            data = f.read()
        offset, = struct.unpack_from("<I", data, 0x3C)
        self.assertEqual(data[offset:offset + 4], b"PE\0\0")
        self.assertEqual(struct.unpack_from("<H", data, offset + 4)[0], 0x8664, "x86-64")
        self.converts(["wine"], program)

    def test_web_page(self):
        top = "bitpulse-%s-web" % VERSION
        with zipfile.ZipFile(os.path.join(DIST, top + ".zip")) as archive:
            archive.extractall(self.dir)
        page = os.path.join(self.dir, top)
        for name in ["index.html", "app.js", "converter.js", "player.js", "style.css",
                     "bitpulse.wasm", "LICENSE"]:
            self.assertTrue(os.path.isfile(os.path.join(page, name)), name)
        if not shutil.which("node"):
            self.skipTest("needs node")
        done = subprocess.run(["node", os.path.join(HERE, "web", "module_test.mjs"), "--web=" + page],
                              capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + UNITTEST_ARGS)
