"""What a run is made with: the simulator's identity and the digests of its
input files, so that a result can say where it came from and a sweep can
tell a result of other inputs from a current one.

The build id is the first 8 bytes, in 16 lowercase hex digits, of the
SHA-256 of the simulator's executable file (the id the simulator reports of
itself); the version is what `varnel --version` prints ("varnel 0.22.0
(build ...)"), None for a simulator that does not know the option. Both are
computed once per file and its size and modification time.
"""
import functools
import hashlib
import os
import re
import subprocess

_VERSION = re.compile(r"^varnel (\S+) \(build [0-9a-f]{16}\)\s*$")
_VERSION_TIMEOUT_S = 10.0


def sha256(path):
    """The SHA-256 of a file, 64 lowercase hex digits."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(functools.partial(f.read, 1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _stamp(path):
    st = os.stat(path)
    return (os.path.abspath(path), st.st_size, st.st_mtime_ns)


@functools.lru_cache(maxsize=None)
def _simulator(path, size, mtime):
    try:
        done = subprocess.run([path, "--version"], capture_output=True, text=True, errors="replace",
                              stdin=subprocess.DEVNULL, timeout=_VERSION_TIMEOUT_S)
        found = _VERSION.match(done.stdout) if done.returncode == 0 else None
    except (OSError, subprocess.TimeoutExpired):
        found = None
    return {"version": found.group(1) if found else None, "build": sha256(path)[:16]}


def simulator(path):
    """{"version": "0.22.0" or None, "build": 16 hex digits} of the simulator binary at `path`."""
    return dict(_simulator(*_stamp(path)))


@functools.lru_cache(maxsize=None)
def _file(path, size, mtime):
    return sha256(path)


def file_sha256(path):
    """sha256(path), computed once for a file that has not changed since."""
    return _file(*_stamp(path))
