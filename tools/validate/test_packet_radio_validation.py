"""The validation script's bookkeeping, on made-up runs: disjoint seeds, what the
debug lines give, per-mote tests at every size, and undecided never passing."""
import os
import sys
import tempfile
import unittest
from types import SimpleNamespace

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import packet_radio_validation as prv  # noqa: E402
import validation_stats as vs  # noqa: E402


def debug(mote, seconds, text):
    return SimpleNamespace(mote=mote, time=round(seconds * prv.TICKS_PER_SECOND), text=text)


def fake_run(motes, seed, delivery, tx=1.0):
    """A run as measure() returns it, every mote with the same figures."""
    rows = [{"mote": m, "delivery_ratio": delivery, "first_parent_s": 10.0} for m in range(motes)]
    return {
        "motes": rows, "network": {"delivery_ratio": delivery, "hops_mean": 1.0, "latency_mean_s": 0.02,
                                   "latency_median_s": 0.02, "parent_changes": 0},
        "energy": [{"mote": m, "radio_tx_s": tx, "total_J": 20.0} for m in range(motes)],
        "updates": [10] * motes, "sent": [5] * motes, "frames": [15] * motes, "arrived": [4] * motes,
        "crc_passed": [30] * motes, "crc_failed": [3] * motes, "queue_full": [0] * motes,
        "acked_to": [0] * motes, "forwarded": [0] * motes, "mac_latency": [0.02, 0.021, 0.025],
        "snapshots": {}, "time": 100, "seed": seed,
    }


class Seeds(unittest.TestCase):
    def test_the_three_sets_and_their_rounds_share_no_seed(self):
        sc = prv.Scenario("x", 2, 10, seeds=12)
        first = prv.plan_for([sc], {"x": 0}, {"x": 12})
        second = prv.plan_for([sc], {"x": 12}, {"x": 12})
        seeds = [seed for _, _, seed in first + second]
        self.assertEqual(len(seeds), len(set(seeds)), "a seed is used twice")
        for side in prv.SIDES:
            mine = {seed for _, s, seed in first + second if s == side}
            self.assertEqual(len(mine), 24)
            others = {seed for _, s, seed in first + second if s != side}
            self.assertFalse(mine & others, f"{side} shares seeds")


class SynchronisedStarts(unittest.TestCase):
    def test_both_scenarios_boot_in_step_on_links_that_vary_with_the_seed(self):
        import tempfile
        with tempfile.TemporaryDirectory() as folder:
            s1, s2 = prv.synchronised_set(folder)
            for sc in (s1, s2):
                self.assertIn("-b=0", sc.options)
                self.assertIn(sc.name, [x.name for x in prv.full_set(folder)])
                self.assertNotIn(sc.name, [x.name for x in prv.short_set(folder)])
                with open(sc.topology) as f:
                    links = [line.strip().split(":") for line in f if line.strip()]
                # Every link loses bits, so the bit model's runs differ with the seed.
                self.assertTrue(all(float(loss) > 0 for _, _, loss in links))
            self.assertEqual(sum(1 for _ in open(s1.topology)), 10 * 9)  # one cell: every pair, both ways
            self.assertEqual(prv.out_degrees(s2), [sum(1 for line in open(s2.topology)
                                                       if line.startswith(f"{m}:")) for m in range(50)])
            with open(s2.topology) as made, open(os.path.join(prv.ROOT, "tests", "e2e", "field50.nss")) as kept:
                self.assertEqual(made.read(), kept.read())


class DebugLines(unittest.TestCase):
    def test_mac_latency_queue_drops_and_crc_counts(self):
        c = prv.Collector(3)
        for e in [
            debug(1, 1.0, "QueuedSend: Successfully queued msg to 0x0, enq 1, deq 0\n"),
            debug(1, 1.0, "QueuedSend: sending msg (0x0)\n"),
            debug(1, 1.0, "QueuedSend: send request failed. stuck in queue\n"),
            debug(1, 1.5, "QueuedSend: sending msg (0x0)\n"),
            debug(1, 1.52, "qent 0 dequeued.\n"),
            debug(0, 2.0, "QueuedSend: Successfully queued msg to 0x7e, enq 1, deq 0\n"),  # serial: no MAC
            debug(0, 2.0, "QueuedSend: sending msg (0x0)\n"),
            debug(0, 2.01, "qent 0 dequeued.\n"),
            debug(2, 3.0, "QueuedSend: queue is full!\n"),
            debug(2, 3.0, "CrcFilter: Packet passed CRC, signaling.\n"),
            debug(2, 3.1, "CrcFilter: Packet failed CRC.\n"),
            debug(0, 3.1, "CrcFilter: Packet failed CRC.\n"),
        ]:
            c.debug(e)
        self.assertEqual(len(c.mac_latency), 1)
        self.assertAlmostEqual(c.mac_latency[0], 0.02)
        self.assertEqual(c.queue_full, [0, 0, 1])
        self.assertEqual(c.crc_passed, [0, 0, 1])
        self.assertEqual(c.crc_failed, [1, 0, 1])


