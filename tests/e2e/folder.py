# SPDX-License-Identifier: MIT
"""What the end-to-end suites share: a test case with a fresh folder of its
own and its files by name, the program it runs (through a launcher such as
qemu or wine), and tape images that are the same on every host."""

import os
import shutil
import signal
import subprocess
import tempfile
import unittest


def pseudo_random(size, seed):
    """The same bytes on every host: a 32-bit linear congruential generator."""
    out = bytearray(size)
    state = seed
    for i in range(size):
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = state >> 24
    return bytes(out)


def default_signals():
    # The caller may ignore interrupts (a background job); the programs keep
    # an ignored signal ignored, so start them with the defaults.
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGXFSZ):
        signal.signal(number, signal.SIG_DFL)


def program_text(raw, windows):
    """A program's output as text. The Windows runtime ends lines with CR LF;
    wine adds notes of its own, and so does the ALSA library under its sound
    driver."""
    text = raw.decode("utf-8", errors="replace")
    if windows:
        text = "".join(line for line in text.replace("\r\n", "\n").splitlines(True)
                       if not line.startswith(("wine:", "fixme:", "err:", "ALSA lib ")))
    return text


class FolderCase(unittest.TestCase):
    prefix = "bitpulse-"

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix=self.prefix)
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def make(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return name

    def sparse(self, name, size):
        """A file of size zero bytes that takes no disk."""
        with open(self.path(name), "wb") as f:
            f.truncate(size)
        return name

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()


class ProgramCase(FolderCase):
    """Runs program (through launcher) in the test's folder."""
    program = None
    launcher = []
    windows = False

    def environment(self):
        """The program's environment: None for the tests' own."""
        return None

    def command(self, args):
        return self.launcher + [self.program] + list(args)

    def start(self, *args, **kwargs):
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.PIPE)
        env = self.environment()
        if env is not None:
            kwargs.setdefault("env", env)
        if not self.windows:
            kwargs.setdefault("preexec_fn", default_signals)
        return subprocess.Popen(self.command(args), cwd=self.dir, **kwargs)
