"""varnel-sweep on this machine: the grid, its results, resuming, the
other ways of running it, and sweep files it refuses."""
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import time
import unittest

from fake_image import FakeImage
from sweep_support import Folder, measured, rows, table, varnel_sweep
from varnel import sweep as sweeps

GRID = """
[sweep]
name = "grid"

[parameters]
topology = ["{examples}/even_chain.nss", "{examples}/grid3x3.nss"]
seed = [1, 2]
time = 180
"""


class SettingsTest(unittest.TestCase):
    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.cleanup)

    def test_sample_interval_reaches_the_simulation(self):
        sweep = sweeps.load(self.folder.sweep("rate", "[parameters]\nmotes = 3\nsample_interval = [512, 4096]\n"))
        self.assertEqual([sweeps.settings(sweep, p).sample_interval for p in sweep.points], [512, 4096])
        plain = sweeps.load(self.folder.sweep("plain", "[parameters]\nmotes = 3\n"))
        self.assertIsNone(sweeps.settings(plain, plain.points[0]).sample_interval)


class SweepTest(unittest.TestCase):
    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.cleanup)

    def results(self, name):
        return os.path.join(self.folder.path, name)

    def test_grid_gives_one_row_per_point_and_the_same_row_for_the_same_seed(self):
        sweep = self.folder.sweep("grid", GRID)
        done = varnel_sweep("run", sweep, "--local", "--jobs", "2", "--results", self.results("a"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("4 points: 4 done, 0 failed, 0 not run", done.stderr)
        first = rows(self.results("a"))
        self.assertEqual([(os.path.basename(r["topology"]), r["seed"], r["status"]) for r in first],
                         [("even_chain.nss", "1", "ok"), ("even_chain.nss", "2", "ok"),
                          ("grid3x3.nss", "1", "ok"), ("grid3x3.nss", "2", "ok")])
        self.assertTrue(all(int(r["generated"]) > 0 and float(r["delivery_ratio"]) > 0 for r in first), first)
        self.assertNotEqual(measured(first[0]), measured(first[1]), "another seed, another run")
        with open(os.path.join(self.results("a"), "results.jsonl")) as f:
            lines = [json.loads(line) for line in f]
        self.assertEqual([line["point"] for line in lines], [0, 1, 2, 3])
        self.assertEqual(len(lines[2]["stats"]["motes"]), 9)

        # Again, in one go on four cores: every point gives the same row.
        again = varnel_sweep("run", sweep, "--local", "--jobs", "4", "--results", self.results("b"))
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual([measured(r) for r in rows(self.results("b"))], [measured(r) for r in first])
        if shutil.which("parallel"):
            by_parallel = varnel_sweep("run", sweep, "--parallel", "--jobs", "4", "--results", self.results("c"))
            self.assertEqual(by_parallel.returncode, 0, by_parallel.stderr)
            self.assertEqual([measured(r) for r in rows(self.results("c"))], [measured(r) for r in first])

    def test_an_interrupted_sweep_keeps_its_points_and_goes_on(self):
        sweep = self.folder.sweep("long", GRID.replace("time = 180", "time = 600"))
        results = self.results("r")
        points = os.path.join(results, "points")
        runner = subprocess.Popen([sys.executable, "-m", "varnel.sweep", "run", sweep, "--local", "--jobs", "1",
                                   "--results", results], stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 120
        while not (os.path.isdir(points) and os.listdir(points)) and time.monotonic() < deadline:
            time.sleep(0.05)
        runner.send_signal(signal.SIGINT)
        _, err = runner.communicate(timeout=60)
        self.assertEqual(runner.returncode, 130, err)
        self.assertIn("run the same command again to go on", err)
        kept = sorted(os.listdir(points))
        self.assertTrue(1 <= len(kept) < 4, kept)
        self.assertFalse(_processes_naming(results), "the point that was running has ended")

        resumed = varnel_sweep("run", sweep, "--local", "--jobs", "4", "--results", results)
        self.assertEqual(resumed.returncode, 0, resumed.stderr)
        self.assertIn(f"{len(kept)} of 4 points already done, {4 - len(kept)} to run", resumed.stderr)
        self.assertEqual([r["status"] for r in rows(results)], ["ok"] * 4)

        # A point that failed runs again.
        with open(os.path.join(points, kept[0])) as f:
            point = json.load(f)
        point["status"] = "failed"
        with open(os.path.join(points, kept[0]), "w") as f:
            json.dump(point, f)
        again = varnel_sweep("run", sweep, "--local", "--results", results)
        self.assertIn("3 of 4 points already done, 1 to run", again.stderr)
        self.assertEqual([r["status"] for r in rows(results)], ["ok"] * 4)

    def test_batch_script_runs_the_point_of_its_array_index(self):
        sweep = self.folder.sweep("grid", GRID + '\n[slurm]\npartition = "short"\noptions = ["--mem=200M"]\n')
        results = self.results("s")
        written = varnel_sweep("run", sweep, "--slurm", "--script-only", "--jobs", "2", "--results", results)
        self.assertEqual(written.returncode, 0, written.stderr)
        script = os.path.join(results, "slurm", "grid.sbatch")
        with open(script) as f:
            text = f.read()
        for line in ["#SBATCH --array=0-3%2", "#SBATCH --partition=short", "#SBATCH --mem=200M",
                     f"#SBATCH --output={results}/slurm/%A_%a.out", "#SBATCH --job-name=varnel-grid"]:
            self.assertIn(line + "\n", text)
        self.assertTrue(os.stat(script).st_mode & stat.S_IXUSR)
        # What a task does: with the array index of point 2, it runs point 2.
        task = subprocess.run(["bash", script], env=dict(os.environ, SLURM_ARRAY_TASK_ID="2"),
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(task.returncode, 0, task.stderr)
        listing = varnel_sweep("list", sweep, "--results", results).stdout.splitlines()
        self.assertEqual([line.split()[1] for line in listing], ["missing", "missing", "ok", "missing"])
        # The script of the next submission leaves the point that is done out.
        varnel_sweep("run", sweep, "--slurm", "--script-only", "--results", results)
        with open(script) as f:
            self.assertIn("#SBATCH --array=0-1,3\n", f.read())

    def test_energy_is_collected_or_skipped_with_a_message(self):
        sweep = self.folder.sweep("energy", GRID.replace('name = "grid"', 'name = "energy"\ncollect = ["stats", "energy"]')
                                  .replace("seed = [1, 2]", "seed = 1").replace("time = 180", "time = 60"))
        done = varnel_sweep("run", sweep, "--local", "--results", self.results("e"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(all(float(r["energy_total_J"]) > 0 for r in rows(self.results("e"))))

        # A lumetra without the energy subcommand: the statistics only, and a message.
        real = os.environ.get("LUMETRA_BINARY") or shutil.which("lumetra")
        fake = os.path.join(self.folder.path, "lumetra")
        with open(fake, "w") as f:
            f.write(f'#!/bin/sh\n[ "$1" = energy ] && {{ echo "unknown subcommand" >&2; exit 2; }}\nexec {real} "$@"\n')
        os.chmod(fake, 0o755)
        env = dict(os.environ, LUMETRA_BINARY=fake)
        skipped = varnel_sweep("run", sweep, "--local", "--results", self.results("f"), env=env)
        self.assertEqual(skipped.returncode, 0, skipped.stderr)
        self.assertIn("energy is not collected", skipped.stderr)
        self.assertEqual([(r["energy_total_J"], r["status"]) for r in rows(self.results("f"))], [("", "ok")] * 2)

    def test_sweep_files_it_refuses(self):
        cases = [
            ("[parameters]\nseeds = [1]\n", "unknown parameter 'seeds'"),
            ("[parameters]\nseed = [1, 2.5]\n", "parameter 'seed': 2.5 is not a whole number"),
            ("[parameters]\ntopology = \"nowhere.nss\"\n", "topology file"),
            ("[parameters]\nmotes = 3\nfloods = \"sleep 3@10\"\n", "sleep takes no argument"),
            ("[parameters]\nmotes = 3\nfloods = \"focus 3@10\"\n", "focus 3: there are only 3 motes"),
            ("[parameters]\nmotes = 3\nfloods = \"nap@10\"\n", "is not COMMAND[ ARGUMENT]@SECONDS"),
            ("[parameters]\nmotes = 3\nlink_loss = 0.1\n", "link_loss needs the lossy radio"),
            ("[parameters]\nradio = \"lossy\"\nmotes = 3\n", "the lossy radio needs a topology"),
            ("[parameters]\nmotes = 3\nsample_interval = [1024, 2]\n",
             "parameter 'sample_interval': 2 is not whole timer ticks (1024 a second) from 3 to 2147483392"),
            ("[parameters]\nmotes = 3\nsample_interval = 2147483393\n", "parameter 'sample_interval'"),
            ("[parameters]\nseed = {from = 5, to = 4}\n", "the range {'from': 5, 'to': 4} holds no seed"),
            ("[parameters]\nseed = {count = 0}\n", "holds no seed"),
            ("[parameters]\nseed = {to = 3, count = 3}\n", "a range of seeds has one of 'to' and 'count'"),
            ("[parameters]\nseed = {from = 1}\n", "a range of seeds has one of 'to' and 'count'"),
            ("[parameters]\nseed = {from = 1, step = 2, count = 3}\n", "unknown key 'step' in a range of seeds"),
            ("[parameters]\nseed = {from = 1.5, count = 3}\n", "from = 1.5 is not a whole number"),
            ("[parameters]\nseed = {from = 2147483647, count = 2}\n", "goes beyond 2147483647"),
            ("[parameters]\nmotes = {from = 1, to = 3}\n", "parameter 'motes': {'from': 1, 'to': 3} is not"),
            ("[sweep]\ncollect = [\"power\"]\n", "collect"),
            ("[parameters]\nmotes = 3\nimages = [\"quorl\", \"../blink\"]\n",
             "parameter 'images': '../blink' is not a node image's name (the simulator varnel-NAME"),
            ("[parameters]\nmotes = 3\nimages = [\"\"]\n", "parameter 'images': '' is not a node image's name"),
            ("[sweep\n", "not TOML"),
        ]
        for text, message in cases:
            path = self.folder.sweep("bad", text)
            done = varnel_sweep("list", path)
            self.assertEqual(done.returncode, 2, text)
            self.assertIn(f"varnel-sweep: {path}", done.stderr, text)
            self.assertIn(message, done.stderr, text)
            self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)

    def test_a_sweep_file_that_is_not_utf8_gets_one_line(self):
        path = os.path.join(self.folder.path, "latin1.toml")
        with open(path, "wb") as f:
            f.write("[parameters]\nmotes = 3\nfloods = \"sleep@10\"  # caf\u00e9\n".encode("latin-1"))
        done = varnel_sweep("list", path)
        self.assertEqual((done.returncode, done.stderr),
                         (2, f"varnel-sweep: {path}: not UTF-8: byte 0xe9 at line 3, byte offset 49\n"))

    def test_seeds_as_a_range_or_a_count(self):
        cases = [("{from = 3, to = 7}", [3, 4, 5, 6, 7]), ("{count = 3}", [1, 2, 3]),
                 ("{from = -1, count = 2}", [-1, 0]), ("[4, 9]", [4, 9]), ("8", [8])]
        for seeds, listed in cases:
            path = self.folder.sweep("seeds", f"[parameters]\nmotes = [2, 3]\nseed = {seeds}\n")
            done = varnel_sweep("list", path)
            self.assertEqual(done.returncode, 0, done.stderr)
            labels = [line.split(None, 2)[2] for line in done.stdout.splitlines()]
            self.assertEqual(labels, [f"motes={m}, seed={s}" for m in (2, 3) for s in listed], seeds)

    def test_more_points_than_the_limit_need_force(self):
        # 10 x 1001 points: more than 10000, from two short lines.
        path = self.folder.sweep("big", "[parameters]\nmotes = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]\n"
                                        "seed = {count = 1001}\n")
        for command in ("list", "collect", "run"):
            extra = ["--local"] if command == "run" else []
            done = varnel_sweep(command, path, *extra, "--results", self.results("big"))
            self.assertEqual(done.returncode, 2, command)
            self.assertEqual(done.stderr, f"varnel-sweep: {path}: 10010 points (10 motes x 1001 seed), more than "
                                          "10000; add --force to take them all\n", command)
        self.assertFalse(os.path.exists(self.results("big")), "nothing was written")
        forced = varnel_sweep("list", path, "--force", "--results", self.results("big"))
        self.assertEqual(forced.returncode, 0, forced.stderr)
        self.assertEqual(len(forced.stdout.splitlines()), 10010)


def _processes_naming(text):
    """The processes whose command line contains `text`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if text.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            continue
    return found


if __name__ == "__main__":
    unittest.main()


class ImagesTest(unittest.TestCase):
    """The images axis: each point runs its node image's simulator, and its results say which."""

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.cleanup)
        self.image = FakeImage()
        self.addCleanup(self.image.cleanup)
        self.results = os.path.join(self.folder.path, "r")

    def test_each_point_runs_its_image_and_the_results_name_it(self):
        sweep = self.folder.sweep("images", "[parameters]\nimages = [\"quorl\", \"fake\"]\nmotes = 3\n"
                                            "seed = [1, 2]\ntime = 20\n")
        listed = varnel_sweep("list", sweep, env=self.image.environment)
        self.assertEqual([line.split(None, 2)[2] for line in listed.stdout.splitlines()],
                         [f"images={i}, motes=3, seed={s}, time=20" for i in ("quorl", "fake") for s in (1, 2)])
        done = varnel_sweep("run", sweep, "--local", "--results", self.results, env=self.image.environment)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("4 points: 4 done, 0 failed, 0 not run", done.stderr)
        # The wrapper ran the two points of its image, no other (besides telling its version).
        runs = [line for line in self.image.started() if "-gui" in line]
        self.assertEqual(sorted(re.search(r"-seed=\d+", line).group(0) for line in runs), ["-seed=1", "-seed=2"])
        comments, table_rows = table(os.path.join(self.results, "results.csv"))
        self.assertEqual([(r["images"], r["run_image"], r["seed"], r["status"]) for r in table_rows],
                         [("quorl", "quorl", "1", "ok"), ("quorl", "quorl", "2", "ok"),
                          ("fake", "fake", "1", "ok"), ("fake", "fake", "2", "ok")])
        self.assertEqual(len({r["id"] for r in table_rows}), 4, "the image is part of a point's id")
        # A wrapper of the same simulator: the same run, made by another binary.
        self.assertEqual(measured(table_rows[0])["delivered"], measured(table_rows[2])["delivered"])
        self.assertNotEqual(table_rows[0]["run_simulator_build"], table_rows[2]["run_simulator_build"])
        self.assertTrue(table_rows[2]["run_command_line"].startswith(self.image.binary), table_rows[2])
        self.assertTrue(any(c.startswith("simulator: varnel-fake ") and c.endswith("(points 2-3)") for c in comments),
                        comments)
        with open(os.path.join(self.results, "results.jsonl")) as f:
            made = [json.loads(line)["provenance"] for line in f]
        self.assertEqual([m["image"] for m in made], ["quorl", "quorl", "fake", "fake"])
        summary_rows = rows(self.results, "summary.csv")
        self.assertEqual(sorted({r["images"] for r in summary_rows}), ["fake", "quorl"])
        # Done is done: a second run starts nothing.
        again = varnel_sweep("run", sweep, "--local", "--results", self.results, env=self.image.environment)
        self.assertIn("4 of 4 points already done, 0 to run", again.stderr)
        self.assertEqual(len([line for line in self.image.started() if "-gui" in line]), 2)

    def test_a_missing_image_is_named_before_any_point_runs(self):
        sweep = self.folder.sweep("missing", "[parameters]\nimages = [\"quorl\", \"nosuch\"]\nmotes = 3\n"
                                             "time = 20\n")
        done = varnel_sweep("run", sweep, "--local", "--results", self.results, env=self.image.environment)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("no simulator for node image 'nosuch': varnel-nosuch is not in", done.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.results, "points")), "no point ran")