class Judging(unittest.TestCase):
    def test_per_mote_delivery_is_tested_at_every_size_with_benjamini_hochberg(self):
        motes = 40
        sc = prv.Scenario("N big", motes, 100)
        bit = [fake_run(motes, s, 0.5 + 0.01 * (s % 3)) for s in range(1, 5)]
        again = [fake_run(motes, 1000 + s, 0.5 + 0.01 * (s % 3)) for s in range(1, 5)]
        packet = [fake_run(motes, 2000 + s, 0.5 + 0.01 * (s % 3)) for s in range(1, 5)]
        rows = prv.judge(sc, bit, again, packet)
        names = [r.name for r in rows]
        self.assertIn("delivery ratio, mote 39", names)
        bh = [r for r in rows if r.name.startswith("per-mote delivery, motes flagged by Benjamini-Hochberg")]
        self.assertEqual(len(bh), 1)
        self.assertEqual(bh[0].verdict, vs.PASS)
        far = [fake_run(motes, 2000 + s, 0.2 + 0.01 * (s % 3)) for s in range(1, 5)]
        rows = prv.judge(sc, bit, again, far)
        bh = [r for r in rows if r.name.startswith("per-mote delivery, motes flagged")][0]
        self.assertEqual((bh.d, bh.verdict), (motes - 1, vs.FAIL))

    def test_per_mote_transmit_time_and_energy_are_tested_as_families(self):
        # Three seeds a set over 40 motes: each mote's energy scatters by about 3 %
        # from seed to seed, past its 2 % bound now and then by chance alone.
        motes, sc = 40, prv.Scenario("N big", 40, 100)

        def runs(first, shift=0.0):
            out = []
            for s in range(3):
                run = fake_run(motes, first + s, 0.5)
                for m, row in enumerate(run["energy"]):
                    noise = ((m * 7 + (first + s) * 13) % 11 - 5) / 5 * 0.6  # -0.6 to 0.6 J
                    row["total_J"] = 20.0 + noise + shift
                out.append(run)
            return out

        bit, again = runs(1), runs(1001)
        rows = prv.judge(sc, bit, again, runs(2001))
        energy = [r for r in rows if r.name.startswith("energy (J), mote ")]
        self.assertNotIn(vs.FAIL, [r.verdict for r in energy], "chance alone fails no mote")
        self.assertTrue(any(r.d > r.limit for r in energy), "some were past the bound")
        family = [r for r in rows if r.name.startswith("per-mote energy, motes flagged by Benjamini-Hochberg")]
        self.assertEqual([r.verdict for r in family], [vs.PASS])
        self.assertEqual(len([r for r in rows if r.name.startswith("per-mote transmit time, motes flagged")]), 1)
        # One mote past its bound on three seeds, by 5.6 standard errors: alone that
        # fails, but over 39 tests it is not significant, so it is left undecided.
        def steady(first, odd=0.0):
            out = []
            for s in range(3):
                run = fake_run(motes, first + s, 0.5)
                for m, row in enumerate(run["energy"]):
                    row["total_J"] = 20.0 + 0.1 * (s - 1) + (odd if m == 5 else 0.0)
                out.append(run)
            return out

        rows = prv.judge(sc, steady(1), steady(1001), steady(2001, odd=0.46))
        five = [r for r in rows if r.name == "energy (J), mote 5"][0]
        self.assertEqual((five.verdict, five.note), (vs.UNDECIDED, "not significant after Benjamini-Hochberg"))
        rows = prv.judge(sc, bit, again, runs(2001, shift=2.0))  # 10 % more energy at every mote
        family = [r for r in rows if r.name.startswith("per-mote energy, motes flagged")][0]
        self.assertEqual(family.verdict, vs.FAIL)
        self.assertGreater(family.d, 0.05 * (motes - 1))
        self.assertIn(vs.FAIL, [r.verdict for r in rows if r.name.startswith("energy (J), mote ")])

    def test_a_significant_difference_within_the_bound_flags_no_mote(self):
        # One link, five seeds: mote 1 transmits 0.16 % longer in every packet run, which
        # Welch's test finds significant, but well below a tenth of the 5 % bound.
        sc = prv.Scenario("L1 link", 2, 100)
        bit = [fake_run(2, s, 0.5, tx=16.96 + 0.001 * s) for s in range(1, 6)]
        again = [fake_run(2, 1000 + s, 0.5, tx=16.96 + 0.001 * s) for s in range(1, 6)]
        packet = [fake_run(2, 2000 + s, 0.5, tx=16.99 + 0.001 * s) for s in range(1, 6)]
        rows = prv.judge(sc, bit, again, packet)
        self.assertEqual([r.verdict for r in rows if r.name == "transmit time (s), mote 1"], [vs.PASS])
        family = [r for r in rows if r.name.startswith("per-mote transmit time, motes flagged")][0]
        self.assertEqual((family.d, family.verdict), (0, vs.PASS))

    def test_an_undecided_statistic_is_reported_so(self):
        sc = prv.Scenario("N x", 3, 100)
        bit = [fake_run(3, s, 0.50) for s in (1, 2)]
        again = [fake_run(3, 1000 + s, d) for s, d in ((1, 0.40), (2, 0.42))]  # the bit model's own spread: 0.09
        packet = [fake_run(3, 2000 + s, d) for s, d in ((1, 0.45), (2, 0.45))]
        row = [r for r in prv.judge(sc, bit, again, packet) if r.name == "delivery ratio, network"][0]
        self.assertEqual(row.verdict, vs.UNDECIDED)

    def test_a_run_without_a_tree_or_a_delivered_reading_is_left_out_of_the_means(self):
        # Some boot times leave the base's route updates colliding at both of its
        # neighbours in every period (grid3x3, seed 2014, in both models): no mote
        # ever has a route and no reading arrives. Such a run has no mean depth and
        # no mean hop count, not 0.
        tree = [0, 1, 2, 1, 2, 3, 2, 3, 4]
        none = [0] + [prv.ROUTE_INVALID] * 8

        def runs(base, without=None):
            out = []
            for s in range(1, 9):
                r = fake_run(9, base + s, 0.17)
                hops = none if s == without else tree
                r["snapshots"] = {t: {"hops": hops, "estimates": {}} for t in prv.SNAPSHOT_S}
                if s == without:
                    r["network"].update(hops_mean=None, latency_mean_s=None, latency_median_s=None)
                out.append(r)
            return out

        sc = prv.Scenario("N3 grid3x3", 9, 620)
        rows = {r.name: r for r in prv.judge(sc, runs(0), runs(1000), runs(2000, without=6))}
        for name in ("mean tree depth at 600 s", "mean hops", "latency, network mean (s)"):
            with self.subTest(name):
                self.assertEqual((rows[name].d, rows[name].verdict), (0.0, vs.PASS))
                self.assertIn("1 run(s) of the packet model without a value left out", rows[name].note)
        # The run without a tree still counts where it belongs: 8 of the 64 motes have no route.
        self.assertEqual(rows["tree depth distribution at 600 s (total variation)"].d, 0.125)

    def test_a_value_only_one_model_ever_has_fails(self):
        bit = [fake_run(3, s, 0.5) for s in (1, 2)]
        packet = [fake_run(3, 2000 + s, 0.0) for s in (1, 2)]
        for r in packet:
            r["network"]["hops_mean"] = None
        row = [r for r in prv.judge(prv.Scenario("N x", 3, 100), bit, bit, packet) if r.name == "mean hops"][0]
        self.assertEqual(row.verdict, vs.FAIL)

    def test_transmit_time_is_judged_like_any_statistic(self):
        # The packet model's transmit spells follow the bit model's, so a
        # transmit-time row that fails is a failure, not a known one.
        sc = prv.Scenario("N x", 3, 100)
        row = prv.Row("transmit time (s), mote 2", 1, 1, 1.2, 0.2, 0.0, 0.05, vs.FAIL)
        self.assertIsNone(prv.known_failure(sc, row))
        self.assertIsNone(prv.known_failure(sc, prv.Row("energy (J), mote 2", 1, 1, 1, 0, 0, 1, vs.PASS)))

    def test_forward_drops_are_judged_like_any_statistic(self):
        # The senders' acknowledgements are heard back over their links as in
        # the bit model, so a forward-drop row that fails is a failure, in
        # grid3x3 as anywhere.
        row = prv.Row("forward drops per mote-hour", 657, 732, 839, 182, 75, 164, vs.FAIL)
        for name in ("N3 grid3x3", "N4 grid5x5", "C1 chain of 15 marginal links"):
            self.assertIsNone(prv.known_failure(prv.Scenario(name, 9, 620), row))

