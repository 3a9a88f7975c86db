"""Tests of varnel_topo.py: the shipped examples come out byte for byte, the
loss law and the reception figures hold, bad input gets one clear line.

    python3 -m unittest -v test_varnel_topo     (from tools/topo)
"""
import contextlib
import io
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.normpath(os.path.join(HERE, "..", "..", "examples"))
sys.path.insert(0, HERE)
import varnel_topo  # noqa: E402


def run(argv):
    """main(argv) -> (exit status, stdout, stderr)."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            status = varnel_topo.main(argv)
        except SystemExit as e:
            status = e.code
    return status, out.getvalue(), err.getvalue()


def read(path):
    with open(path, "rb") as f:
        return f.read()


class TempDir(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def at(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text):
        with open(self.at(name), "w") as f:
            f.write(text)
        return self.at(name)


class ShippedExamples(TempDir):
    def assertSameFiles(self, written, shipped):
        for name in shipped:
            with self.subTest(file=name):
                self.assertEqual(read(os.path.join(written, name)), read(os.path.join(EXAMPLES, name)))

    def test_command_line_writes_the_grid_and_the_field_byte_for_byte(self):
        cases = [
            (["grid", "--cols", "5", "--rows", "5"], "grid5x5"),
            (["field", "--motes", "100", "--size", "10", "--seed", "7", "--reach", "2.2"], "field100"),
        ]
        for argv, name in cases:
            status, out, err = run(argv + ["--out", self.at(name)])
            self.assertEqual((status, err), (0, ""), argv)
            self.assertIn("data packets received", out)
            self.assertSameFiles(self.dir, [name + ".nss", name + ".pos"])

    def test_generate_py_writes_every_shipped_example_file(self):
        result = subprocess.run([sys.executable, os.path.join(EXAMPLES, "generate.py"), self.dir],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        shipped = sorted(n for n in os.listdir(EXAMPLES) if n.endswith(".pos"))
        self.assertEqual(len(shipped), 6)
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if n.endswith(".pos")), shipped)
        self.assertSameFiles(self.dir, shipped + ["grid5x5.nss", "field100.nss", "field1000.nss"])


class Reception(unittest.TestCase):
    def test_formula_gives_the_calibrated_figures(self):
        # p: (formula column, bit model's measured PRR) of the calibration of
        # two motes, 3,306 data packets per p.
        calibration = {0.001: (0.9906, 0.9933), 0.005: (0.9281, 0.9304), 0.01: (0.8072, 0.8134),
                       0.02: (0.5138, 0.5321), 0.03: (0.2677, 0.2722)}
        for p, (formula, measured) in calibration.items():
            with self.subTest(p=p):
                self.assertAlmostEqual(varnel_topo.packet_reception(p), formula, delta=0.0005)
                self.assertAlmostEqual(varnel_topo.packet_reception(p), measured, delta=0.02)
        self.assertEqual(varnel_topo.packet_reception(0.0), 1.0)

    def test_loss_for_reception_inverts_the_formula(self):
        for share in (0.99, 0.9, 0.81, 0.5, 0.1):
            with self.subTest(share=share):
                p = varnel_topo.loss_for_reception(share)
                self.assertAlmostEqual(varnel_topo.packet_reception(p), share, places=9)

    def test_reception_subcommand_prints_a_row_per_loss(self):
        status, out, _ = run(["reception", "0.01", "0.03"])
        self.assertEqual(status, 0)
        self.assertRegex(out, r"0\.01\s+80\.7 %")
        self.assertRegex(out, r"0\.03\s+26\.8 %")


class Law(TempDir):
    def test_csv_links_within_reach_with_the_law_at_both_ends(self):
        # Mote 1 is on top of mote 0 (distance 0: the near loss), mote 2 exactly
        # at the reach (the edge loss, still linked), mote 3 beyond it.
        csv = self.write("site.csv", "# a survey\n\nx, y\n0,0\n 0 , 0\n3,4\n-3.5,4e1\n")
        status, out, err = run(["csv", csv, "--reach", "5", "--near-loss", "0.001", "--edge-loss", "0.02",
                                "--out", self.at("site.nss")])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(read(self.at("site.nss")).decode(),
                         "0:1:0.001\n0:2:0.02\n1:0:0.001\n1:2:0.02\n2:0:0.02\n2:1:0.02\n")
        self.assertTrue(read(self.at("site.pos")).decode().endswith("\n-3.5000,40.0000\n"))
        self.assertIn("warning: 1 mote has no chain of links to mote 0: 3", out)

    def test_reception_options_set_the_ends_of_the_law(self):
        status, _, err = run(["grid", "--cols", "2", "--rows", "1", "--reach", "1",
                              "--near-reception", "0.99", "--edge-reception", "0.5", "--out", self.at("g")])
        self.assertEqual((status, err), (0, ""))
        loss = float(read(self.at("g.nss")).decode().split("\n")[0].split(":")[2])
        self.assertAlmostEqual(varnel_topo.packet_reception(loss), 0.5, delta=0.001)

    def test_field_from_density_and_centre_root(self):
        status, _, err = run(["field", "--motes", "50", "--density", "0.5", "--seed", "3", "--reach", "2",
                              "--root", "center", "--out", self.at("f")])
        self.assertEqual((status, err), (0, ""))
        lines = read(self.at("f.pos")).decode().splitlines()
        self.assertEqual(lines[0], "# 50 motes scattered over a 10 x 10 field, node 0 at the centre: "
                                   "x,y of each mote, mote 0 first")
        self.assertEqual(lines[1], "5.0000,5.0000")
        points = [tuple(map(float, line.split(","))) for line in lines[1:]]
        self.assertEqual(len(points), 50)
        self.assertTrue(all(0 <= x <= 10 and 0 <= y <= 10 for x, y in points))


class BadInput(TempDir):
    def test_each_bad_input_gets_one_line_naming_it_and_writes_nothing(self):
        bad = self.write("bad.csv", "x,y\n0,0\n1,2\n3;4\n")
        nan = self.write("nan.csv", "0,0\nnan,1\n")
        extra = self.write("extra.csv", "0,0\n1,2,3\n")
        empty = self.write("empty.csv", "# nothing\n\n")
        many = self.write("many.csv", "".join(f"{i},0\n" for i in range(1001)))
        out = ["--out", self.at("out")]
        cases = [
            (["csv", bad, "--reach", "2"], 1, f"{bad} line 4: expected x,y (two numbers), found '3;4'"),
            (["csv", nan, "--reach", "2"], 1, f"{nan} line 2: expected x,y"),
            (["csv", extra, "--reach", "2"], 1, f"{extra} line 2: expected x,y"),
            (["csv", empty, "--reach", "2"], 1, f"{empty}: no positions"),
            (["csv", many, "--reach", "2"], 1, f"{many} line 1001: more than 1000 positions"),
            (["csv", self.at("missing.csv"), "--reach", "2"], 1, "cannot read"),
            (["csv", bad], 2, "--reach"),
            (["grid", "--cols", "5", "--rows", "5", "--spacing", "-1"], 2, "--spacing: '-1' is not a positive number"),
            (["grid", "--cols", "5", "--rows", "5", "--spacing", "0"], 2, "--spacing: '0' is not a positive number"),
            (["grid", "--cols", "40", "--rows", "30"], 2, "40 x 30 is 1200 motes, more than 1000"),
            (["grid", "--cols", "2.5", "--rows", "2"], 2, "--cols: '2.5' is not a whole number"),
            (["field", "--motes", "0", "--size", "10", "--seed", "1", "--reach", "2"], 2,
             "--motes: '0' is not a whole number from 1 to 1000"),
            (["field", "--motes", "10", "--seed", "1", "--reach", "2"], 2, "two of --motes, --size and --density"),
            (["field", "--size", "10", "--density", "20", "--seed", "1", "--reach", "2"], 2, "gives 2000 motes"),
            (["field", "--motes", "10", "--size", "1", "2", "3", "--seed", "1", "--reach", "2"], 2, "--size takes"),
            (["grid", "--cols", "2", "--rows", "2", "--near-loss", "0.02"], 2, "must grow with distance"),
            (["grid", "--cols", "2", "--rows", "2", "--edge-loss", "1.5"], 2, "--edge-loss: '1.5' is not a probability"),
            (["grid", "--cols", "2", "--rows", "2", "--exponent", "inf"], 2, "--exponent: 'inf' is not a positive"),
            (["grid", "--cols", "2", "--rows", "2", "--edge-reception", "0"], 2, "--edge-reception: '0'"),
        ]
        for argv, status, message in cases:
            with self.subTest(argv=argv):
                got_status, got_out, err = run(argv + out)
                self.assertEqual(got_status, status, err)
                self.assertIn(message, err)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertTrue(err.startswith("varnel_topo.py "), err)
                self.assertEqual(got_out, "")
                self.assertFalse(os.path.exists(self.at("out.nss")) or os.path.exists(self.at("out.pos")))

    def test_unwritable_output_is_named(self):
        target = os.path.join(self.dir, "no", "such", "dir", "g")
        status, _, err = run(["grid", "--cols", "2", "--rows", "2", "--out", target])
        self.assertEqual(status, 1)
        self.assertIn(f"cannot write {target}.nss", err)


if __name__ == "__main__":
    unittest.main()
