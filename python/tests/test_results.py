"""What a sweep's results say about themselves: the provenance of every point,
results of another simulator or other input files run again (with why),
and the CSVs of collect, their "#" lines, the per-mote table and the
summary over the seeds."""
import hashlib
import json
import math
import os
import shutil
import statistics
import unittest

from sweep_support import EXAMPLES, Folder, rows, table, varnel_sweep
from varnel import binaries, identity, summary

SEEDS = """
[parameters]
topology = "chain.nss"
link_loss = [0.0, 0.01]
seed = {count = 3}
time = 200
"""


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class ProvenanceTest(unittest.TestCase):
    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.cleanup)
        self.topology = os.path.join(self.folder.path, "chain.nss")
        shutil.copy(os.path.join(EXAMPLES, "even_chain.nss"), self.topology)
        self.sweep = self.folder.sweep("chain", "[parameters]\ntopology = \"chain.nss\"\nseed = [1, 2]\ntime = 30\n")
        self.results = os.path.join(self.folder.path, "r")

    def run_sweep(self, env=None):
        done = varnel_sweep("run", self.sweep, "--local", "--results", self.results, env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stderr

    def points(self):
        folder = os.path.join(self.results, "points")
        found = {}
        for name in os.listdir(folder):
            with open(os.path.join(folder, name)) as f:
                record = json.load(f)
            found[record["point"]] = record
        return [found[i] for i in sorted(found)]

    def test_every_point_records_what_it_was_made_with(self):
        self.run_sweep()
        binary = binaries.find("varnel")
        for seed, point in zip((1, 2), self.points()):
            made = point["provenance"]
            self.assertEqual(point["schema"], 1)
            self.assertEqual(made["seed"], seed)
            self.assertEqual(made["simulator_build"], sha256(binary)[:16])
            self.assertEqual((made["topology"], made["topology_sha256"]), (self.topology, sha256(self.topology)))
            self.assertEqual(made["window_s"], [0.0, 30.0])
            self.assertEqual(made["command_line"][0], binary)
            self.assertIn(f"-seed={seed}", made["command_line"])
            self.assertIn("simulator_version", made)
        # The same in every row of results.csv, and the "#" lines name what is common.
        comments, table_rows = table(os.path.join(self.results, "results.csv"))
        self.assertEqual([(r["run_seed"], r["run_topology_sha256"], r["run_window_end_s"]) for r in table_rows],
                         [("1", sha256(self.topology), "30.0"), ("2", sha256(self.topology), "30.0")])
        self.assertEqual(comments[:2], ["results.csv: one row per point", "schema: 1"])
        self.assertIn(f"topology: {self.topology} (sha256 {sha256(self.topology)}) (points 0-1)", comments)
        self.assertIn("window_s: 0 to 30 (points 0-1)", comments)
        self.assertTrue(any(c.startswith("simulator: varnel ") and f"build {sha256(binary)[:16]} (points 0-1)" in c
                            for c in comments), comments)

    def test_results_of_another_topology_or_simulator_run_again_and_say_why(self):
        self.assertNotIn("run again", self.run_sweep())
        self.assertIn("2 of 2 points already done, 0 to run", self.run_sweep())
        before = sha256(self.topology)

        # The topology file's contents change: both points are stale, and run again.
        with open(self.topology, "a") as f:
            f.write("0:1:0.5\n")
        after = sha256(self.topology)
        listing = varnel_sweep("list", self.sweep, "--results", self.results).stdout.splitlines()
        self.assertEqual([line.split()[1] for line in listing], ["stale", "stale"])
        collected = varnel_sweep("collect", self.sweep, "--results", self.results)
        self.assertEqual(collected.returncode, 1)
        self.assertIn("2 points: 0 done, 0 failed, 2 stale (run them again), 0 not run", collected.stdout)
        self.assertEqual([r["status"] for r in rows(self.results)], ["stale", "stale"])
        message = self.run_sweep()
        self.assertIn(f"2 points (0-1) run again: topology file {self.topology} changed "
                      f"(sha256 {before[:12]} -> {after[:12]})", message)
        self.assertEqual([p["provenance"]["topology_sha256"] for p in self.points()], [after, after])
        self.assertEqual([r["status"] for r in rows(self.results)], ["ok", "ok"])

        # Another build of the simulator (here: the same program with one byte more).
        rebuilt = os.path.join(self.folder.path, "varnel")
        shutil.copy(binaries.find("varnel"), rebuilt)
        with open(rebuilt, "ab") as f:
            f.write(b"\0")
        env = dict(os.environ, VARNEL_BINARY=rebuilt)
        old, new = sha256(binaries.find("varnel"))[:16], sha256(rebuilt)[:16]
        self.assertIn(f"2 points (0-1) run again: the simulator changed (build {old} -> {new})",
                      self.run_sweep(env))
        self.assertEqual([p["provenance"]["simulator_build"] for p in self.points()], [new, new])

        # A result from before provenance was recorded runs again too.
        first = self.points()[0]
        del first["provenance"]
        with open(os.path.join(self.results, "points", f"point-{first['id']}.json"), "w") as f:
            json.dump(first, f)
        self.assertIn("point 0 run again: it records no simulator and input files", self.run_sweep(env))

    def test_version_comes_from_the_simulator_or_is_none(self):
        fake = os.path.join(self.folder.path, "fake-varnel")
        cases = [
            ('echo "varnel 0.22.0 (build 0123456789abcdef)"', "0.22.0"),
            ('echo "usage: varnel [options] num_nodes" >&2; exit 255', None),
            ('echo "varnel, some version"', None),
        ]
        for script, version in cases:
            with open(fake, "w") as f:
                f.write(f"#!/bin/sh\n{script}\n")
            os.chmod(fake, 0o755)
            found = identity.simulator(fake)
            self.assertEqual(found, {"version": version, "build": sha256(fake)[:16]}, script)


class SummaryTest(unittest.TestCase):
    def test_student_t_quantiles(self):
        cases = [(1, 12.7062047), (2, 4.3026527), (9, 2.2621572), (30, 2.0422725), (120, 1.9799304),
                 # between the table's rows, and beyond it
                 (35, 2.0301079), (45, 2.0141034), (70, 1.9944371), (200, 1.9718962), (10**6, 1.959966)]
        for df, t in cases:
            self.assertAlmostEqual(summary.t975(df), t, delta=5e-4, msg=df)
        self.assertRaises(ValueError, summary.t975, 0)

    def test_mean_deviation_and_interval(self):
        n, mean, sd, low, high = summary.describe([1, 2, None, 3, 4])
        self.assertEqual((n, mean), (4, 2.5))
        self.assertAlmostEqual(sd, statistics.stdev([1, 2, 3, 4]))
        half = 3.1824463 * sd / 2
        self.assertAlmostEqual(low, 2.5 - half)
        self.assertAlmostEqual(high, 2.5 + half)
        self.assertEqual(summary.describe([0.25]), (1, 0.25, None, None, None), "one seed: no deviation")
        self.assertEqual(summary.describe([None]), (0, None, None, None, None))

    def test_collect_summarises_over_the_seeds(self):
        folder = Folder()
        self.addCleanup(folder.cleanup)
        shutil.copy(os.path.join(EXAMPLES, "even_chain.nss"), os.path.join(folder.path, "chain.nss"))
        sweep = folder.sweep("seeds", SEEDS)
        results = os.path.join(folder.path, "r")
        done = varnel_sweep("run", sweep, "--local", "--results", results)
        self.assertEqual(done.returncode, 0, done.stderr)
        points = rows(results)
        comments, summed = table(os.path.join(results, "summary.csv"))
        self.assertIn("schema: 1", comments)
        self.assertEqual(list(summed[0])[:3], ["topology", "link_loss", "time"], "every parameter but the seed")
        self.assertEqual({(r["link_loss"], r["n"], r["seeds"]) for r in summed if r["figure"] == "generated"},
                         {("0.0", "3", "1-3"), ("0.01", "3", "1-3")})
        for row in (r for r in summed if r["figure"] in ("generated", "delivered", "latency_mean_s")):
            values = [float(p[row["figure"]]) for p in points if p["link_loss"] == row["link_loss"]]
            self.assertEqual(len(values), 3)
            self.assertGreater(statistics.stdev(values), 0, "the seeds differ")
            half = 4.3026527 * statistics.stdev(values) / math.sqrt(3)
            for key, value in [("mean", statistics.mean(values)), ("sd", statistics.stdev(values)),
                               ("ci95_low", statistics.mean(values) - half),
                               ("ci95_high", statistics.mean(values) + half)]:
                self.assertAlmostEqual(float(row[key]), value, places=6, msg=(row, key))

        # The same from Python, with None where the CSV is empty.
        import varnel.sweep
        from_python = varnel.sweep.summary(sweep, results)
        self.assertEqual(len(from_python), len(summed))
        self.assertEqual(from_python[0]["mean"], float(summed[0]["mean"]))

        # One seed per combination: the deviation and the interval are empty, not 0.
        single = folder.sweep("single", SEEDS.replace("seed = {count = 3}", "seed = 2"))
        results = os.path.join(folder.path, "s")
        self.assertEqual(varnel_sweep("run", single, "--local", "--results", results).returncode, 0)
        one = [r for r in rows(results, "summary.csv") if r["figure"] == "generated"]
        self.assertEqual([(r["n"], r["sd"], r["ci95_low"], r["ci95_high"], r["seeds"]) for r in one],
                         [("1", "", "", "", "2")] * 2)
        self.assertTrue(all(r["sd"] is None and r["ci95_low"] is None for r in varnel.sweep.summary(single, results)))

    def test_the_per_mote_table_holds_every_mote_of_every_point(self):
        folder = Folder()
        self.addCleanup(folder.cleanup)
        sweep = folder.sweep("motes", "[sweep]\ncollect = [\"stats\", \"energy\"]\n[parameters]\n"
                             "topology = [\"{examples}/even_chain.nss\", \"{examples}/grid3x3.nss\"]\ntime = 30\n")
        results = os.path.join(folder.path, "r")
        self.assertEqual(varnel_sweep("run", sweep, "--local", "--results", results).returncode, 0)
        comments, motes = table(os.path.join(results, "results-motes.csv"))
        self.assertEqual(comments[0], "results-motes.csv: one row per point and mote")
        self.assertEqual([(r["point"], r["mote"]) for r in motes],
                         [("0", str(m)) for m in range(5)] + [("1", str(m)) for m in range(9)])
        with open(os.path.join(results, "results.jsonl")) as f:
            records = [json.loads(line) for line in f]
        for row in motes:
            record = records[int(row["point"])]
            stats = record["stats"]["motes"][int(row["mote"])]
            energy = record["energy"]["motes"][int(row["mote"])]
            self.assertEqual(int(row["generated"]), stats["generated"])
            self.assertAlmostEqual(float(row["energy_total_J"]), energy["total_J"])

    def test_a_hash_in_a_text_cell_is_quoted(self):
        folder = Folder()
        self.addCleanup(folder.cleanup)
        os.mkdir(os.path.join(folder.path, "run #2"))
        shutil.copy(os.path.join(EXAMPLES, "even_chain.nss"), os.path.join(folder.path, "run #2", "chain.nss"))
        sweep = folder.sweep("hash", "[parameters]\ntopology = \"run #2/chain.nss\"\ntime = 20\n")
        results = os.path.join(folder.path, "r")
        self.assertEqual(varnel_sweep("run", sweep, "--local", "--results", results).returncode, 0)
        with open(os.path.join(results, "results.csv")) as f:
            body = [line for line in f if not line.startswith("#")]
        self.assertIn(',"run #2/chain.nss",', body[1])
        self.assertEqual(rows(results)[0]["topology"], "run #2/chain.nss")


if __name__ == "__main__":
    unittest.main()
