#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The README's shell blocks, run as a new user would run them, so that they stay true.

    readme_test.py [TestClass ...]

Each block runs line by line, in bash, in a copy of the sources without
their build folders, and with no `sudo`, as in a root shell of a minimal
Debian: the README says where a command needs root. And:

- Quick start: as it stands, but its `ctest` only lists the suite (the
  suite is what ctest runs anyway);
- From source: installed into a temporary root through DESTDIR; and
  configured as where GoogleTest is missing, with the other tests still on;
- Any Linux: from the .tar.gz that the build's packages step makes, into a
  temporary root in place of /usr/local;
- In a browser: the build, then the server, asked for the page and its
  module on a free port.

The speed figures are checked to be those of bench/results.md.
"""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
    README = f.read()
VERSION = re.search(r"project\(bitpulse VERSION ([0-9.]+)",
                    open(os.path.join(SOURCE, "CMakeLists.txt")).read()).group(1)
TOP = "bitpulse-%s-linux-x86_64" % VERSION


def block(heading):
    """The lines of the first shell block under a README heading."""
    section = re.search(r"(?ms)^#+ %s\n(.*?)(?=^#+ |\Z)" % re.escape(heading), README)
    assert section, "no section " + heading
    code = re.search(r"(?ms)^```sh\n(.*?)^```", section.group(1))
    assert code, "no shell block under " + heading
    return [line for line in code.group(1).splitlines() if line.strip() and not line.startswith("#")]


class Readme(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="bitpulse-readme-")
        cls.source = os.path.join(cls.dir, "bitpulse")
        shutil.copytree(SOURCE, cls.source, symlinks=True, ignore=lambda folder, names: [
            name for name in names if name in (".git", "dist", "node_modules", "__pycache__")
            or folder == SOURCE and name.startswith("build")])
        # sudo that a root shell may not have, and ctest that lists the suite.
        shims = os.path.join(cls.dir, "bin")
        os.mkdir(shims)
        for name, script in (("sudo", 'echo "sudo: command not found" >&2; exit 127'),
                             ("ctest", 'exec %s -N "$@"' % shutil.which("ctest"))):
            with open(os.path.join(shims, name), "w") as f:
                f.write("#!/bin/sh\n%s\n" % script)
            os.chmod(os.path.join(shims, name), 0o755)
        cls.env = {k: v for k, v in os.environ.items() if k not in ("DESTDIR", "MAKEFLAGS")}
        cls.env.update(PATH=shims + os.pathsep + os.environ["PATH"], CMAKE_BUILD_PARALLEL_LEVEL="4",
                       SOURCE_DATE_EPOCH="1700000000")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        # Each block as in a fresh checkout.
        for name in os.listdir(self.source):
            if name.startswith("build"):
                shutil.rmtree(os.path.join(self.source, name))

    def shell(self, lines, cwd=None, **env):
        """Runs each line in bash, stopping at the first that fails; the last one's output."""
        for line in lines:
            done = subprocess.run(["bash", "-euo", "pipefail", "-c", line], cwd=cwd or self.source,
                                  env=dict(self.env, **env), capture_output=True, text=True,
                                  timeout=900)
            self.assertEqual(done.returncode, 0, "%s\n%s%s" % (line, done.stdout, done.stderr))
        return done.stdout

    def converts_like_the_build(self, program, build):
        """The program at this path converts examples/hello.bin as the build's does."""
        hello = os.path.join(self.source, "examples", "hello.bin")
        for binary, wav in ((program, "a.wav"), (os.path.join(build, "bitpulse"), "b.wav")):
            subprocess.run([binary, hello, os.path.join(self.dir, wav)], check=True, timeout=60)
        with open(os.path.join(self.dir, "a.wav"), "rb") as a, \
                open(os.path.join(self.dir, "b.wav"), "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_quick_start(self):
        listed = self.shell(block("Quick start"))
        self.assertRegex(listed, r"Total Tests: [1-9]")
        self.assertIn("e2e.", listed)
        size = os.path.getsize(os.path.join(self.source, "examples", "hello.bin"))
        self.assertEqual(os.path.getsize(os.path.join(self.source, "hello.wav")), 44 + 8 * size)

    def test_from_source(self):
        root = os.path.join(self.dir, "from-source")
        self.shell(block("From source"), DESTDIR=root)
        for name in ["usr/local/share/man/man1/bitpulse.1", "usr/local/share/doc/bitpulse/README.md"]:
            self.assertTrue(os.path.isfile(os.path.join(root, name)), name)
        self.converts_like_the_build(os.path.join(root, "usr/local/bin/bitpulse"),
                                     os.path.join(self.source, "build"))

    def test_from_source_without_googletest(self):
        configured = self.shell(["cmake -S . -B build -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"])
        self.assertIn("GoogleTest not found: unit tests are off", configured)
        listed = self.shell(["cmake --build build", "ctest --test-dir build"])
        self.assertIn("e2e.Conversion", listed)
        self.assertNotIn("wav_image", listed)

    @unittest.skipUnless(shutil.which("tar") and shutil.which("gzip"), "needs tar and gzip")
    def test_any_linux(self):
        # The .tar.gz, as the packages step of a build makes it.
        build = os.path.join(self.source, "build-package")
        self.shell(["cmake -S . -B build-package -DBUILD_TESTING=OFF -DBITPULSE_ARCHIVE_SYSTEM=linux-x86_64",
                    "cmake --build build-package --target programs",
                    "cmake -DBUILD=build-package -DOUT=%s -DGENERATORS=TGZ -P cmake/package.cmake" % self.dir])
        root = os.path.join(self.dir, "any-linux")
        lines = [line.replace("/usr/local/", root + "/usr/local/") for line in block("Any Linux")]
        self.shell(lines, cwd=self.dir)
        installed = os.path.join(root, "usr/local")
        programs = sorted(os.listdir(os.path.join(installed, "bin")))
        self.assertIn("bitpulse", programs)
        self.assertEqual(sorted(os.listdir(os.path.join(installed, "share/man/man1"))),
                         sorted(name + ".1" for name in programs))
        self.converts_like_the_build(os.path.join(installed, "bin/bitpulse"), build)

    @unittest.skipUnless(shutil.which("clang++-14") and shutil.which("wasm-ld-14")
                         and os.path.exists("/usr/lib/wasm32-wasi/libc.a"),
                         "needs clang-14, lld-14 and wasi-libc")
    def test_in_a_browser(self):
        lines = block("In a browser")
        serve = [line for line in lines if "http.server" in line]
        self.assertEqual(len(serve), 1, lines)
        self.shell([line for line in lines if line not in serve])
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        server = subprocess.Popen(["bash", "-c", serve[0] + " --bind 127.0.0.1 %d" % port],
                                  cwd=self.source, env=self.env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.addCleanup(server.wait)
        self.addCleanup(server.terminate)
        page = os.path.join(self.source, "build-web", "web")
        for name in ["", "bitpulse.wasm"]:
            for _ in range(100):
                try:
                    with urllib.request.urlopen("http://127.0.0.1:%d/%s" % (port, name), timeout=10) as r:
                        body = r.read()
                    break
                except OSError:
                    time.sleep(0.1)
            else:
                self.fail("the server does not answer")
            with open(os.path.join(page, name or "index.html"), "rb") as f:
                self.assertEqual(body, f.read(), name)


class Speed(unittest.TestCase):
    def test_the_figures_are_those_of_the_results(self):
        done = subprocess.run([sys.executable, os.path.join(SOURCE, "bench", "readme.py"), "--check"],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
