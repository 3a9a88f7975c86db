"""The experiments of examples/experiments run to their table and CSV."""
import csv
import os
import subprocess
import sys
import tempfile
import unittest

from sweep_support import EXAMPLES, varnel_sweep
from varnel import binaries

EXPERIMENTS = os.path.join(EXAMPLES, "experiments")


class ExamplesTest(unittest.TestCase):
    def run_script(self, name, *args):
        """(what the script printed, its CSV's rows); checks that each of its simulations ran
        from a worker process of its own, not from a thread of the script's process."""
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "out.csv")
            parents = os.path.join(tmp, "parents")
            # A simulator that notes its parent, the Python process that started it.
            noting = os.path.join(tmp, "varnel")
            with open(noting, "w") as f:
                f.write(f'#!/bin/sh\necho $PPID >> {parents}\nexec {binaries.find("varnel")} "$@"\n')
            os.chmod(noting, 0o755)
            script = subprocess.Popen([sys.executable, os.path.join(EXPERIMENTS, name), *args, "--out", out],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                      env=dict(os.environ, VARNEL_BINARY=noting))
            stdout, stderr = script.communicate(timeout=600)
            self.assertEqual(script.returncode, 0, stderr)
            with open(parents) as f:
                started_by = [int(line) for line in f]
            self.assertNotIn(script.pid, started_by, "a simulation ran in a thread of the script")
            self.assertGreater(len(set(started_by)), 1, "the runs went to several processes")
            with open(out, newline="") as f:
                return stdout, list(csv.DictReader(f))

    def test_delivery_against_loss(self):
        table, rows = self.run_script("delivery_vs_loss.py", "--time", "60", "--seeds", "1")
        self.assertEqual([float(r["loss"]) for r in rows], [0.0, 0.002, 0.005, 0.01, 0.015, 0.02])
        self.assertIn("6 runs of 60 simulated seconds", table)

    def test_sleep_effect(self):
        table, rows = self.run_script("sleep_effect.py", "--seeds", "1", "--sleep", "230", "--wake", "260",
                                      "--time", "290")
        taken = {(r["run"], r["window"]): float(r["taken_per_min"]) for r in rows}
        self.assertEqual(len(taken), 6)
        self.assertEqual(taken["no command", "asleep"], taken["no command", "settled"])
        self.assertLess(taken["sleep and wakeup", "asleep"], taken["sleep and wakeup", "settled"] / 2)
        self.assertIn("sleep and wakeup  asleep", table)

    def test_example_sweep_file(self):
        listing = varnel_sweep("list", os.path.join(EXPERIMENTS, "grid_loss.toml"))
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertEqual(len(listing.stdout.splitlines()), 18)
        self.assertFalse(os.path.exists(os.path.join(EXPERIMENTS, "grid_loss-results")), "list writes nothing")

    def test_protocols_sweep_file(self):
        # Two images on three topologies, three seeds each; the runs themselves take minutes.
        listing = varnel_sweep("list", os.path.join(EXPERIMENTS, "protocols.toml"))
        self.assertEqual(listing.returncode, 0, listing.stderr)
        lines = listing.stdout.splitlines()
        self.assertEqual(len(lines), 18)
        self.assertEqual(sum("images=minhop" in line for line in lines), 9)
        self.assertFalse(os.path.exists(os.path.join(EXPERIMENTS, "protocols-results")), "list writes nothing")


if __name__ == "__main__":
    unittest.main()
