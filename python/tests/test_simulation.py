"""The client against the real simulator (VARNEL_BINARY, LUMETRA_BINARY), and
against fake_simulator.py for the ways a run can end."""
import collections
import functools
import os
import re
import signal
import subprocess
import unittest
from unittest import mock

import varnel
from fake_image import FakeImage
from varnel import protocol

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "examples")
EVEN_CHAIN = os.path.join(EXAMPLES, "even_chain.nss")
FAKE_SIMULATOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_simulator.py")


@functools.cache
def simulator_has(option):
    """Whether the simulator's usage (varnel -h) lists `option`."""
    usage = subprocess.run([varnel.binaries.find("varnel"), "-h"], capture_output=True, text=True,
                           stdin=subprocess.DEVNULL, timeout=30)
    return f"{option}=" in usage.stdout + usage.stderr


def chain(time=200, **options):
    """The 5-mote chain 0-2-4 with odd leaves, every mote booting at once."""
    return varnel.Simulation(5, topology=EVEN_CHAIN, seed=1, time=time, extra_args=["-b=0"], **options)


def upto(sim, seconds):
    """The events of `sim` up to the first at or after simulated second `seconds`."""
    for event in sim.events():
        yield event
        if event.seconds >= seconds:
            return


class ReadingsTest(unittest.TestCase):
    def test_readings_arrive_and_match_lumetra_stats(self):
        with chain() as sim:
            readings = list(sim.events("reading"))
            stats = sim.stats()
            pid = sim.process.pid
            self.assertTrue(sim.finished)
        self.assertFalse(os.path.exists(f"/proc/{pid}"), "the simulator is gone")
        arrived = collections.Counter(e.reading.origin for e in readings)
        # Node 0 hands its own readings over every 2 s; the even forwarders bring the others in
        # once the tree has formed.
        self.assertGreaterEqual(arrived[0], 95)
        self.assertTrue(arrived[1] and arrived[2], arrived)
        self.assertEqual([e.time for e in readings], sorted(e.time for e in readings))
        self.assertTrue(all(e.mote == 0 and e.kind == "reading" for e in readings))
        for row in stats.motes:
            self.assertEqual(row["delivered"] + row["duplicates"], arrived[row["mote"]], row)
        self.assertEqual(stats.run["motes"], 5)

    def test_debug_output_arrives_a_line_at_a_time(self):
        # A packet dump prints one message per byte; the client gets it as one line.
        with chain(time=20, dbg="am") as sim:
            texts = [e.text for e in sim.events("debug")]
        dumps = [t for t in texts if re.fullmatch(r"\t?([0-9a-f]{2} ){44}\n", t)]
        self.assertGreater(len(dumps), 10, texts[:20])
        self.assertEqual([t for t in texts if re.fullmatch(r"[0-9a-f]{2} ", t)], [])
        self.assertTrue(all(t.count("\n") <= 1 for t in texts), texts[:20])

    def test_filters_and_stats_over_a_list_of_events(self):
        with chain(time=60) as sim:
            self.assertRaisesRegex(ValueError, "unknown event kind 'readings'", next, sim.events("readings"))
            adc = list(sim.events(kinds=["adc", "start"], motes=[0, 2]))
            recorded = sim.stats()
        self.assertEqual(adc[0].kind, "start")
        self.assertEqual(adc[0].record, protocol.Start(5, "lossy", 0xFFFFFFFF), "unpaced")
        self.assertEqual({e.mote for e in adc[1:]}, {0, 2})
        self.assertTrue(all(e.kind == "adc" and e.record.port == 1 for e in adc[1:]))
        with chain(time=60) as sim:
            everything = list(sim.events())
        self.assertEqual(varnel.stats(everything), recorded, "the same seed, the same run")


