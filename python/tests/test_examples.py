"""The experiments of examples/experiments run to their table and CSV."""
import csv
import os
import subprocess
import sys
import tempfile
import unittest

from sweep_support import EXAMPLES, varnel_sweep

EXPERIMENTS = os.path.join(EXAMPLES, "experiments")


class ExamplesTest(unittest.TestCase):
    def run_script(self, name, *args):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "out.csv")
            done = subprocess.run([sys.executable, os.path.join(EXPERIMENTS, name), *args, "--out", out],
                                  capture_output=True, text=True, timeout=600)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(out, newline="") as f:
                return done.stdout, list(csv.DictReader(f))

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


if __name__ == "__main__":
    unittest.main()
