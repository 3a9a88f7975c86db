"""Sweeps: every combination of a few parameters' values, each one simulator run.

The command line of varnel-sweep (and of `python -m varnel.sweep`): it reads
the sweep file, opens its results folder and hands the points to the runner
asked for. The top of the sweep package: the only module that knows every
runner.
"""
import argparse
import os
import sys

from ..errors import SweepError, VarnelError
from . import gnu_parallel, local, model, point as point_runner, provenance, slurm
from .results import Results


def _parser():
    p = argparse.ArgumentParser(prog="varnel-sweep", description=__doc__.split("\n\n")[0])
    sub = p.add_subparsers(dest="command", required=True)
    run = sub.add_parser("run", help="run the points not done yet")
    run.add_argument("sweep")
    run.add_argument("--results", help="results folder (default: SWEEP-results beside the sweep file)")
    how = run.add_mutually_exclusive_group(required=True)
    how.add_argument("--local", action="store_true", help="on this machine's cores")
    how.add_argument("--parallel", action="store_true", help="with GNU parallel")
    how.add_argument("--slurm", action="store_true", help="as a Slurm job array")
    run.add_argument("--jobs", type=int, help="points at once (default: every core; Slurm: no limit)")
    run.add_argument("--sshlogin", action="append", default=[],
                     help="--parallel: a machine to run points on (GNU parallel's --sshlogin); repeatable")
    run.add_argument("--wait", action="store_true", help="--slurm: wait for the job array, then collect")
    run.add_argument("--script-only", action="store_true", help="--slurm: write the batch script, do not submit")
    collect = sub.add_parser("collect", help="merge the points' results into results.jsonl and the CSVs")
    collect.add_argument("sweep")
    collect.add_argument("--results")
    listing = sub.add_parser("list", help="the points and whether each is done")
    listing.add_argument("sweep")
    listing.add_argument("--results")
    for command in (run, collect, listing):
        command.add_argument("--force", action="store_true",
                             help=f"take a sweep of more than {model.MAX_POINTS} points")
    point = sub.add_parser("point", help="run one point (what the runners call)")
    point.add_argument("sweep")
    point.add_argument("--results", required=True)
    point.add_argument("--index", type=int, required=True)
    return p


def main(argv=None):
    args = _parser().parse_args(argv)
    try:
        # A point's runner takes what its sweep's runner took.
        sweep = model.load(args.sweep, force=args.command == "point" or args.force)
        results = Results(args.results or sweep.default_results())
        if args.command == "point":
            if not 0 <= args.index < len(sweep.points):
                raise SweepError(f"{sweep.path} has points 0 to {len(sweep.points) - 1}, not {args.index}")
            return point_runner.run(sweep, sweep.points[args.index], results)
        if args.command == "list":
            expected = provenance.expectations(sweep, required=False)
            for p in sweep.points:
                status, reasons = results.check(p, expected(p))
                why = f"  ({'; '.join(reasons)})" if reasons else ""
                print(f"{p.index:5}  {status:8}  {p.label()}{why}")
            return 0
        if args.command == "collect":
            return results.report(sweep)
        if args.jobs is not None and args.jobs < 1:
            raise SweepError(f"--jobs must be 1 or more, not {args.jobs}")
        if args.local:
            return local.run(sweep, results, args.jobs or len(os.sched_getaffinity(0)))
        if args.parallel:
            return gnu_parallel.run(sweep, results, args.jobs, args.sshlogin)
        return slurm.run(sweep, results, args.jobs, wait=args.wait, submit=not args.script_only)
    except VarnelError as e:
        print(f"varnel-sweep: {e}", file=sys.stderr)
        return 2
