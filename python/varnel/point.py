"""One point of a sweep: a simulator run with the point's settings, measured
and written to the results folder as one JSON file.

The file holds the point's number, id and parameters, "status" ("ok" or
"failed" with "error"), the host, the wall-clock seconds, the number of
events, and what the sweep collects: "stats" (the object of
`lumetra stats --json`: run, motes, network, deliveries) and "energy" (that
of `lumetra energy --json`).
"""
import dataclasses
import signal
import socket
import sys
import time

from . import sweep as sweeps
from .errors import VarnelError
from .simulation import Simulation


def _terminate(signum, frame):
    # Leave through the with block, which ends the simulator.
    sys.exit(128 + signum)


def measure(sweep, point, collect):
    """Runs the point and returns what it measured."""
    s = sweeps.settings(sweep, point)
    with Simulation(s.motes, topology=s.topology, seed=s.seed, time=s.time, extra_args=s.extra_args,
                    power="energy" in collect, sample_interval=s.sample_interval) as sim:
        if s.link_loss is not None:
            with sim.batch():
                for sender, receiver in sweeps.links(s.topology):
                    sim.set_link(sender, receiver, s.link_loss)
        for at, command, argument in s.floods:
            sim.flood(command, argument, at=at)
        sim.run()
        out = {"events": sim.events_read, "stats": dataclasses.asdict(sim.stats())}
        if "energy" in collect:
            out["energy"] = sim.energy()
    return out


def run(sweep, point, results):
    """Runs `point` and writes its result; the exit status (0: ok, 1: failed)."""
    signal.signal(signal.SIGTERM, _terminate)
    started = time.monotonic()
    record = {"point": point.index, "id": point.id, "parameters": point.values, "host": socket.gethostname()}
    try:
        record.update(measure(sweep, point, sweeps.check_collect(sweep, sys.stdout)))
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
