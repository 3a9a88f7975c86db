"""Tests of varnel_plot.py: every figure is written, in either format, the
same input gives the same SVG, and bad input gets one clear line.

testdata/stats.json is a hand-written `lumetra stats --json` of 5 motes (a
mote that generated nothing, a delivery without latency, one held up for
minutes); testdata/energy.json is `lumetra energy --json` of a 30 s run of
examples/even_chain.nss.

    python3 -m unittest -v test_varnel_plot     (from tools/plot)

The script needs Debian's python3-matplotlib (scripts/setup installs it); it
runs itself with /usr/bin/python3 when started by a Python without it.
"""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "varnel_plot.py")
STATS = os.path.join(HERE, "testdata", "stats.json")
ENERGY = os.path.join(HERE, "testdata", "energy.json")
POSITIONS = os.path.normpath(os.path.join(HERE, "..", "..", "examples", "even_chain.pos"))
LINKS = os.path.normpath(os.path.join(HERE, "..", "..", "examples", "even_chain.nss"))
MAGIC = {"svg": b"<?xml", "png": b"\x89PNG\r\n\x1a\n"}


def plot(*args):
    return subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True)


class Figures(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def assertDrawn(self, result):
        if "matplotlib is missing" in result.stderr:
            self.fail(result.stderr.strip())  # it says that scripts/setup installs it
        self.assertEqual(result.returncode, 0, result.stderr)

    def assertFigure(self, path, fmt):
        self.assertTrue(os.path.isfile(path), f"{path} not written")
        with open(path, "rb") as f:
            data = f.read()
        self.assertTrue(data.startswith(MAGIC[fmt]), f"{path} is no {fmt}")
        self.assertGreater(len(data), 1000, path)

    def test_one_command_writes_all_four_figures_into_a_folder(self):
        for fmt in ("svg", "png"):
            with self.subTest(format=fmt):
                out = os.path.join(self.dir, fmt, "figures")  # made when missing
                result = plot("--stats", STATS, "--positions", POSITIONS, "--links", LINKS, "--energy", ENERGY,
                              "--out", out, "--format", fmt)
                self.assertDrawn(result)
                self.assertEqual(result.stderr, "")
                names = ["delivery_map", "latency", "energy", "deliveries"]
                self.assertEqual(sorted(os.listdir(out)), sorted(f"{n}.{fmt}" for n in names))
                for name in names:
                    self.assertFigure(os.path.join(out, f"{name}.{fmt}"), fmt)

    def test_only_writes_one_figure_in_the_format_of_its_extension(self):
        for figure, inputs in [("map", ["--stats", STATS, "--positions", POSITIONS]),
                               ("energy", ["--energy", ENERGY, "--per-hour"]),
                               ("latency", ["--stats", STATS])]:
            with self.subTest(figure=figure):
                path = os.path.join(self.dir, f"{figure}.PNG")
                self.assertDrawn(plot(*inputs, "--only", figure, "--out", path))
                self.assertFigure(path, "png")
                self.assertEqual(os.listdir(self.dir), [f"{figure}.PNG"])
                os.remove(path)

    def test_figures_lacking_an_input_are_left_out_and_named(self):
        result = plot("--stats", STATS, "--out", self.dir)
        self.assertDrawn(result)
        self.assertEqual(sorted(os.listdir(self.dir)), ["deliveries.svg", "latency.svg"])
        self.assertIn("map left out: it needs --stats and --positions", result.stderr)
        self.assertIn("energy left out: it needs --energy", result.stderr)

    def test_the_same_input_gives_the_same_svg(self):
        runs = []
        for name in ("a", "b"):
            path = os.path.join(self.dir, name + ".svg")
            self.assertDrawn(plot("--stats", STATS, "--positions", POSITIONS, "--only", "map", "--out", path))
            with open(path, "rb") as f:
                runs.append(f.read())
        self.assertEqual(runs[0], runs[1])

    def test_a_stats_csv_draws_the_map(self):
        csv = os.path.join(self.dir, "run.csv")
        with open(csv, "w") as f:
            f.write("# schema: lumetra-stats 2\n# seed: 1\n"
                    "mote,generated,delivered,delivery_ratio\n0,10,10,1.000000\n1,10,5,0.500000\n2,0,0,\n"
                    "all,20,15,0.750000\n")
        result = plot("--stats", csv, "--positions", POSITIONS, "--out", os.path.join(self.dir, "figs"))
        self.assertDrawn(result)
        self.assertEqual(os.listdir(os.path.join(self.dir, "figs")), ["delivery_map.svg"])
        self.assertIn("latency left out: it needs --stats from lumetra stats --json", result.stderr)

    def test_an_energy_csv_with_its_schema_and_provenance_lines_draws(self):
        path = os.path.join(self.dir, "energy.csv")
        with open(path, "w") as f:
            f.write("# schema: lumetra-energy 2\n# source: log run.out\n# seed: null\n"
                    "mote,seconds,cpu_J,radio_rx_J,total_J\n0,10,0.15,0.2,0.35\n1,10,0.15,0.1,0.25\n"
                    "all,10,0.3,0.3,0.6\n")
        out = os.path.join(self.dir, "energy.svg")
        self.assertDrawn(plot("--energy", path, "--only", "energy", "--out", out))
        self.assertFigure(out, "svg")
        # Line numbers count the head.
        with open(path, "w") as f:
            f.write("# schema: lumetra-energy 2\n# source: log run.out\n"
                    "mote,seconds,cpu_J,radio_rx_J,total_J\n0,10,0.15,0.2,0.35\n1,10,-1,0.1,0.25\n")
        bad = plot("--energy", path, "--only", "energy", "--out", out)
        self.assertNotEqual(bad.returncode, 0, bad.stderr)
        self.assertIn(f"{path} line 5: cpu_J -1", bad.stderr)


class BadInput(unittest.TestCase):
    def test_each_bad_input_gets_one_line_naming_it_and_writes_nothing(self):
        with tempfile.TemporaryDirectory() as d:
            def file(name, text):
                path = os.path.join(d, name)
                with open(path, "w") as f:
                    f.write(text)
                return path

            run = '"run": {"start_s": 0, "end_s": 10}'
            not_json = file("not.json", "{\"motes\": [\n")
            no_motes = file("nomotes.json", "{\"rows\": []}")
            ratio = file("ratio.json", '{%s, "motes": [{"mote": 0, "delivery_ratio": 1.5}], "deliveries": []}' % run)
            mote = file("mote.json", '{%s, "motes": [{"mote": 1000}], "deliveries": []}' % run)
            delivery = file("delivery.json", '{%s, "motes": [], "deliveries": [[1.0, 2]]}' % run)
            no_run = file("norun.json", '{"motes": [], "deliveries": []}')
            far = file("far.json", '{%s, "motes": [{"mote": 7, "delivery_ratio": 0.5}], "deliveries": []}' % run)
            bad_pos = file("bad.pos", "0,0\n1;1\n")
            energy = file("energy.json", '{"motes": [{"mote": 0, "cpu_J": -1}]}')
            out = os.path.join(d, "out")
            cases = [
                (["--stats", os.path.join(d, "missing.json")], "cannot read the output of lumetra stats --json"),
                (["--stats", not_json], f"{not_json}: not JSON (line 2 column 1"),
                (["--stats", no_motes], f'{no_motes}: no "motes" list; is it the output of lumetra stats --json?'),
                (["--stats", ratio], f"{ratio}: motes[0]: delivery_ratio 1.5 is not a number from 0 to 1"),
                (["--stats", mote], f'{mote}: motes[0]: expected an object with a "mote" number from 0 to 999'),
                (["--stats", delivery], f"{delivery}: deliveries[0]: expected [time_s, origin mote, latency_s or null]"),
                (["--stats", no_run], f'{no_run}: no "run" object'),
                (["--stats", far, "--positions", POSITIONS], f"mote 7 of {far} has no position in {POSITIONS}, which has 5"),
                (["--stats", STATS, "--positions", bad_pos], f"{bad_pos} line 2: expected x,y (two numbers), found '1;1'"),
                (["--energy", energy], f"{energy}: motes[0]: cpu_J -1 is not a number of joules"),
                (["--stats", STATS, "--only", "map", "--out", out + ".svg"], "the map figure needs --stats and --positions"),
                (["--stats", STATS, "--only", "latency", "--out", out + ".jpg"], "must end in .svg or .png"),
                (["--stats", STATS, "--bin", "0"], "--bin 0 is not a positive number of seconds"),
                ([], "nothing to draw: give --stats and/or --energy"),
            ]
            inputs = sorted(os.listdir(d))
            for argv, message in cases:
                with self.subTest(argv=argv):
                    if "--out" not in argv:
                        argv = argv + ["--out", out]
                    result = plot(*argv)
                    self.assertNotEqual(result.returncode, 0)
                    self.assertIn(message, result.stderr)
                    self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                    self.assertTrue(result.stderr.startswith("varnel_plot.py: "), result.stderr)
                    self.assertEqual(sorted(os.listdir(d)), inputs)


if __name__ == "__main__":
    unittest.main()
