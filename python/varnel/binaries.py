"""Where the simulator and lumetra binaries are.

In this order: the path given, the variable VARNEL_BINARY (LUMETRA_BINARY),
the program on PATH, then the checkout's build/release folder (for a package
used from a checkout with PYTHONPATH=python).

The simulator of a node image NAME is the binary varnel-NAME, looked for
beside varnel: in the folder of VARNEL_BINARY, on PATH, then in the
checkout's build/release folder. The image "quorl" (or none) is the shipped
sensing image, varnel itself.
"""
import os
import re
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


DEFAULT_IMAGE = "quorl"
_IMAGE_NAME = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.-]*")


def is_image_name(image):
    """Whether `image` is a node image's name: letters, digits, '_', '.' and '-', not first '.' or '-'."""
    return isinstance(image, str) and _IMAGE_NAME.fullmatch(image) is not None


def check_image(image):
    """ValueError unless `image` is None or a node image's name."""
    if image is not None and not is_image_name(image):
        raise ValueError(f"a node image is named with letters, digits, '_', '.' and '-' (the simulator "
                         f"varnel-NAME), not {image!r}")


def image_name(image):
    """The name results carry for `image`: DEFAULT_IMAGE for None."""
    return DEFAULT_IMAGE if image is None else image


def image_of(path):
    """The image a simulator binary's file name tells: NAME for varnel-NAME, DEFAULT_IMAGE for
    varnel, else the file name itself."""
    base = os.path.basename(path)
    if base == "varnel":
        return DEFAULT_IMAGE
    return base[len("varnel-"):] if base.startswith("varnel-") and len(base) > len("varnel-") else base


def find_image(image=None, given=None):
    """The absolute path of the simulator of node image `image` (None or "quorl": varnel), or
    the binary `given`; SimulatorNotFound naming the image and every place looked in."""
    check_image(image)
    if given or image in (None, DEFAULT_IMAGE):
        return find("varnel", given)
    name = f"varnel-{image}"
    looked = []
    beside = os.environ.get(_VARIABLES["varnel"])
    if beside:
        folder = os.path.dirname(os.path.abspath(beside))
        candidate = os.path.join(folder, name)
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
        looked.append(f"{folder} (beside VARNEL_BINARY)")
    found = shutil.which(name)
    if found:
        return os.path.abspath(found)
    looked.append("PATH")
    local = os.path.join(_CHECKOUT_BUILD, name)
    if os.path.isfile(local) and os.access(local, os.X_OK):
        return local
    looked.append(_CHECKOUT_BUILD)
    raise SimulatorNotFound(f"no simulator for node image {image!r}: {name} is not in {', '.join(looked)} "
                            f"(build it with varnel_add_node_image, or give binary=PATH)")
