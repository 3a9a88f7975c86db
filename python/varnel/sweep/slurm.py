"""Runs a sweep on a Slurm cluster: one job array, one point per task.

The batch script is written to RESULTS/slurm/NAME.sbatch and submitted with
sbatch; a task runs the point whose number is its array index, and every
task writes its result to the results folder, which must therefore be on a
folder that all nodes share, like the sweep file, this package and the
binaries (their paths are written into the script). `varnel-sweep collect`
merges the results, or `run --slurm --wait` does when the array is done.
"""
import os
import shlex
import shutil
import subprocess
import sys

from ..errors import SweepError
from . import launch, model


def array_spec(indices):
    """Slurm's --array list of point numbers: "0-3,7,9-12"."""
    return model.ranges(indices)


def script(sweep, results, indices, jobs=None):
    """The text of the batch script that runs points `indices`, at most `jobs` at once."""
    env = launch.child_environment()
    python = sweep.slurm.get("python", sys.executable)
    throttle = f"%{jobs}" if jobs else ""
    lines = [
        "#!/bin/bash",
        f"# Sweep \"{sweep.name}\" of {sweep.path}:",
        f"# {len(indices)} of its {len(sweep.points)} points, one per task of this job array.",
        "#",
        "# Written by `varnel-sweep run --slurm`. Each task runs the point whose",
        "# number is its array index (`varnel-sweep list` shows them) and writes",
        f"# {results.points}/point-<id>.json; when the array is done,",
        f"#   varnel-sweep collect {sweep.path} --results {results.folder}",
        "# merges them into results.jsonl and results.csv. Every path below must be",
        "# the same on all nodes (a shared folder). To submit it again: sbatch THIS_FILE",
        f"#SBATCH --job-name=varnel-{sweep.name}",
        f"#SBATCH --array={array_spec(indices)}{throttle}",
        "#SBATCH --ntasks=1",
        "#SBATCH --cpus-per-task=1",
        f"#SBATCH --output={os.path.join(results.folder, 'slurm', '%A_%a.out')}",
    ]
    if "partition" in sweep.slurm:
        lines.append(f"#SBATCH --partition={sweep.slurm['partition']}")
    if "time_limit" in sweep.slurm:
        lines.append(f"#SBATCH --time={sweep.slurm['time_limit']}")
    lines += [f"#SBATCH {option}" for option in sweep.slurm.get("options", [])]
    run_point = shlex.join(launch.point_command(sweep, results.folder, 0, python)[:-1])
    lines += [
        "set -eu",
        *(f"export {name}={shlex.quote(env[name])}" for name in ("PYTHONPATH", "VARNEL_BINARY", "LUMETRA_BINARY")),
        f'exec {run_point} "$SLURM_ARRAY_TASK_ID"',
    ]
    return "\n".join(lines) + "\n"


def run(sweep, results, jobs, wait, submit, stream=sys.stderr):
    """Writes the script for the points not done yet and submits it; the exit status."""
    todo = [p.index for p in launch.todo(sweep, results, stream)]
    if not todo:
        print(f"all {len(sweep.points)} points are done", file=stream)
        return results.report(sweep, stream)
    folder = os.path.join(results.folder, "slurm")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, f"{sweep.name}.sbatch")
    with open(path, "w") as f:
        f.write(script(sweep, results, todo, jobs))
    os.chmod(path, 0o755)
    if not submit:
        print(f"wrote {path} ({len(todo)} points); submit it with: sbatch {path}", file=stream)
        return 0
    launch.check_collect(sweep, stream)
    sbatch = shutil.which("sbatch")
    if sbatch is None:
        raise SweepError("sbatch is not on PATH: run this on a machine of the cluster (Debian: slurm-client)")
    done = subprocess.run([sbatch, "--parsable", *(["--wait"] if wait else []), path],
                          capture_output=True, text=True)
    job = done.stdout.strip().split(";")[0]
    if not job:
        raise SweepError(f"sbatch refused {path}: {done.stderr.strip() or f'exit status {done.returncode}'}")
    print(f"submitted job array {job} ({len(todo)} points); its output goes to {folder}", file=stream)
    if not wait:
        print(f"when it is done: varnel-sweep collect {sweep.path} --results {results.folder}", file=stream)
        return 0
    return results.report(sweep, stream)
