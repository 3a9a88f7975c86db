"""Where the simulator and lumetra binaries are.

In this order: the path given, the variable VARNEL_BINARY (LUMETRA_BINARY),
the program on PATH, then the checkout's build/release folder (for a package
used from a checkout with PYTHONPATH=python).
"""
import os
import shutil

from .errors import SimulatorNotFound

_CHECKOUT_BUILD = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                               "build", "release")
_VARIABLES = {"varnel": "VARNEL_BINARY", "lumetra": "LUMETRA_BINARY"}


def find(name, given=None):
    """The absolute path of `name` ("varnel" or "lumetra"); SimulatorNotFound if none is there."""
    variable = _VARIABLES[name]
    if given or os.environ.get(variable):
        path = given or os.environ[variable]
        origin = "given" if given else f"in {variable}"
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            raise SimulatorNotFound(f"{name} binary {path!r} ({origin}) is not an executable file")
        return os.path.abspath(path)
    found = shutil.which(name)
    if found:
        return os.path.abspath(found)
    local = os.path.join(_CHECKOUT_BUILD, name)
    if os.path.isfile(local) and os.access(local, os.X_OK):
        return local
    raise SimulatorNotFound(f"no {name} binary: set {variable}, put {name} on PATH, or build it "
                            f"(cmake --build build/release --target {name})")
