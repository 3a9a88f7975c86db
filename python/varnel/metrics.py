"""The results of a run, computed by `lumetra stats` and `lumetra energy`.

The events go to lumetra as a recording (the 9 bytes "VARNELREC" and a
version byte 2, then every message as it came over the event connection,
the two text events at the length of their text, as `lumetra record` writes), so
a script gets exactly the figures the command line gives, with no second
implementation of how readings are followed through the network.
"""
import csv
import functools
import json
import os
import subprocess
import tempfile
from dataclasses import dataclass, field

from . import binaries, protocol
from .errors import EnergyUnavailable, LumetraError

RECORDING_HEADER = b"VARNELREC\x02"
# The text events a recording stores without the zero bytes their payload ends
# with: a debug line takes the bytes of its text, not the 512 of the wire.
_TEXT_EVENTS = (protocol.DEBUG_EVENT, protocol.RUN_INFO_EVENT)
# The columns of `lumetra stats --csv`, in its order; "role" is "base" for
# node 0 (its own readings use no radio), "mote" for the others, "network"
# for the row "all".
STATS_FIELDS = ("mote", "generated", "delivered", "delivery_ratio", "duplicates", "latency_mean_s",
                "latency_median_s", "latency_p95_s", "hops_mean", "parent_changes", "first_parent_s", "role")
# The provenance keys in the order of the CSV's comment lines.
PROVENANCE_KEYS = ("source", "seed", "command_line", "motes", "radio", "topology", "topology_sha256",
                   "sample_interval", "simulator_version", "simulator_build", "since_s", "until_s", "run_ended")
_SHELL_SAFE = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_=./,:+@%")


def _shell_word(word):
    if word and set(word) <= _SHELL_SAFE:
        return word
    return "'" + word.replace("'", "'\\''") + "'"


def _comment_value(key, value):
    if isinstance(value, str):
        text = value
    elif key == "command_line" and isinstance(value, list):
        text = " ".join(_shell_word(a if isinstance(a, str) else json.dumps(a)) for a in value)
    else:
        text = json.dumps(value)
    return text.replace("\n", "\\n").replace("\r", "\\r")


def csv_head(schema, provenance):
    """The "# key: value" lines that open a CSV result, as lumetra writes them."""
    lines = [f"# schema: {schema['name']} {schema['version']}\n"]
    lines += [f"# {k}: {_comment_value(k, provenance.get(k))}\n" for k in PROVENANCE_KEYS]
    return "".join(lines)


def stored(raw):
    """A whole message as a recording stores it: a text event cut after its text
    (its header's length then says how much follows), every other one as it is."""
    header = protocol.decode_header(raw)
    if header.type not in _TEXT_EVENTS:
        return raw
    text = bytes(raw[protocol.HEADER_LENGTH:]).rstrip(b"\0")
    return protocol.encode_header(protocol.Header(header.type, header.mote, header.time, len(text))) + text


def write_recording(events, path):
    """Writes the Events (or raw messages) to a recording at `path`."""
    with open(path, "wb") as f:
        f.write(RECORDING_HEADER)
        for event in events:
            f.write(stored(event if isinstance(event, (bytes, bytearray)) else event.raw))


@dataclass
class Stats:
    """The figures of `lumetra stats --json`: per mote, for the network and per delivery,
    with the schema and the provenance (seed, command line, topology, build, window) of the run.
    Two Stats are equal when their figures are, wherever the events were read from."""
    run: dict  # motes, radio, start_s, end_s, seconds
    motes: list  # one dict per mote, keys STATS_FIELDS (None: not known)
    network: dict  # the same for all motes but node 0 ("mote": "all", "role": "network")
    deliveries: list  # [time_s, origin, latency_s] for every reading delivered
    schema: dict = None  # {"name": "lumetra-stats", "version": 2}
    provenance: dict = field(default=None, compare=False)

    def mote(self, number):
        for row in self.motes:
            if row["mote"] == number:
                return row
        raise KeyError(f"no mote {number} in these statistics")

    def rows(self):
        """The rows of the per-mote table, then the network's."""
        return [*self.motes, self.network]

    def write_csv(self, path):
        """The same file as `lumetra stats --csv`: the provenance, a row per mote, then "all"."""
        with open(path, "w", newline="") as f:
            if self.schema is not None and self.provenance is not None:
                f.write(csv_head(self.schema, self.provenance))
            w = csv.writer(f, lineterminator="\n")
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


def _seconds_option(name, value):
    if value is None:
        return []
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0 <= value < float("inf"):
        raise ValueError(f"{name} must be a number of simulated seconds, 0 or more, not {value!r}")
    return [f"--{name}", repr(float(value))]


def stats(source, lumetra=None, since=None, until=None):
    """The Stats of a run's events: a recording's path, or an iterable of Events. `since` and
    `until` (simulated seconds) count only the readings taken in [since, until), to leave
    out the boot phase, say."""
    window = _seconds_option("since", since) + _seconds_option("until", until)
    if since is not None and until is not None and since >= until:
        raise ValueError(f"since {since!r} must come before until {until!r}")
    d = _with_recording(source, lambda path: _lumetra(["stats", "--json", "--from", path, *window], lumetra))
    return Stats(d["run"], d["motes"], d["network"], d["deliveries"], d.get("schema"), d.get("provenance"))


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
