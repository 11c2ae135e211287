# SPDX-License-Identifier: MIT
"""A test case with a fresh folder of its own, and its files by name."""

import os
import shutil
import tempfile
import unittest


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
