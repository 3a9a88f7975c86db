"""The sweep file: its parsing and checking, its points and their ids, and
the settings each point's simulator is started with. The bottom of the
sweep package: it reads files and knows nothing of results, simulators or
runners.

A sweep file (TOML, UTF-8) has a [sweep] table (name, collect), a
[parameters] table whose every entry is one value or a list of values to
sweep (seeds also a range, {from = 1, to = 10}, or a count, {count = 10}),
and an optional [slurm] table. The points are counted before any is made: a
file of more than MAX_POINTS is refused unless --force. A point is one
combination; its id is a digest of its values, the same in any order of the
grid. A file is refused, with one line naming it and what is wrong, unless
every one of its points can be run.

The axis "images" names the node images to run (each the simulator
varnel-NAME beside varnel; "quorl", the default, is varnel itself): like
every other parameter it is part of a point's values and id.
"""
import hashlib
import itertools
import json
import math
import os
import re
import tomllib
from dataclasses import dataclass

from ..binaries import DEFAULT_IMAGE, is_image_name
from ..errors import SweepError
from ..simulation import SAMPLE_INTERVAL_RANGE

# name: (type check, what the value must be)
PARAMETERS = {
    "topology": (lambda v: isinstance(v, str), "a connectivity file (\"\" for none)"),
    "motes": (lambda v: _whole(v) and 1 <= v <= 1000, "a whole number from 1 to 1000"),
    "radio": (lambda v: v in ("simple", "lossy"), "\"simple\" or \"lossy\""),
    "adc": (lambda v: v in ("generic", "random"), "\"generic\" or \"random\""),
    "seed": (lambda v: _whole(v) and -2**31 <= v < 2**31, "a whole number (a C int)"),
    "time": (lambda v: _whole(v) and 1 <= v <= 2147483647, "whole simulated seconds, 1 or more"),
    "boot": (lambda v: _whole(v) and 0 <= v <= 2147483647, "whole seconds, 0 or more"),
    "link_loss": (lambda v: isinstance(v, (int, float)) and not isinstance(v, bool) and 0 <= v <= 1,
                  "a loss probability from 0 to 1"),
    "floods": (lambda v: isinstance(v, str), "flooded commands such as \"sleep@150, wakeup@300\""),
    "images": (is_image_name, f"a node image's name (the simulator varnel-NAME; \"{DEFAULT_IMAGE}\": varnel)"),
    "sample_interval": (lambda v: _whole(v) and SAMPLE_INTERVAL_RANGE[0] <= v <= SAMPLE_INTERVAL_RANGE[1],
                        "whole timer ticks (1024 a second) from 3 to 2147483392 (the others stop "
                        "the sampling)"),
}
COLLECT = ("stats", "energy")
SLURM_KEYS = {"partition": str, "time_limit": str, "options": list, "python": str}
DEFAULT_TIME = 300
DEFAULT_SEED = 1
# More points than this are refused without --force: a few lines of lists can
# make millions, and each one is a run.
MAX_POINTS = 10000
_SEED_RANGE = ("from", "to", "count")
_FLOOD = re.compile(r"^\s*([a-z]+)(?:\s+(\d+))?\s*@\s*(\d+(?:\.\d*)?)\s*$")
_FLOOD_ARGUMENT = {"setrate": True, "focus": True, "sleep": False, "wakeup": False, "unfocus": False}


def _whole(v):
    return isinstance(v, int) and not isinstance(v, bool)


@dataclass(frozen=True)
class Point:
    index: int  # place in the grid, 0 first
    values: dict  # parameter name -> value, as the sweep file writes it
    id: str  # a digest of the values: the same point in any order of the grid

    def label(self):
        return ", ".join(f"{k}={v}" for k, v in self.values.items())


@dataclass
class Sweep:
    path: str  # absolute path of the sweep file
    name: str
    collect: tuple
    parameters: dict  # name -> list of values, in the file's order
    slurm: dict
    points: list

    @property
    def folder(self):
        return os.path.dirname(self.path)

    def default_results(self):
        return os.path.splitext(self.path)[0] + "-results"

    def resolve(self, path):
        """A file named in the sweep, relative to the sweep file's folder."""
        return os.path.normpath(os.path.join(self.folder, path))