class CommandsTest(unittest.TestCase):
    def test_variables_read_by_name(self):
        with chain() as sim:
            self.assertEqual(sim.read_int(3, "QuorlM$timer_rate"), 0, "no mote runs before the event connection")
            sim.run(until=10)
            self.assertEqual(sim.read_int(3, "QuorlM$timer_rate"), 2048)
            self.assertEqual(len(sim.read_variable(7 % 5, "TimerM$mTimerList")), 48)
            self.assertEqual(len(sim.read_variable(0, "QueuedSendM$msgqueue")), 384)
            sim.setrate(1024)
            sim.run(until=15)
            self.assertEqual(sim.read_int(0, "QuorlM$timer_rate"), 1024)
            for name in ("quorlm$timer_rate", "TimerM$"):
                with self.assertRaisesRegex(varnel.NameNotResolved, "no variable is named"):
                    sim.read_variable(1, name)
            with self.assertRaisesRegex(varnel.MoteOutOfRange, r"mote 5 is out of range: .* 5 motes \(0 to 4\)"):
                sim.read_variable(5, "QuorlM$timer_rate")
            self.assertRaises(varnel.MoteOutOfRange, sim.focus, 9)

    def test_a_sleep_command_silences_the_readings(self):
        with chain(time=300) as sim:
            sim.sleep(at=200)
            readings = [e for e in upto(sim, 210) if e.kind == "reading"]
            self.assertEqual([sim.read_int(m, "QuorlM$sleeping") for m in range(5)], [1] * 5)
            readings += sim.events("reading")
        before = [e for e in readings if 150 <= e.seconds < 200]
        after = [e for e in readings if e.seconds >= 201]
        self.assertGreater(len({e.reading.origin for e in before}), 2)
        self.assertEqual(after, [])

    def test_link_losses_in_a_batch_cut_the_motes_off_node_0(self):
        with chain(time=200) as sim:
            with sim.batch():
                for mote in range(1, 5):
                    sim.set_link(mote, 0, 0.5)
            sim.interrupt(77, at=150)
            seen = list(sim.events(["reading", "interrupt"]))
        marker = [e for e in seen if e.kind == "interrupt"]
        self.assertEqual([(e.record.id, e.seconds, e.mote) for e in marker], [(77, 150.0, 65535)])
        self.assertEqual({e.reading.origin for e in seen if e.kind == "reading"}, {0})

    def test_the_simulator_ends_with_the_block(self):
        with self.assertRaises(KeyError):
            with chain(time=0) as sim:
                next(sim.events("adc"))
                raise KeyError("leaving early")
        self.assertIsNotNone(sim.process.poll())
        self.assertFalse(os.path.exists(sim.workdir), "its temporary folder is removed")

    def test_a_recording_that_cannot_be_closed_still_ends_the_simulator_and_its_folder(self):
        # A full disk fails the last write of the recording at close().
        sim = chain(time=0)
        with self.assertRaisesRegex(OSError, "No space left"):
            with sim:
                next(sim.events())
                sim._record.close()
                sim._record = mock.Mock(close=mock.Mock(side_effect=OSError(28, "No space left on device")))
        self.assertIsNotNone(sim.process.poll(), "the simulator is ended")
        self.assertFalse(os.path.exists(sim.workdir), "its temporary folder is removed")

    def test_the_recording_keeps_debug_lines_at_their_length_with_the_same_figures(self):
        with chain(time=60, dbg="crc", power=True) as sim:
            raws = [e.raw for e in sim.events()]
            energy, stats = sim.energy(), sim.stats()
            with open(sim.recording, "rb") as f:
                self.assertEqual(f.read(10), b"VARNELREC\x02")
            size = os.path.getsize(sim.recording)
            wire = os.path.join(sim.workdir, "wire.rec")
            with open(wire, "wb") as f:  # every message as it came: version 1
                f.write(b"VARNELREC\x01" + b"".join(raws))
            again = varnel.energy(wire, 60)
            self.assertEqual(again.pop("provenance")["source"], f"recording {wire}")
            self.assertEqual(again, {k: v for k, v in energy.items() if k != "provenance"})
            self.assertEqual(varnel.stats(wire), stats, "Stats compare their figures")
        self.assertGreater(sum(1 for r in raws if r[:2] == b"\x00\x01"), 1000, "debug lines")
        self.assertLess(size, sum(map(len, raws)) / 3)


class SampleIntervalTest(unittest.TestCase):
    def test_intervals_the_timers_do_not_take_are_refused(self):
        for ticks in (0, 1, 2, 2147483393, -1024, 1024.0, True, "1024"):
            with self.assertRaisesRegex(ValueError, "from 3 to 2147483392, not", msg=ticks):
                varnel.Simulation(3, sample_interval=ticks)
        for ticks, args in ((3, ["-sample=3"]), (2147483392, ["-sample=2147483392"]), (None, [])):
            line = varnel.Simulation(3, sample_interval=ticks).command_line
            self.assertEqual([a for a in line if a.startswith("-sample")], args)

    @unittest.skipUnless(simulator_has("-sample"), "this simulator has no -sample option (varnel -h)")
    def test_the_motes_boot_with_the_interval(self):
        counts = {}
        for ticks in (None, 512):
            with chain(time=40, sample_interval=ticks) as sim:
                sim.run(until=10)
                self.assertEqual(sim.read_int(3, "QuorlM$timer_rate"), ticks or 2048)
                counts[ticks] = sum(e.kind == "adc" and e.mote == 3 and e.record.port == 1 and e.seconds >= 20
                                    for e in sim.events())
        # 20 s of light readings, every 2 s by default, every half second with 512 ticks.
        self.assertAlmostEqual(counts[None], 10, delta=1)
        self.assertAlmostEqual(counts[512], 40, delta=1)


class ErrorsTest(unittest.TestCase):
    def test_simulator_not_found(self):
        with self.assertRaisesRegex(varnel.SimulatorNotFound, "/no/such/varnel"):
            varnel.Simulation(3, binary="/no/such/varnel")

    def test_exit_at_start_carries_its_stderr(self):
        sim = varnel.Simulation(3, extra_args=["-b=abc"])
        with self.assertRaises(varnel.SimulatorExited) as caught:
            with sim:
                pass
        self.assertIn("not abc", str(caught.exception))
        self.assertEqual(caught.exception.returncode, 255)
        self.assertFalse(os.path.exists(sim.workdir))

    def test_bad_arguments(self):
        for args in [dict(motes=0), dict(motes=1001), dict(motes=3, time=1.5),
                     dict(motes=3, topology="/no/such.nss")]:
            with self.assertRaises((ValueError, FileNotFoundError), msg=args):
                varnel.Simulation(**args)


