"""The figures of lumetra stats from Python: the window, the provenance and the CSV head."""
import os
import subprocess
import tempfile
import unittest

import varnel
from varnel import binaries, metrics

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "examples")


class StatsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="varnel-metrics-")
        with varnel.Simulation(5, topology=os.path.join(EXAMPLES, "even_chain.nss"), seed=1, time=300,
                               extra_args=["-b=0"], workdir=cls.dir.name) as sim:
            sim.run()
            cls.whole = sim.stats()
            cls.late = sim.stats(since=150)
            cls.recording = sim.recording

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_the_window_leaves_out_the_readings_taken_before_since(self):
        self.assertEqual(self.late.provenance["since_s"], 150.0)
        self.assertIsNone(self.whole.provenance["since_s"])
        self.assertLess(self.late.network["generated"], self.whole.network["generated"])
        self.assertTrue(all(d[0] >= 150 for d in self.late.deliveries))
        early = varnel.stats(self.recording, until=150)
        self.assertEqual(early.network["generated"] + self.late.network["generated"],
                         self.whole.network["generated"], "the two windows split the readings")
        self.assertEqual(self.whole.schema, {"name": "lumetra-stats", "version": 2})

    def test_node_zero_is_marked_as_the_base(self):
        self.assertEqual([m["role"] for m in self.whole.motes], ["base", "mote", "mote", "mote", "mote"])
        self.assertEqual(self.whole.network["role"], "network")

    def test_write_csv_opens_with_the_head_lumetra_writes(self):
        path = os.path.join(self.dir.name, "stats.csv")
        self.late.write_csv(path)
        with open(path) as f:
            written = f.read()
        printed = subprocess.run([binaries.find("lumetra"), "stats", "--csv", "--from", self.recording,
                                  "--since", "150"], capture_output=True, text=True, check=True).stdout
        # The comment lines and the header row.
        head = len(metrics.PROVENANCE_KEYS) + 2
        self.assertEqual(written.splitlines()[:head], printed.splitlines()[:head])
        self.assertEqual(written.splitlines()[head - 1], ",".join(metrics.STATS_FIELDS))

    def test_bad_windows_are_refused(self):
        for since, until in [(-1, None), ("10", None), (None, float("nan")), (100, 50), (7, 7), (True, None)]:
            with self.subTest(since=since, until=until), self.assertRaises(ValueError):
                varnel.stats(self.recording, since=since, until=until)


if __name__ == "__main__":
    unittest.main()
