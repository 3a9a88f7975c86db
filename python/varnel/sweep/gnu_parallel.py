"""Runs a sweep's points with GNU parallel (Debian's `parallel`), on this
machine or, with --sshlogin, on a few machines over ssh.

Every machine must see the sweep file, the results folder, this package and
the binaries at the same paths (a shared folder), and needs Python 3.11.
parallel keeps a job log in RESULTS/parallel.joblog.
"""
import os
import shutil
import subprocess
import sys

from ..errors import SweepError
from . import launch


def command(sweep, results, indices, jobs=None, sshlogins=()):
    """The parallel command line that runs points `indices`."""
    parallel = shutil.which("parallel")
    if parallel is None:
        raise SweepError("GNU parallel is not on PATH (Debian: apt-get install parallel)")
    env = launch.child_environment()
    # The environment travels on the command line, so that it reaches other machines too.
    assignments = [f"{name}={env[name]}" for name in ("PYTHONPATH", "VARNEL_BINARY", "LUMETRA_BINARY")]
    point = launch.point_command(sweep, results.folder, 0)[:-1]
    logins = [a for login in sshlogins for a in ("--sshlogin", login)]
    return [parallel, "--will-cite", "--quote", "--jobs", str(jobs) if jobs else "100%",
            "--joblog", os.path.join(results.folder, "parallel.joblog"), *logins,
            "env", *assignments, *point, "{}", ":::", *map(str, indices)]


def run(sweep, results, jobs, sshlogins, stream=sys.stderr):
    """Runs the points not done yet; the exit status."""
    todo = [p.index for p in launch.todo(sweep, results, stream)]
    if todo:
        launch.check_collect(sweep, stream)
        os.makedirs(results.folder, exist_ok=True)
        try:
            subprocess.run(command(sweep, results, todo, jobs, sshlogins), stdin=subprocess.DEVNULL)
        except KeyboardInterrupt:
            results.collect(sweep)
            print("interrupted: the points that finished are kept; run the same command again to go on",
                  file=stream)
            return 130
    return results.report(sweep, stream)
