"""What every way of running a sweep shares: the points that still have to
run (and why a done one runs again), the kinds of results this machine can
collect, and the one command, with its environment, that runs a point.
"""
import os
import sys

from .. import binaries, metrics
from .model import ranges
from .provenance import expectations


def todo(sweep, results, stream=sys.stderr):
    """The points to run: those not done, and those done with another simulator or other
    input files, which it names, with why, on `stream`."""
    expected = expectations(sweep)
    pending, again = [], {}
    for point in sweep.points:
        status, reasons = results.check(point, expected(point))
        if status != "ok":
            pending.append(point)
        if status == "stale":
            again.setdefault("; ".join(reasons), []).append(point.index)
    for reason, indices in again.items():
        label = f"point {indices[0]}" if len(indices) == 1 else f"{len(indices)} points ({ranges(indices)})"
        print(f"{label} run again: {reason}", file=stream)
    done = len(sweep.points) - len(pending)
    if done:
        print(f"{done} of {len(sweep.points)} points already done, {len(pending)} to run", file=stream)
    return pending


def check_collect(sweep, stream=sys.stderr):
    """The kinds of results this sweep can collect here; says so when energy cannot be."""
    if "energy" in sweep.collect and not metrics.energy_available():
        print(f"varnel-sweep: energy is not collected: {binaries.find('lumetra')} has no `energy` "
              "subcommand (build a lumetra that has it)", file=stream)
        return tuple(c for c in sweep.collect if c != "energy")
    return sweep.collect


def child_environment():
    """The environment of a point runner: this package on PYTHONPATH and both binaries found."""
    # The folder that holds the varnel package, two above this file.
    package_parent = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env = dict(os.environ, VARNEL_BINARY=binaries.find("varnel"), LUMETRA_BINARY=binaries.find("lumetra"))
    paths = [package_parent, *(os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p)]
    env["PYTHONPATH"] = os.pathsep.join(dict.fromkeys(paths))
    return env


def point_command(sweep, results_folder, index, python=None):
    """The command that runs one point; every way of running a sweep runs this."""
    return [python or sys.executable, "-m", "varnel.sweep", "point", sweep.path, "--results", results_folder,
            "--index", str(index)]
