"""The results folder of a sweep.

    points/point-<id>.json   one file per point that ran (see varnel.sweep.point)
    logs/point-<id>.log      what the point's runner printed (local runs)
    slurm/                   the batch script and the tasks' output (Slurm runs)
    results.jsonl            collect: one line per point that ran, in grid order
    results.csv              collect: one row per point that ran
    results-motes.csv        collect: one row per point and mote
    summary.csv              collect: per combination but the seed and figure, over the seeds

The CSVs open with "#" lines: the schema, the sweep file, and the
simulators, topology files and windows of the points (read them with
pandas' comment="#"); results.csv has each point's provenance in its run_*
columns.

A point's file is written whole under a temporary name and then renamed, so
a file that is there is complete, also on a shared folder of a cluster.
"""
import collections
import contextlib
import csv
import json
import os
import shlex
import sys

from .. import identity
from .. import summary as over_seeds
from ..metrics import STATS_FIELDS
from . import model, provenance

# The network's figures: every column but the mote and its role (the
# per-mote table keeps both).
STATS_COLUMNS = tuple(c for c in STATS_FIELDS[1:] if c != "role")
ENERGY_COLUMNS = ("total_J", "total_J_per_h", "radio_rx_J", "radio_tx_J", "cpu_J")
RESULTS_CSV, MOTES_CSV, SUMMARY_CSV = "results.csv", "results-motes.csv", "summary.csv"
# The version of the CSVs' layout, in their first lines.
SCHEMA = 1


class Results:
    """A results folder; its subfolders are made when something is written there."""

    def __init__(self, folder):
        self.folder = os.path.abspath(folder)
        self.points = os.path.join(self.folder, "points")
        self.logs = os.path.join(self.folder, "logs")

    def path(self, point):
        return os.path.join(self.points, f"point-{point.id}.json")

    def log(self, point):
        os.makedirs(self.logs, exist_ok=True)
        return os.path.join(self.logs, f"point-{point.id}.log")

    def load(self, point):
        """The point's result, or None when it has not run (or its file is not a result)."""
        try:
            with open(self.path(point)) as f:
                record = json.load(f)
        except (OSError, ValueError):
            return None
        return record if isinstance(record, dict) and record.get("id") == point.id else None

    def check(self, point, expected):
        """(status, reasons): "missing", "failed", "stale" (an ok result made with another
        simulator or other input files than `expected`, see provenance.inputs; the reasons
        say which) or "ok"."""
        record = self.load(point)
        if record is None:
            return "missing", []
        if record.get("status") != "ok":
            return "failed", []
        reasons = provenance.stale(record, expected)
        return ("stale", reasons) if reasons else ("ok", [])

    def write(self, record):
        os.makedirs(self.points, exist_ok=True)
        path = os.path.join(self.points, f"point-{record['id']}.json")
        tmp = os.path.join(self.folder, f".point-{record['id']}.{os.getpid()}.tmp")
        with open(tmp, "w") as f:
            json.dump(record, f, sort_keys=True)
            f.write("\n")
        os.replace(tmp, path)

    def collect(self, sweep):
        """Writes results.jsonl, results.csv, results-motes.csv and summary.csv; the records,
        in grid order, each with "current" set to its status here ("stale" for a result of
        another simulator or other input files)."""
        records = self.records(sweep)
        os.makedirs(self.folder, exist_ok=True)
        with open(os.path.join(self.folder, "results.jsonl"), "w") as f:
            for r in records:
                f.write(json.dumps({k: v for k, v in r.items() if k != "current"}, sort_keys=True) + "\n")
        energy = "energy" in sweep.collect
        comments = provenance_comments(sweep, records)
        header = ["point", "id", "status", *sweep.parameters, "events", "wall_s", *STATS_COLUMNS,
                  *(f"energy_{c}" for c in ENERGY_COLUMNS if energy), "error", *RUN_COLUMNS]
        with _csv(os.path.join(self.folder, RESULTS_CSV), "one row per point", comments) as w:
            w.writerow(header)
            for r in records:
                network = r.get("stats", {}).get("network", {})
                totals = r.get("energy", {}).get("network", {})
                w.writerow([r["point"], r["id"], r["current"], *(_parameter(r, k) for k in sweep.parameters),
                            _cell(r.get("events")), _cell(r.get("wall_s")),
                            *(_cell(network.get(c)) for c in STATS_COLUMNS),
                            *(_cell(totals.get(c)) for c in ENERGY_COLUMNS if energy), r.get("error", ""),
                            *_run_cells(r)])
        with _csv(os.path.join(self.folder, MOTES_CSV), "one row per point and mote", comments) as w:
            w.writerow(["point", "id", "status", *sweep.parameters, *STATS_FIELDS,
                        *(f"energy_{c}" for c in ENERGY_COLUMNS if energy)])
            for r in records:
                by_mote = {m.get("mote"): m for m in r.get("energy", {}).get("motes", [])}
                for row in r.get("stats", {}).get("motes", []):
                    spent = by_mote.get(row.get("mote"), {})
                    w.writerow([r["point"], r["id"], r["current"], *(_parameter(r, k) for k in sweep.parameters),
                                *(_cell(row.get(c)) for c in STATS_FIELDS),
                                *(_cell(spent.get(c)) for c in ENERGY_COLUMNS if energy)])
        rows = self.summary(sweep, records)
        others = [p for p in sweep.parameters if p != "seed"]
        with _csv(os.path.join(self.folder, SUMMARY_CSV), "per combination of the parameters but the seed and "
                  "per figure, over the seeds of the points that are ok; the 95 % interval of the mean from "
                  "Student's t with n - 1 degrees of freedom", comments) as w:
            w.writerow([*others, *over_seeds.COLUMNS])
            for row in rows:
                w.writerow([_cell(row[k]) for k in (*others, *over_seeds.COLUMNS)])
        return records

    def records(self, sweep):
        """The results of the points that ran, in grid order, each with "current": its
        status here (check())."""
        expected = provenance.expectations(sweep, required=False)
        records = []
        for point in sweep.points:
            record = self.load(point)
            if record is not None:
                record["current"] = self.check(point, expected(point))[0]
                records.append(record)
        return records

    def summary(self, sweep, records=None):
        """The rows of summary.csv as dicts (ready for a data frame): per combination of the
        parameters but the seed and per figure, the values of the combination, then "figure",
        "n", "mean", "sd", "ci95_low", "ci95_high" (None where there is no value) and "seeds".
        Only points that are ok and current count."""
        if records is None:
            records = self.records(sweep)
        figures = [*STATS_COLUMNS, *(f"energy_{c}" for c in ENERGY_COLUMNS if "energy" in sweep.collect)]
        runs = []
        for r in records:
            if r.get("current") != "ok":
                continue
            network = r.get("stats", {}).get("network", {})
            totals = r.get("energy", {}).get("network", {})
            values = {c: network.get(c) for c in STATS_COLUMNS}
            values.update((f"energy_{c}", totals.get(c)) for c in ENERGY_COLUMNS)
            runs.append({"parameters": r["parameters"], "seed": _seed(r),
                         "figures": {k: v for k, v in values.items() if isinstance(v, (int, float))}})
        return over_seeds.summarize(runs, list(sweep.parameters), figures)

    def report(self, sweep, stream=sys.stdout):
        """collect(), then a line on what is there; the exit status (1 while points are missing,
        failed or stale)."""
        records = self.collect(sweep)
        count = collections.Counter(r["current"] for r in records)
        missing = len(sweep.points) - len(records)
        stale = f", {count['stale']} stale (run them again)" if count["stale"] else ""
        print(f"{len(sweep.points)} points: {count['ok']} done, {count['failed']} failed{stale}, {missing} not run; "
              f"{os.path.join(self.folder, RESULTS_CSV)}", file=stream)
        return 0 if count["ok"] == len(sweep.points) else 1


