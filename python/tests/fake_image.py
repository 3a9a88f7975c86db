"""A stand-in for the simulator of another node image: a folder with varnel
(a link to the real simulator) and varnel-fake beside it, a wrapper that
notes each start in a file and then runs the real simulator."""
import os
import stat
import tempfile

from varnel import binaries


class FakeImage:
    """bin/varnel and bin/varnel-fake in a temporary folder; `environment` has VARNEL_BINARY
    set to bin/varnel, so that image "fake" is found beside it."""

    def __init__(self, name="fake"):
        self._tmp = tempfile.TemporaryDirectory(prefix="varnel-image-test-")
        real = binaries.find("varnel")
        self.folder = os.path.join(self._tmp.name, "bin")
        os.mkdir(self.folder)
        self.varnel = os.path.join(self.folder, "varnel")
        os.symlink(real, self.varnel)
        self.binary = os.path.join(self.folder, f"varnel-{name}")
        self.starts = os.path.join(self._tmp.name, "starts")
        with open(self.binary, "w") as f:
            f.write(f"#!/bin/sh\necho \"$*\" >> '{self.starts}'\nexec '{real}' \"$@\"\n")
        os.chmod(self.binary, os.stat(self.binary).st_mode | stat.S_IXUSR)
        self.environment = dict(os.environ, VARNEL_BINARY=self.varnel)

    def started(self):
        """The command lines the wrapper was started with, one a start."""
        if not os.path.exists(self.starts):
            return []
        with open(self.starts) as f:
            return f.read().splitlines()

    def cleanup(self):
        self._tmp.cleanup()
