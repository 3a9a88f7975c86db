"""The validation's statistics against values known in closed form or by hand."""
import math
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import validation_stats as vs  # noqa: E402


class Verdict(unittest.TestCase):
    def test_rule(self):
        # (d, d bit-vs-bit, bound, noise, verdict)
        cases = [
            (0.0003, 0.00001, 0.02, 0.0, vs.PASS),      # below a tenth of the bound: no difference
            (0.0019, 0.0, 0.02, 0.0, vs.PASS),
            (0.0030, 0.0010, 0.02, 0.0, vs.FAIL),       # above a tenth, three times the bit model's spread
            (0.0030, 0.0010, 0.02, 0.0025, vs.PASS),    # ... but within the sampling error
            (0.0150, 0.0120, 0.02, 0.0, vs.PASS),
            (0.0250, 0.0010, 0.02, 0.0, vs.FAIL),       # beyond the bound
            (0.0250, 0.0300, 0.02, 0.0, vs.UNDECIDED),  # the bit model's own spread exceeds the bound
            (0.0500, 0.0300, 0.02, 0.0, vs.FAIL),       # ... and the packet model is far beyond it
            (0.0, 0.0, 0.0, 0.0, vs.PASS),              # nothing to tell apart
            # The sampling error of the difference exceeds the bound (L1's link estimates
            # at 12 seeds: 28 of 255 against a bound of 10), while the bit model's two seed
            # sets agree by chance: the seeds cannot tell.
            (10.2, 0.54, 10.0, 28.0, vs.UNDECIDED),
            (30.0, 0.54, 10.0, 28.0, vs.FAIL),          # ... beyond the sampling error: a difference
            (10.2, 0.54, 10.0, 5.0, vs.FAIL),           # the same difference with little noise
            (8.0, 0.54, 10.0, 28.0, vs.PASS),           # within the bound
        ]
        for d, dbb, bound, noise, want in cases:
            with self.subTest(d=d, dbb=dbb, bound=bound, noise=noise):
                self.assertEqual(vs.verdict(d, dbb, bound, noise), want)


class Distances(unittest.TestCase):
    def test_ks(self):
        cases = [
            ([1, 2, 3], [4, 5, 6], 1.0),
            ([1, 2, 3, 4], [3, 4, 5, 6], 0.5),
            ([1, 1, 2], [1, 2, 2], 1 / 3),   # ties step together
            ([5, 1, 3], [3, 1, 5], 0.0),
            ([], [], 0.0),
            ([1], [], 1.0),
        ]
        for a, b, want in cases:
            with self.subTest(a=a, b=b):
                self.assertAlmostEqual(vs.ks_distance(a, b), want, places=12)

    def test_ks_critical(self):
        # c(0.05) = 1.3581 for two samples of 100: 1.3581 * sqrt(2 / 100)
        self.assertAlmostEqual(vs.ks_critical(100, 100), 0.19206, places=4)
        self.assertEqual(vs.ks_critical(0, 5), math.inf)

    def test_the_ks_critical_distance_of_values_pooled_from_runs(self):
        # Twenty runs a side of 500 values each. Runs that draw alike keep the
        # critical distance of 10,000 independent values; runs that each shift all
        # their values by a run's own offset are worth little more than 20 values.
        alike = [[k / 500 for k in range(500)] for _ in range(20)]
        shifted = [[(s % 5) / 5 + k / 2500 for k in range(500)] for s in range(20)]
        self.assertAlmostEqual(vs.ks_critical_clustered(alike, alike), vs.ks_critical(10000, 10000), places=12)
        wide = vs.ks_critical_clustered(shifted, shifted)
        self.assertGreater(wide, 10 * vs.ks_critical(10000, 10000))
        self.assertLess(wide, vs.ks_critical(20, 20))
        self.assertAlmostEqual(vs.ks_critical_clustered([[0.1, 0.2, 0.3]], [[0.2, 0.4]]), vs.ks_critical(3, 2))
        self.assertEqual(vs.ks_critical_clustered([], alike), math.inf)

    def test_total_variation(self):
        self.assertAlmostEqual(vs.total_variation({1: 1, 2: 1}, {2: 1, 3: 1}), 0.5)
        self.assertAlmostEqual(vs.total_variation({1: 30, 2: 70}, {1: 3, 2: 7}), 0.0)
        self.assertAlmostEqual(vs.total_variation({1: 1}, {2: 5}), 1.0)
        self.assertAlmostEqual(vs.total_variation({"none": 2, 1: 6, 2: 2}, {1: 5, 2: 5}), 0.3)

    def test_total_variation_noise_shrinks_with_the_sample(self):
        small = vs.total_variation_noise({1: 5, 2: 5}, {1: 5, 2: 5})
        large = vs.total_variation_noise({1: 500, 2: 500}, {1: 500, 2: 500})
        # two values at 1/2: 0.5 * 2 * 0.5 * sqrt(2/10) * sqrt(2/pi)
        self.assertAlmostEqual(small, 0.5 * math.sqrt(0.2) * math.sqrt(2 / math.pi))
        self.assertAlmostEqual(large * 10, small)


    def test_the_total_variation_of_whole_trees_takes_the_spread_between_runs(self):
        # Ten runs a side of 100 motes each. Spread over motes at random, the pooled
        # shares would vary by the multinomial error; here every run puts all its motes
        # at depth 2 or all at 3, so the pooled share varies by a run's weight.
        mixed = [{2: 50, 3: 50}] * 10
        clustered = [{2: 100}, {3: 100}] * 5
        floor = vs.total_variation_half_width(mixed, mixed)
        wide = vs.total_variation_half_width(clustered, clustered)
        # multinomial: each share's error has deviation sqrt(0.25 * 2 / 1000)
        sigma = math.sqrt(0.25 * 2 / 1000)
        expected = (0.5 * math.sqrt(2 / math.pi) * 2 * sigma
                    + 1.645 * 0.5 * math.sqrt((1 - 2 / math.pi) * 2 * sigma * sigma))
        self.assertAlmostEqual(floor, expected, places=12)
        self.assertGreater(wide, 5 * floor)
        # runs of a side that agree among themselves keep the multinomial floor
        self.assertAlmostEqual(vs.total_variation_half_width([{2: 10}] * 4, [{2: 10}] * 4), 0.0)
        self.assertEqual(vs.total_variation_half_width([], mixed), math.inf)