def summary(path, results=None, force=False):
    """The rows of the summary of sweep file `path` over its seeds (see Results.summary), from
    the results folder `results` (by default the one beside the sweep file)."""
    sweep = model.load(path, force=force)
    return Results(results or sweep.default_results()).summary(sweep)


# The provenance of each row of results.csv, from the point's "provenance".
RUN_COLUMNS = ("run_seed", "run_image", "run_simulator_version", "run_simulator_build", "run_topology", "run_topology_sha256",
               "run_window_start_s", "run_window_end_s", "run_command_line")


def _run_cells(record):
    made = record.get("provenance") or {}
    window = made.get("window_s") or [None, None]
    command = made.get("command_line")
    return [_cell(made.get("seed")), _cell(made.get("image")), _cell(made.get("simulator_version")), _cell(made.get("simulator_build")),
            _cell(made.get("topology")), _cell(made.get("topology_sha256")), _cell(window[0]), _cell(window[1]),
            "" if command is None else shlex.join(command)]


def _seed(record):
    made = record.get("provenance") or {}
    return made.get("seed", record["parameters"].get("seed", model.DEFAULT_SEED))


def _parameter(record, name):
    return _cell(record["parameters"].get(name))


def provenance_comments(sweep, records):
    """The lines (without "# ") that open every CSV of a results folder: the schema, the
    sweep file, and each simulator, topology file and window the points were run with,
    with the points of each. Seeds and command lines are per point: results.csv's run_*
    columns and results.jsonl."""
    lines = [f"schema: {SCHEMA}", f"sweep: {sweep.path} (sha256 {identity.file_sha256(sweep.path)})"]
    groups = {}
    for r in records:
        made = r.get("provenance")
        if not made:
            groups.setdefault("provenance: none recorded (results of an older varnel-sweep)", []).append(r["point"])
            continue
        version = made.get("simulator_version") or "unknown version"
        window = made.get("window_s")
        topology = made.get("topology")
        binary = "varnel" if made.get("image", "quorl") == "quorl" else f"varnel-{made['image']}"
        for what in (f"simulator: {binary} {version}, build {made.get('simulator_build')}",
                     f"topology: {topology} (sha256 {made.get('topology_sha256')})" if topology else "topology: none",
                     f"window_s: {window[0]:g} to {window[1]:g}" if window else "window_s: unknown"):
            groups.setdefault(what, []).append(r["point"])
    lines += [f"{what} (points {model.ranges(points)})" for what, points in groups.items()]
    lines.append("seed and command line: per point, in results.csv (run_seed, run_command_line) and results.jsonl")
    return lines


@contextlib.contextmanager
def _csv(path, what, comments):
    """A csv.writer on `path` (written whole, then renamed), after "#" lines with the file's
    name and `what` it holds, then `comments`. Every text cell is quoted, so that a "#" in
    one is never read as the start of a comment."""
    tmp = f"{path}.{os.getpid()}.tmp"
    with open(tmp, "w", newline="") as f:
        f.write(f"# {os.path.basename(path)}: {what}\n")
        for line in comments:
            f.write(f"# {line}\n")
        yield csv.writer(f, quoting=csv.QUOTE_NONNUMERIC)
    os.replace(tmp, path)


def _cell(value):
    return "" if value is None else value
