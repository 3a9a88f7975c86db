"""varnel-sweep run --slurm on a real one-node Slurm cluster (slurm_cluster);
skipped, with the reason, where one cannot be started."""
import glob
import os
import unittest

import slurm_cluster
from sweep_support import Folder, measured, rows, varnel_sweep

WHY_NOT = slurm_cluster.missing()
SWEEP = """
[sweep]
name = "cluster"

[parameters]
topology = ["{examples}/even_chain.nss", "{examples}/grid3x3.nss"]
seed = [1, 2]
time = 120
"""


@unittest.skipIf(WHY_NOT, WHY_NOT or "")
class SlurmTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cluster = slurm_cluster.Cluster()
        cls.addClassCleanup(cls.cluster.stop)
        cls.cluster.start()

    def test_job_array_runs_every_point_and_collect_merges_them(self):
        folder = Folder()
        self.addCleanup(folder.cleanup)
        sweep = folder.sweep("cluster", SWEEP)
        results = os.path.join(folder.path, "cluster")
        done = varnel_sweep("run", sweep, "--slurm", "--wait", "--results", results, env=self.cluster.env)
        self.assertEqual(done.returncode, 0, done.stderr + self.cluster.logs())
        self.assertRegex(done.stderr, r"submitted job array \d+ \(4 points\)")
        self.assertIn("4 points: 4 done, 0 failed, 0 not run", done.stderr)
        tasks = sorted(glob.glob(os.path.join(results, "slurm", "*_*.out")))
        self.assertEqual(len(tasks), 4, tasks)
        for task in tasks:
            with open(task) as f:
                self.assertRegex(f.read(), r"^point \d \(.*\): ok in ")
        # The same points on this machine give the same rows.
        local = varnel_sweep("run", sweep, "--local", "--results", os.path.join(folder.path, "local"))
        self.assertEqual(local.returncode, 0, local.stderr)
        self.assertEqual([measured(r) for r in rows(results)],
                         [measured(r) for r in rows(os.path.join(folder.path, "local"))])
        # Nothing is left to submit.
        again = varnel_sweep("run", sweep, "--slurm", "--results", results, env=self.cluster.env)
        self.assertIn("all 4 points are done", again.stderr)


if __name__ == "__main__":
    unittest.main()