class Chain(unittest.TestCase):
    def test_the_chain_links_each_mote_to_its_neighbours_and_the_motes_two_away(self):
        with tempfile.TemporaryDirectory() as folder:
            path = prv.chain_file(5, 0.009, 0.024, folder)
            with open(path) as f:
                links = {(int(a), int(b)): float(p) for a, b, p in (line.strip().split(":") for line in f)}
            degrees = prv.out_degrees(prv.Scenario("c", 5, 10, topology=path))
        near = {(a, a + 1) for a in range(4)} | {(a + 1, a) for a in range(4)}
        two = {(a, a + 2) for a in range(3)} | {(a + 2, a) for a in range(3)}
        self.assertEqual(set(links), near | two)
        self.assertTrue(all(links[k] == 0.009 for k in near))
        self.assertTrue(all(links[k] == 0.024 for k in two))
        self.assertEqual(degrees, [2, 3, 4, 3, 2])  # the receivers a frame of each mote counts for

    def test_the_full_suite_runs_the_chain(self):
        with tempfile.TemporaryDirectory() as folder:
            chain = [sc for sc in prv.full_set(folder) if sc.name.startswith("C1 ")]
        self.assertEqual([(sc.motes, sc.time) for sc in chain], [(15, 900)])


if __name__ == "__main__":
    unittest.main()