def parse_floods(text):
    """[(seconds, command, argument)] in time order, from "sleep@150, setrate 512@300"."""
    floods = []
    for item in filter(str.strip, text.split(",")):
        m = _FLOOD.match(item)
        if not m or m.group(1) not in _FLOOD_ARGUMENT:
            raise SweepError(f"flooded command {item.strip()!r} is not COMMAND[ ARGUMENT]@SECONDS "
                             f"with a command of {', '.join(_FLOOD_ARGUMENT)}")
        command, argument, at = m.group(1), m.group(2), float(m.group(3))
        if _FLOOD_ARGUMENT[command] != (argument is not None):
            need = "needs an argument" if _FLOOD_ARGUMENT[command] else "takes no argument"
            raise SweepError(f"flooded command {item.strip()!r}: {command} {need}")
        floods.append((at, command, int(argument or 0)))
    return sorted(floods)


def _fail(path, message):
    raise SweepError(f"{path}: {message}")


def _seeds(path, value):
    """The range of seeds of {from = A, to = B} or {from = A, count = N} (from: 1 by default)."""
    form = "{from = 1, to = 10} or {from = 1, count = 10}"
    unknown = [k for k in value if k not in _SEED_RANGE]
    if unknown:
        _fail(path, f"parameter 'seed': unknown key {unknown[0]!r} in a range of seeds ({form})")
    if ("to" in value) == ("count" in value):
        _fail(path, f"parameter 'seed': a range of seeds has one of 'to' and 'count' ({form})")
    start = value.get("from", 1)
    check, what = PARAMETERS["seed"]
    for key in value:
        if not check(value[key]):
            _fail(path, f"parameter 'seed': {key} = {value[key]!r} is not {what}")
    count = value["to"] - start + 1 if "to" in value else value["count"]
    if count < 1:
        _fail(path, f"parameter 'seed': the range {value} holds no seed")
    if not check(start + count - 1):
        _fail(path, f"parameter 'seed': the range {value} goes beyond {2**31 - 1}, the highest seed")
    return range(start, start + count)


def _read_toml(path):
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as e:
        raise SweepError(f"{path}: cannot read it: {e.strerror}") from None
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        line = raw.count(b"\n", 0, e.start) + 1
        _fail(path, f"not UTF-8: byte 0x{raw[e.start]:02x} at line {line}, byte offset {e.start}")
    try:
        return tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        raise SweepError(f"{path}: not TOML: {e}") from None


def load(path, force=False):
    """The Sweep of a sweep file; SweepError naming the file and what is wrong, also when it
    has more than MAX_POINTS points and not `force`."""
    path = os.path.abspath(path)
    data = _read_toml(path)
    for key in data:
        if key not in ("sweep", "parameters", "slurm"):
            _fail(path, f"unknown table [{key}] (known: sweep, parameters, slurm)")
    head = data.get("sweep", {})
    for key in head:
        if key not in ("name", "collect"):
            _fail(path, f"unknown key {key!r} in [sweep] (known: name, collect)")
    name = head.get("name", os.path.splitext(os.path.basename(path))[0])
    if not isinstance(name, str) or not re.fullmatch(r"[A-Za-z0-9_.-]+", name):
        _fail(path, f"[sweep] name {name!r} is not letters, digits, '_', '.' and '-'")
    collect = head.get("collect", ["stats"])
    if not isinstance(collect, list) or not collect or any(c not in COLLECT for c in collect):
        _fail(path, f"[sweep] collect {collect!r} is not a list of {', '.join(COLLECT)}")
    parameters = {}
    for key, value in data.get("parameters", {}).items():
        if key not in PARAMETERS:
            _fail(path, f"unknown parameter {key!r} (known: {', '.join(PARAMETERS)})")
        if key == "seed" and isinstance(value, dict):
            parameters[key] = _seeds(path, value)
            continue
        values = value if isinstance(value, list) else [value]
        if not values:
            _fail(path, f"parameter {key!r} has an empty list of values")
        check, what = PARAMETERS[key]
        for v in values:
            if not check(v):
                _fail(path, f"parameter {key!r}: {v!r} is not {what}")
            if key == "floods":
                try:
                    parse_floods(v)
                except SweepError as e:
                    _fail(path, f"parameter 'floods': {e}")
        parameters[key] = values
    slurm = data.get("slurm", {})
    for key, value in slurm.items():
        if key not in SLURM_KEYS or not isinstance(value, SLURM_KEYS[key]):
            _fail(path, f"[slurm] {key} = {value!r}: known are partition, time_limit, python (text) "
                  "and options (a list of sbatch options)")
    count = math.prod(map(len, parameters.values()))
    if count > MAX_POINTS and not force:
        factors = " x ".join(f"{len(v)} {k}" for k, v in parameters.items() if len(v) > 1)
        _fail(path, f"{count} points ({factors}), more than {MAX_POINTS}; add --force to take them all")
    sweep = Sweep(path, name, tuple(collect), parameters, slurm, [])
    for i, combination in enumerate(itertools.product(*parameters.values())):
        values = dict(zip(parameters, combination))
        digest = hashlib.sha256(json.dumps(values, sort_keys=True).encode()).hexdigest()[:12]
        sweep.points.append(Point(i, values, digest))
    topologies = {}
    for point in sweep.points:
        settings(sweep, point, topologies)  # every point must be runnable before any runs
    return sweep


