"""The results folder of a sweep.

    points/point-<id>.json   one file per point that ran (see varnel.point)
    logs/point-<id>.log      what the point's runner printed (local runs)
    slurm/                   the batch script and the tasks' output (Slurm runs)
    results.jsonl            collect: one line per point that ran, in grid order
    results.csv              collect: one row per point that ran

A point's file is written whole under a temporary name and then renamed, so
a file that is there is complete, also on a shared folder of a cluster.
"""
import csv
import json
import os
import sys

from .metrics import STATS_FIELDS

STATS_COLUMNS = STATS_FIELDS[1:]
ENERGY_COLUMNS = ("total_J", "total_J_per_h", "radio_rx_J", "radio_tx_J", "cpu_J")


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

    def status(self, point):
        """"ok", "failed" or "missing"."""
        record = self.load(point)
        return "missing" if record is None else record.get("status", "failed")

    def done(self, point):
        return self.status(point) == "ok"

    def write(self, record):
        os.makedirs(self.points, exist_ok=True)
        path = os.path.join(self.points, f"point-{record['id']}.json")
        tmp = os.path.join(self.folder, f".point-{record['id']}.{os.getpid()}.tmp")
        with open(tmp, "w") as f:
            json.dump(record, f, sort_keys=True)
            f.write("\n")
        os.replace(tmp, path)

    def collect(self, sweep):
        """Writes results.jsonl and results.csv; the records, in grid order."""
        records = [r for r in map(self.load, sweep.points) if r is not None]
        os.makedirs(self.folder, exist_ok=True)
        with open(os.path.join(self.folder, "results.jsonl"), "w") as f:
            for r in records:
                f.write(json.dumps(r, sort_keys=True) + "\n")
        energy = "energy" in sweep.collect
        header = ["point", "id", "status", *sweep.parameters, "events", "wall_s", *STATS_COLUMNS,
                  *(f"energy_{c}" for c in ENERGY_COLUMNS if energy), "error"]
        with open(os.path.join(self.folder, "results.csv"), "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(header)
            for r in records:
                network = r.get("stats", {}).get("network", {})
                totals = r.get("energy", {}).get("network", {})
                w.writerow([r["point"], r["id"], r["status"], *(r["parameters"].get(k, "") for k in sweep.parameters),
                            r.get("events", ""), r.get("wall_s", ""),
                            *(_cell(network.get(c)) for c in STATS_COLUMNS),
                            *(_cell(totals.get(c)) for c in ENERGY_COLUMNS if energy), r.get("error", "")])
        return records

    def report(self, sweep, stream=sys.stdout):
        """collect(), then a line on what is there; the exit status (1 while points are missing or failed)."""
        records = self.collect(sweep)
        ok = sum(r["status"] == "ok" for r in records)
        failed = len(records) - ok
        missing = len(sweep.points) - len(records)
        print(f"{len(sweep.points)} points: {ok} done, {failed} failed, {missing} not run; "
              f"{os.path.join(self.folder, 'results.csv')}", file=stream)
        return 0 if ok == len(sweep.points) else 1


def _cell(value):
    return "" if value is None else value