class KeptRuns(unittest.TestCase):
    """--keep: a run is taken again only when everything that made it is the same."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="keep-")
        self.addCleanup(__import__("shutil").rmtree, self.folder)
        self.binaries = {}
        for name in ("varnel", "lumetra", "varnel-new"):
            path = os.path.join(self.folder, name)
            with open(path, "w") as f:
                f.write(f"#!/bin/sh\n# {name}\n")
            os.chmod(path, 0o755)
            self.binaries[name] = path
        self.topology = os.path.join(self.folder, "t.nss")
        with open(self.topology, "w") as f:
            f.write("0:1:0.01\n1:0:0.01\n")
        self.sc = prv.Scenario("L1 x", 2, 100, topology=self.topology)

    def store(self, packet_binary="varnel", variant=None):
        v, p = self.binaries["varnel"], self.binaries[packet_binary]
        return prv.RunStore(os.path.join(self.folder, "runs"), {"bit": v, "bit again": v, "packet": p},
                            self.binaries["lumetra"], variant)

    def test_a_kept_run_comes_back_whole_and_only_for_what_made_it(self):
        run = fake_run(2, 2001, 0.5)
        run["snapshots"] = {300: {"hops": [0, 1], "estimates": {(1, 0): 200, (0, 1): 190}}}
        store = self.store()
        store.save(self.sc, "packet", 2001, run)
        self.assertEqual(store.load(self.sc, "packet", 2001), run)
        self.assertEqual(store.kept, 1)
        for what, load in (("another seed", lambda: self.store().load(self.sc, "packet", 2002)),
                           ("the bit model", lambda: self.store().load(self.sc, "bit", 2001)),
                           ("a variant", lambda: self.store(variant="no-sync-loss").load(self.sc, "packet", 2001)),
                           ("another binary", lambda: self.store("varnel-new").load(self.sc, "packet", 2001))):
            with self.subTest(what):
                self.assertIsNone(load())
        # The bit model's runs stay valid for a new packet model's binary.
        store.save(self.sc, "bit", 1, fake_run(2, 1, 0.4))
        self.assertIsNotNone(self.store("varnel-new").load(self.sc, "bit", 1))
        with open(self.topology, "a") as f:
            f.write("0:1:0.02\n")
        self.assertIsNone(self.store().load(self.sc, "packet", 2001), "the topology's content changed")

    def test_an_unreadable_file_is_run_again_and_a_folder_not_writable_is_an_error(self):
        store = self.store()
        store.save(self.sc, "bit", 1, fake_run(2, 1, 0.4))
        [name] = [n for n in os.listdir(store.folder) if n.endswith(".json")]
        with open(os.path.join(store.folder, name), "w") as f:
            f.write('{"key": ')  # cut short by a kill
        self.assertIsNone(store.load(self.sc, "bit", 1))
        blocker = os.path.join(self.folder, "a-file")
        open(blocker, "w").close()
        with self.assertRaises(SystemExit) as caught:
            prv.RunStore(os.path.join(blocker, "runs"), {"bit": self.binaries["varnel"]}, self.binaries["lumetra"],
                         None)
        self.assertIn("--keep", str(caught.exception))
