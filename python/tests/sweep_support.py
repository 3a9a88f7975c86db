"""What the sweep tests share: sweep files in a temporary folder and the
varnel-sweep command run as a user runs it."""
import csv
import os
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(REPO, "examples")


class Folder:
    """A temporary folder with sweep files in it."""

    def __init__(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="varnel-sweep-test-")
        self.path = self._tmp.name

    def cleanup(self):
        self._tmp.cleanup()

    def sweep(self, name, text):
        """Writes NAME.toml; "{examples}" in `text` is the examples folder, relative to it."""
        path = os.path.join(self.path, f"{name}.toml")
        with open(path, "w") as f:
            f.write(text.replace("{examples}", os.path.relpath(EXAMPLES, self.path)))
        return path


def varnel_sweep(*args, env=None, **options):
    """Runs `python -m varnel.sweep ARGS`; the finished process (text output)."""
    return subprocess.run([sys.executable, "-m", "varnel.sweep", *args], capture_output=True, text=True,
                          env=env, timeout=600, **options)


def rows(results, name="results.csv"):
    """The rows of a CSV of RESULTS as dicts, after its "#" lines."""
    return table(os.path.join(results, name))[1]


def table(path):
    """(the "#" lines without "# ", the rows as dicts) of a CSV that opens with "#" lines."""
    with open(path, newline="") as f:
        lines = f.read().splitlines(keepends=True)
    comments = [line[2:].rstrip("\n") for line in lines if line.startswith("# ")]
    body = lines[len(comments):]
    if any(line.startswith("#") for line in body):
        raise AssertionError(f"{path}: a \"#\" line after the table's header")
    return comments, list(csv.DictReader(body))


def measured(row):
    """A CSV row without what depends on the machine rather than on the run."""
    return {k: v for k, v in row.items() if k != "wall_s"}
