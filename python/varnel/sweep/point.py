"""One point of a sweep: a simulator run with the point's settings, measured
and written to the results folder as one JSON file.

The file holds "schema" (SCHEMA), the point's number, id and parameters,
"status" ("ok" or "failed" with "error"), the host, the wall-clock seconds,
the number of events, "provenance" (what the run was made with: the node
image, the seed, the simulator's command line, the topology file and its SHA-256, the
simulator's version and build id, and "window_s", the simulated seconds the
figures cover), "run_info" (the simulator's own account of the run, when it
sends one), and what the sweep collects: "stats" (the object of
`lumetra stats --json`: run, motes, network, deliveries) and "energy" (that
of `lumetra energy --json`).
"""
import dataclasses
import signal
import socket
import sys
import time

from .. import identity
from ..errors import VarnelError
from ..simulation import Simulation
from . import launch, model
from .provenance import inputs, simulator_of


def _terminate(signum, frame):
    # Leave through the with block, which ends the simulator.
    sys.exit(128 + signum)


SCHEMA = 1


def measure(sweep, point, collect, provenance):
    """Runs the point and returns what it measured; adds the seed, the command line and the
    window to `provenance`."""
    s = model.settings(sweep, point)
    provenance.update(seed=s.seed, window_s=[0.0, float(s.time)])
    with Simulation(s.motes, topology=s.topology, seed=s.seed, time=s.time, extra_args=s.extra_args,
                    power="energy" in collect, sample_interval=s.sample_interval, image=s.image) as sim:
        provenance["command_line"] = sim.command_line
        if s.link_loss is not None:
            with sim.batch():
                for sender, receiver in model.links(s.topology):
                    sim.set_link(sender, receiver, s.link_loss)
        for at, command, argument in s.floods:
            sim.flood(command, argument, at=at)
        sim.run()
        out = {"events": sim.events_read, "stats": dataclasses.asdict(sim.stats())}
        if sim.run_info is not None:
            out["run_info"] = sim.run_info
        if "energy" in collect:
            out["energy"] = sim.energy()
    return out


def run(sweep, point, results):
    """Runs `point` and writes its result; the exit status (0: ok, 1: failed)."""
    signal.signal(signal.SIGTERM, _terminate)
    started = time.monotonic()
    record = {"schema": SCHEMA, "point": point.index, "id": point.id, "parameters": point.values,
              "host": socket.gethostname()}
    provenance = record["provenance"] = {"seed": None, "command_line": None, "window_s": None}
    try:
        # The digests are taken before the run: a file changed while it runs makes it stale.
        provenance.update(inputs(sweep, point, identity.simulator(simulator_of(point))))
        record.update(measure(sweep, point, launch.check_collect(sweep, sys.stdout), provenance))
        record["status"] = "ok"
    except (VarnelError, OSError) as e:
        record.update(status="failed", error=str(e))
    except KeyboardInterrupt:
        print(f"point {point.index} ({point.label()}): interrupted")
        return 130
    record["wall_s"] = round(time.monotonic() - started, 3)
    results.write(record)
    print(f"point {point.index} ({point.label()}): {record['status']}"
          + (f": {record['error']}" if "error" in record else f" in {record['wall_s']:.1f} s"))
    return 0 if record["status"] == "ok" else 1