class ImageTest(unittest.TestCase):
    """The node image chosen by name (varnel-NAME beside varnel) or by its binary."""

    def setUp(self):
        self.image = FakeImage()
        self.addCleanup(self.image.cleanup)
        patch = mock.patch.dict(os.environ, VARNEL_BINARY=self.image.varnel)
        patch.start()
        self.addCleanup(patch.stop)

    def test_an_image_by_name_runs_its_simulator_beside_varnel(self):
        with varnel.Simulation(3, seed=4, time=10, image="fake") as sim:
            sim.run()
            self.assertEqual(sim.command_line[0], self.image.binary)
            self.assertEqual(sim.image, "fake")
            self.assertEqual(sim.end_reason, protocol.END_TIME_LIMIT)
            self.assertGreater(sim.events_read, 0)
        self.assertEqual(len(self.image.started()), 1)
        self.assertIn("-seed=4", self.image.started()[0])

    def test_the_shipped_image_and_a_binary_given(self):
        for options, binary, image in [({}, self.image.varnel, "quorl"), ({"image": "quorl"}, self.image.varnel, "quorl"),
                                       ({"binary": self.image.binary}, self.image.binary, "fake"),
                                       ({"binary": self.image.varnel}, self.image.varnel, "quorl")]:
            sim = varnel.Simulation(3, **options)
            self.assertEqual((sim.command_line[0], sim.image), (binary, image), options)
        self.assertEqual(self.image.started(), [], "nothing was started")

    def test_a_missing_image_names_itself_and_where_it_was_looked_for(self):
        with self.assertRaises(varnel.SimulatorNotFound) as caught:
            varnel.Simulation(3, image="nosuch")
        text = str(caught.exception)
        self.assertIn("no simulator for node image 'nosuch': varnel-nosuch is not in ", text)
        self.assertIn(f"{self.image.folder} (beside VARNEL_BINARY)", text)
        self.assertIn("PATH", text)

    def test_bad_image_arguments(self):
        for options, message in [({"image": "../fake"}, "node image is named with letters"),
                                 ({"image": ""}, "node image is named with letters"),
                                 ({"image": 3}, "node image is named with letters"),
                                 ({"image": "fake", "binary": self.image.binary}, "not both")]:
            with self.assertRaisesRegex(ValueError, message, msg=options):
                varnel.Simulation(3, **options)


class EndOfRunTest(unittest.TestCase):
    """A run that reached its end against a simulator that went before it."""

    def fake(self, how):
        return varnel.Simulation(3, binary=FAKE_SIMULATOR, extra_args=[f"-fake={how}"])

    def test_a_run_that_reached_its_end_ends_the_iteration(self):
        with self.fake("end") as sim:
            seen = list(sim.events())
            self.assertEqual(sim.end_reason, protocol.END_TIME_LIMIT)
            self.assertEqual(sim.run_info["version"], "0.22.0")
        self.assertEqual([e.kind for e in seen], ["start", "run_info", "adc", "adc", "adc", "end"])
        self.assertEqual((seen[-1].record, seen[-1].seconds, seen[-1].mote),
                         (protocol.End(protocol.END_TIME_LIMIT), 12.0, protocol.NO_MOTE))
        with self.fake("end") as sim:
            self.assertEqual(sim.run(), 6)
        with self.fake("end") as sim:
            self.assertEqual(len(list(sim.events("adc"))), 3, "the filters leave the end out")

    def test_a_simulator_that_goes_before_the_end_raises_simulator_died(self):
        cases = [  # how it goes, its exit status, what the message says
            ("close", 0, r"exit status 0, last event at 6 s\): no message"),
            ("kill", -signal.SIGKILL, r"killed by signal SIGKILL"),
            ("crash", 3, r"exit status 3, .*: SIM: fault in the event loop"),
        ]
        for how, status, message in cases:
            for read in (lambda sim: list(sim.events()), lambda sim: sim.run(), lambda sim: list(sim.events("adc"))):
                with self.subTest(how=how), self.fake(how) as sim:
                    with self.assertRaisesRegex(varnel.SimulatorDied, "the simulator died before the end of its "
                                                "run .*" + message) as caught:
                        read(sim)
                    self.assertEqual(caught.exception.returncode, status)
                    self.assertIsNone(sim.end_reason)
                    self.assertIsInstance(caught.exception, varnel.SimulatorExited)
        with self.fake("crash") as sim, self.assertRaises(varnel.SimulatorDied) as caught:
            sim.run()
        self.assertEqual(caught.exception.stderr, "SIM: fault in the event loop")

    def test_a_simulator_without_the_run_info_event_ends_on_its_exit_status(self):
        with self.fake("old") as sim:
            self.assertEqual([e.kind for e in sim.events()], ["start", "adc", "adc", "adc"])
            self.assertIsNone(sim.run_info)


if __name__ == "__main__":
    unittest.main()
