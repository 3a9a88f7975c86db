"""Sweeps: every combination of a few parameters' values, each one simulator run.

    varnel-sweep run SWEEP.toml --local [--jobs N]      # on this machine's cores
    varnel-sweep run SWEEP.toml --parallel [--sshlogin L ...]   # with GNU parallel
    varnel-sweep run SWEEP.toml --slurm [--wait]        # as a Slurm job array
    varnel-sweep collect SWEEP.toml                     # merge the results
    varnel-sweep list SWEEP.toml                        # the points and which are done

A sweep file (TOML, UTF-8) has a [sweep] table (name, collect), a
[parameters] table whose every entry is one value or a list of values to
sweep (seeds also a range, {from = 1, to = 10}, or a count, {count = 10}),
and an optional [slurm] table. The points are counted before any is made: a
file of more than MAX_POINTS is refused unless --force. A point is one
combination; its result is one JSON file in the results folder, so a sweep
that was stopped goes on where it stopped, and points run anywhere (other
cores, other machines, a cluster's nodes) land in the same place. A result stands for the simulator and the
input files it was made with: one of another build or another topology is
stale and runs again. `collect` writes results.jsonl (one line per point),
results.csv (one row per point), results-motes.csv (per point and mote) and
summary.csv (over the seeds); see varnel.sweep.results.

The package in layers, each module importing only those below it:

    cli            the command line; the one module that knows every runner
    local, slurm, gnu_parallel, point
                   the runners, and the run of one point that each of them starts
    launch         what the runners share: the points to run, the point command
    results        the results folder: the points' files, the CSVs, the summary
    provenance     what a result must have been made with to stand
    model          the sweep file: parsing, checking, points, their settings

This module gathers the names a user of sweeps needs.
"""
from ..errors import SweepError
from .cli import main
from .launch import check_collect, child_environment, point_command, todo
from .model import (COLLECT, DEFAULT_SEED, DEFAULT_TIME, MAX_POINTS, PARAMETERS, SLURM_KEYS, Point, Settings,
                    Sweep, links, load, parse_floods, ranges, settings, topology_file, topology_motes)
from .provenance import expectations, inputs, stale
from .results import Results, summary

__all__ = ["main", "load", "Sweep", "Point", "Settings", "settings", "parse_floods", "links", "topology_motes",
           "topology_file", "ranges", "inputs", "stale", "expectations", "todo", "check_collect",
           "child_environment", "point_command", "summary", "Results", "SweepError", "PARAMETERS", "COLLECT",
           "SLURM_KEYS", "DEFAULT_TIME", "DEFAULT_SEED", "MAX_POINTS"]