def links(path):
    """The (sender, receiver) pairs of a connectivity file.

    Lines are "sender:receiver:loss"; like the simulator, reading stops at the
    first line that is not one.
    """
    pairs = []
    with open(path) as f:
        for line in f:
            parts = line.strip().split(":")
            if len(parts) != 3 or not parts[0].isdigit() or not parts[1].isdigit():
                break
            pairs.append((int(parts[0]), int(parts[1])))
    return pairs


def topology_motes(path):
    """The mote count a connectivity file implies: its highest mote number + 1."""
    return max((max(pair) for pair in links(path)), default=-1) + 1


@dataclass(frozen=True)
class Settings:
    """What the simulator of one point is started with."""
    motes: int
    topology: str  # absolute path, or None for the simple radio
    seed: int
    time: int
    extra_args: tuple
    link_loss: float  # None: the file's losses
    floods: list
    sample_interval: int  # timer ticks; None: the application's own
    image: str = None  # the node image (varnel-NAME); None: the shipped one, varnel


def settings(sweep, point, topologies=None):
    """The Settings of a point; SweepError when the point cannot be run. `topologies`
    keeps the mote count of each connectivity file across the calls of one load."""
    v = point.values
    where = f"{sweep.path}: point {point.index} ({point.label()})"
    topology = sweep.resolve(v["topology"]) if v.get("topology") else None
    topologies = {} if topologies is None else topologies
    if topology is not None and topology not in topologies:
        topologies[topology] = topology_motes(topology) if os.path.isfile(topology) else None
    if topology is not None and topologies[topology] is None:
        raise SweepError(f"{where}: topology file {topology} does not exist")
    radio = v.get("radio", "lossy" if topology else "simple")
    if radio == "lossy" and topology is None:
        raise SweepError(f"{where}: the lossy radio needs a topology")
    motes = v.get("motes") or (topologies[topology] if topology else None)
    if not motes:
        raise SweepError(f"{where}: no mote count (give motes, or a topology with links)")
    if "link_loss" in v and radio != "lossy":
        raise SweepError(f"{where}: link_loss needs the lossy radio")
    extra = []
    if "adc" in v:
        extra.append(f"-a={v['adc']}")
    if "boot" in v:
        extra.append(f"-b={v['boot']}")
    floods = parse_floods(v.get("floods", ""))
    for _, command, argument in floods:
        if command == "focus" and argument >= motes:
            raise SweepError(f"{where}: focus {argument}: there are only {motes} motes")
    return Settings(motes, topology if radio == "lossy" else None, v.get("seed", DEFAULT_SEED),
                    v.get("time", DEFAULT_TIME), tuple(extra), v.get("link_loss"), floods, v.get("sample_interval"),
                    None if v.get("images", DEFAULT_IMAGE) == DEFAULT_IMAGE else v["images"])


def topology_file(sweep, point):
    """The connectivity file a point reads (absolute), or None."""
    topology = point.values.get("topology")
    return sweep.resolve(topology) if topology else None


def ranges(indices):
    """Point numbers as "0-3,7,9-12"."""
    spans = []
    for i in sorted(indices):
        if spans and spans[-1][1] == i - 1:
            spans[-1][1] = i
        else:
            spans.append([i, i])
    return ",".join(str(a) if a == b else f"{a}-{b}" for a, b in spans)
