"""The results of a run, computed by `lumetra stats` and `lumetra energy`.

The events go to lumetra as a recording (the 9 bytes "VARNELREC" and a
version byte 1, then every message as it came over the event connection), so
a script gets exactly the figures the command line gives, with no second
implementation of how readings are followed through the network.
"""
import csv
import functools
import json
import os
import subprocess
import tempfile
from dataclasses import dataclass

from . import binaries
from .errors import EnergyUnavailable, LumetraError

RECORDING_HEADER = b"VARNELREC\x01"
# The columns of `lumetra stats --csv`, in its order.
STATS_FIELDS = ("mote", "generated", "delivered", "delivery_ratio", "duplicates", "latency_mean_s",
                "latency_median_s", "latency_p95_s", "hops_mean", "parent_changes", "first_parent_s")


def write_recording(events, path):
    """Writes the Events (or raw messages) to a recording at `path`."""
    with open(path, "wb") as f:
        f.write(RECORDING_HEADER)
        for event in events:
            f.write(event if isinstance(event, (bytes, bytearray)) else event.raw)


@dataclass
class Stats:
    """The figures of `lumetra stats --json`: per mote, for the network and per delivery."""
    run: dict  # motes, radio, start_s, end_s, seconds
    motes: list  # one dict per mote, keys STATS_FIELDS (None: not known)
    network: dict  # the same for all motes but node 0 ("mote": "all")
    deliveries: list  # [time_s, origin, latency_s] for every reading delivered

    def mote(self, number):
        for row in self.motes:
            if row["mote"] == number:
                return row
        raise KeyError(f"no mote {number} in these statistics")

    def rows(self):
        """The rows of the per-mote table, then the network's."""
        return [*self.motes, self.network]

    def write_csv(self, path):
        """The same file as `lumetra stats --csv`: a row per mote, then "all"."""
        with open(path, "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(STATS_FIELDS)
            for row in self.rows():
                w.writerow("" if row.get(k) is None else row[k] for k in STATS_FIELDS)

    def table(self):
        """A small text table: generated, delivered, ratio and mean latency per mote."""
        lines = [f"{'mote':>5} {'generated':>9} {'delivered':>9} {'ratio':>7} {'latency':>9}"]
        for row in self.rows():
            ratio = "-" if row["delivery_ratio"] is None else f"{100 * row['delivery_ratio']:.1f}%"
            latency = "-" if row["latency_mean_s"] is None else f"{row['latency_mean_s']:.3f} s"
            lines.append(f"{row['mote']!s:>5} {row['generated']:>9} {row['delivered']:>9} {ratio:>7} {latency:>9}")
        return "\n".join(lines)


def _lumetra(args, lumetra):
    path = binaries.find("lumetra", lumetra)
    done = subprocess.run([path, *args], capture_output=True, text=True)
    if done.returncode != 0:
        last = (done.stderr.strip().splitlines() or [f"exit status {done.returncode}"])[-1]
        raise LumetraError(f"lumetra {args[0]} failed: {last}")
    try:
        return json.loads(done.stdout)
    except json.JSONDecodeError as e:
        raise LumetraError(f"lumetra {args[0]} --json printed no JSON: {e}") from None


def _with_recording(source, run):
    """Calls run(path) with a recording of `source`: a path, or an iterable of Events."""
    if isinstance(source, (str, os.PathLike)):
        return run(os.fspath(source))
    with tempfile.TemporaryDirectory(prefix="varnel-") as tmp:
        path = os.path.join(tmp, "events.rec")
        write_recording(source, path)
        return run(path)


def stats(source, lumetra=None):
    """The Stats of a run's events: a recording's path, or an iterable of Events."""
    d = _with_recording(source, lambda path: _lumetra(["stats", "--json", "--from", path], lumetra))
    return Stats(d["run"], d["motes"], d["network"], d["deliveries"])


@functools.lru_cache(maxsize=None)
def _has_energy(path):
    return subprocess.run([path, "energy", "--help"], capture_output=True).returncode == 0


def energy_available(lumetra=None):
    """Whether this lumetra has the `energy` subcommand."""
    return _has_energy(binaries.find("lumetra", lumetra))


def energy(source, until=None, lumetra=None):
    """The figures of `lumetra energy --json` (run, model, motes, network) for a run's events,
    which must hold its power lines (a Simulation with power=True). `until`: the end of
    the window in simulated seconds (the run's time limit), else the last event.
    EnergyUnavailable when this lumetra has no energy subcommand."""
    if not energy_available(lumetra):
        raise EnergyUnavailable(f"{binaries.find('lumetra', lumetra)} has no `energy` subcommand; "
                                "build a lumetra that has it to collect energy")
    extra = [] if until is None else ["--until", f"{until:g}"]
    return _with_recording(source, lambda path: _lumetra(["energy", "--json", "--from", path, *extra], lumetra))
