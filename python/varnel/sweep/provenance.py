"""What a point's result must have been made with to stand: the identity of
the simulator (see varnel.identity) and the digest of every input file the
point reads. A result of another build, another version or another
topology file is stale, and the reasons say which.
"""
from .. import binaries, identity
from ..errors import SimulatorNotFound
from .model import topology_file


def inputs(sweep, point, simulator):
    """What a point's result must have been made with to stand: `simulator` (the identity of
    the binary, see varnel.identity) and the digest of every file the point reads."""
    topology = topology_file(sweep, point)
    return {"simulator_version": simulator["version"], "simulator_build": simulator["build"],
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
    """A function of a point that gives its inputs(): with the identity of the simulator
    that runs here (without one when none is found and not `required`)."""
    try:
        simulator = identity.simulator(binaries.find("varnel"))
    except SimulatorNotFound:
        if required:
            raise
        simulator = {"version": None, "build": None}
    return lambda point: inputs(sweep, point, simulator)
