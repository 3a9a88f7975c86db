"""What a point's result must have been made with to stand: the identity of
the node image's simulator (see varnel.identity) and the digest of every
input file the point reads. A result of another build, another version or another
topology file is stale, and the reasons say which.
"""
from .. import binaries, identity
from ..errors import SimulatorNotFound
from .model import topology_file


def image(point):
    """The name of the node image a point runs ("quorl": the shipped one, varnel)."""
    return point.values.get("images", binaries.DEFAULT_IMAGE)


def simulator_of(point):
    """The simulator binary of a point's image; SimulatorNotFound naming the image."""
    name = image(point)
    return binaries.find_image(None if name == binaries.DEFAULT_IMAGE else name)


def inputs(sweep, point, simulator):
    """What a point's result must have been made with to stand: its node image, `simulator`
    (the identity of the image's binary, see varnel.identity) and the digest of every file
    the point reads."""
    topology = topology_file(sweep, point)
    return {"image": image(point), "simulator_version": simulator["version"], "simulator_build": simulator["build"],
            "topology": topology, "topology_sha256": identity.file_sha256(topology) if topology else None}


def stale(record, expected):
    """Why the result `record` is not one of the inputs `expected`; [] when it is."""
    made = record.get("provenance")
    if not isinstance(made, dict):
        return ["it records no simulator and input files (a result of an older varnel-sweep)"]
    reasons = []
    if expected["simulator_build"] is None:
        pass  # no simulator here to compare with
    elif made.get("simulator_build") != expected["simulator_build"]:
        reasons.append(f"the simulator changed (build {made.get('simulator_build')} -> "
                       f"{expected['simulator_build']})")
    elif made.get("simulator_version") != expected["simulator_version"]:
        reasons.append(f"the simulator's version changed ({made.get('simulator_version')} -> "
                       f"{expected['simulator_version']})")
    if made.get("topology_sha256") != expected["topology_sha256"]:
        before, now = made.get("topology_sha256"), expected["topology_sha256"]
        reasons.append(f"topology file {expected['topology'] or made.get('topology')} changed (sha256 "
                       f"{before[:12] if before else None} -> {now[:12] if now else None})")
    return reasons


def expectations(sweep, required=True):
    """A function of a point that gives its inputs(): with the identity of the simulator of
    its image that runs here (without one when none is found and not `required`). Every
    image's simulator is looked for at once, so that a missing one is named before any
    point runs."""
    simulators = {}
    for point in sweep.points:
        name = image(point)
        if name in simulators:
            continue
        try:
            simulators[name] = identity.simulator(simulator_of(point))
        except SimulatorNotFound:
            if required:
                raise
            simulators[name] = {"version": None, "build": None}
    return lambda point: inputs(sweep, point, simulators[image(point)])