class Tests(unittest.TestCase):
    def test_betainc(self):
        # I_x(2, 3) = sum over j = 2..4 of C(4, j) x^j (1 - x)^(4 - j)
        self.assertAlmostEqual(vs.betainc(2, 3, 0.4), 0.5248, places=12)
        self.assertAlmostEqual(vs.betainc(1, 1, 0.3), 0.3, places=12)
        self.assertAlmostEqual(vs.betainc(0.5, 0.5, 0.5), 0.5, places=12)
        with self.assertRaises(ValueError):
            vs.betainc(1, 1, 1.5)

    def test_t_distribution_in_closed_form(self):
        for t in (0.0, 0.3, 1.0, 2.5, 12.0):
            with self.subTest(t=t):
                self.assertAlmostEqual(vs.t_two_sided(t, 1), 1 - 2 / math.pi * math.atan(t), places=10)
                self.assertAlmostEqual(vs.t_two_sided(t, 2), 1 - t / math.sqrt(2 + t * t), places=10)
        # tables: the two-sided 5 % point of t with 10 degrees of freedom is 2.228139
        self.assertAlmostEqual(vs.t_two_sided(2.228139, 10), 0.05, places=6)
        # and with many degrees of freedom, the normal 1.959964
        self.assertAlmostEqual(vs.t_two_sided(1.959964, 1e7), 0.05, places=5)

    def test_the_interval_of_a_difference_widens_with_few_seeds(self):
        # tables: the two-sided 5 % points of t with 2, 4 and 10 degrees of freedom
        for df, t in ((2, 4.302653), (4, 2.776445), (10, 2.228139), (1e7, 1.959964)):
            with self.subTest(df=df):
                self.assertAlmostEqual(vs.t_quantile(0.05, df), t, places=5)
        # Three seeds a side with equal spread: Welch's df is 4, so the half-width is
        # 2.78 standard errors, not 1.96.
        a, b = [1.0, 2.0, 3.0], [2.0, 3.0, 4.0]
        self.assertAlmostEqual(vs.half_width(a, b), 2.776445 * vs.standard_error(a, b), places=5)
        self.assertEqual(vs.half_width([2.0, 2.0], [3.0, 3.0]), 0.0)
        self.assertEqual(vs.half_width([2.0], [3.0, 4.0]), 0.0)
        # A difference within the bound, beyond 1.5 x the bit model's own, that three
        # seeds cannot tell from chance: the normal quantile would fail it.
        d, dbb, bound = 0.0033, 0.00155, 0.02
        self.assertEqual(vs.verdict(d, dbb, bound, 1.96 * 0.001), vs.FAIL)
        self.assertEqual(vs.verdict(d, dbb, bound, vs.t_quantile(0.05, 4) * 0.001), vs.PASS)
        with self.assertRaises(ValueError):
            vs.t_quantile(0.0, 4)

    def test_welch(self):
        t, df, p = vs.welch_t_test([1, 2, 3, 4, 5], [2, 4, 6, 8, 10])
        self.assertAlmostEqual(t, -3 / math.sqrt(2.5), places=12)
        self.assertAlmostEqual(df, 6.25 / (0.25 / 4 + 4 / 4), places=12)
        self.assertAlmostEqual(p, vs.t_two_sided(t, df), places=12)
        self.assertTrue(0.10 < p < 0.12)
        self.assertEqual(vs.welch_t_test([3, 3], [3, 3])[2], 1.0)
        self.assertEqual(vs.welch_t_test([3, 3], [4, 4])[2], 0.0)
        with self.assertRaises(ValueError):
            vs.welch_t_test([1], [1, 2])

    def test_two_proportions(self):
        z, p = vs.two_proportion_test(50, 100, 60, 100)
        self.assertAlmostEqual(z, -0.1 / math.sqrt(0.55 * 0.45 * 0.02), places=12)
        self.assertAlmostEqual(p, 0.15522, places=4)
        self.assertEqual(vs.two_proportion_test(0, 10, 0, 20), (0.0, 1.0))

    def test_benjamini_hochberg(self):
        cases = [
            ([0.01, 0.04, 0.03, 0.005], [True, True, True, True]),
            ([0.02, 0.03, 0.5], [True, True, False]),   # step-up: 0.02 > 0.05/3 is flagged with 0.03
            ([0.02, 0.04, 0.5], [False, False, False]),
            ([0.5, 0.001, 0.9, 0.6], [False, True, False, False]),
            ([], []),
        ]
        for pvalues, want in cases:
            with self.subTest(p=pvalues):
                self.assertEqual(vs.benjamini_hochberg(pvalues, 0.05), want)


if __name__ == "__main__":
    unittest.main()
