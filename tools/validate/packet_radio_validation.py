#!/usr/bin/env python3
"""Checks that the packet-level radio (-r=packet) gives statistically the same
network as the bit-level radio.

Every scenario runs under three sets of seeds that share none: the bit model
on seeds 1 to N, the bit model again on seeds 1001 to 1000 + N (its own
seed-to-seed difference) and the packet model on seeds 2001 to 2000 + N. Each
statistic compares the packet model with the bit model, and the bit model
with itself, on independent seeds alike. A statistic passes its gate when the
packet model's difference from the bit model is below a tenth of the gate's
bound (no difference), or when it is within the bound and no larger than 1.5
times the bit model's own difference (never taken below the sampling error
of the difference). Where the bit model's own difference exceeds the bound,
or the difference lies beyond the bound but within its own sampling error
(which then exceeds the bound), the statistic is undecided; the scenario then
runs another round of N seeds per set, up to --rounds (one for --short, three
for --full), and a statistic still undecided after the last one is reported
as undecided, not as passed. A run that has no value of a statistic (no
reading delivered, no mote with a route) is left out of its mean, not
counted as 0.

    packet_radio_validation.py --short          # link tests, grid3x3 and the collision sweep (the test suite's)
    packet_radio_validation.py --full           # every scenario (long)
    packet_radio_validation.py --short --variant no-collisions --expect-failure

With --variant the packet model runs one of its deliberately wrong variants
(no synchronisation loss, or collisions ignored); --expect-failure then
succeeds only if some gate fails that is not a known failure, which shows
that the gates can fail.

Where a figure comes from (the same for both models unless said):
- readings, latency, hops and parents: `lumetra stats` of the run's events;
  transmit time and energy per mote: `lumetra energy` (-p, DBG=power);
- route updates, data frames and forwarded frames: the radio events; a
  forward drop is a data frame a mote acknowledged and did not send on;
- receptions and CRC failures: the "CrcFilter: Packet passed/failed CRC"
  lines (DBG=crc) that both models print for every frame a mote received in
  full. The packet model prints no per-bit lines, so collisions are not
  counted apart: a collision shows in both models as a failed CRC, or as a
  start symbol not detected. Missed synchronisations per frame heard are
  1 - receptions / (frames x receivers with a link to the sender); a receiver
  busy sending or receiving misses the frame in both models alike;
- MAC latency: from the send queue's "sending msg" to its "dequeued" line
  (DBG=usr2) for records that go over the radio; queue-full drops: its
  "queue is full" lines;
- tree depth and link estimates: MultiHopLEPSM$gbCurrentHopCount and the
  valid entries of MultiHopLEPSM$NeighborTbl read by name at 300 and 600 s.
"""
import argparse
import concurrent.futures
import hashlib
import json
import math
import os
import shlex
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from varnel import Simulation, binaries  # noqa: E402
from varnel.protocol import TICKS_PER_SECOND  # noqa: E402

import collision_sweep  # noqa: E402  (beside this file)
import validation_stats as vs  # noqa: E402  (beside this file)

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
ROUTE_UPDATE = 250
READING = 17
ROUTE_PERIOD_S = 19.5
UART_ADDRESS = 126          # a record for the serial port, not the radio
ROUTE_INVALID = 255         # the hop count of a mote without a parent
TABLE_ENTRY = 16            # bytes of a neighbour-table entry: receiveEst at 13, flags at 10
NBRFLAG_VALID = 1
SNAPSHOT_S = (300, 600)     # when the hop counts and neighbour tables are read
LINK_ESTIMATE_S = 600
SNAPSHOT_MARKER = 0x7E570000
BH_Q = 0.05                 # the false discovery rate of the per-mote tests
BH_SHARE = 0.05             # the share of motes the tests may flag
SIDES = ("bit", "bit again", "packet")
Z95 = 1.96                  # the half-width of a 95 % interval, in standard errors
SEED_BASE = {"bit": 0, "bit again": 1000, "packet": 2000}
# What measure() collects and how: a run kept with --keep under another value is run
# again. Raise it whenever measure() or Collector changes what a run holds.
MEASURED = 1

# Gates that fail because of a divergence of the packet model already known and
# tracked as an item of its own: (scenario name contains, statistic starts with,
# the item). Such a row is reported as a known failure, not as passed, and does
# not make the run fail.
# An open finding is a divergence the strict validation found whose cause is not
# known yet: listed so that it is reported on every run, not hidden among passes.
# None is open now: grid3x3's forward drops, once one, came from the packet
# model's ack field, which counted an acknowledgement its sender could not hear.
KNOWN_FAILURES = ()


def example(name):
    return os.path.join(ROOT, "examples", name)


class Scenario:
    def __init__(self, name, motes, time, topology=None, link=None, flood_at=None, seeds=3, options=()):
        self.name, self.motes, self.time = name, motes, time
        self.topology, self.link, self.flood_at, self.seeds = topology, link, flood_at, seeds
        self.options = tuple(options)  # more simulator options, for both models


def link_file(p, folder):
    """Two motes that hear each other with bit loss p both ways."""
    path = os.path.join(folder, f"link_{p}.nss")
    with open(path, "w") as f:
        f.write(f"0:1:{p}\n1:0:{p}\n")
    return path


def chain_file(motes, near, two_apart, folder):
    """Motes in a line, each hearing its neighbours with bit loss `near` and the motes
    two away with `two_apart`, both ways; no other links."""
    path = os.path.join(folder, f"chain{motes}_{near}_{two_apart}.nss")
    with open(path, "w") as f:
        for a in range(motes):
            for b in range(motes):
                loss = {1: near, 2: two_apart}.get(abs(a - b))
                if loss is not None:
                    f.write(f"{a}:{b}:{loss}\n")
    return path


def random_field(motes, folder):
    """A field of `motes` scattered at one mote per unit of area, with the loss law of
    the shipped fields (tools/topo/varnel_topo.py, the same seed and reach as field100)."""
    name = os.path.join(folder, f"field{motes}")
    subprocess.run([sys.executable, os.path.join(ROOT, "tools", "topo", "varnel_topo.py"), "field",
                    "--motes", str(motes), "--density", "1", "--seed", "7", "--reach", "2.2", "--out", name,
                    "--quiet"], check=True)
    return name + ".nss"


def cell_file(motes, p, folder):
    """One radio cell over lossy links: every mote hears every other with bit loss p."""
    path = os.path.join(folder, f"cell{motes}_{p}.nss")
    with open(path, "w") as f:
        for a in range(motes):
            for b in range(motes):
                if a != b:
                    f.write(f"{a}:{b}:{p}\n")
    return path


# Motes that boot in step (-b=0: mote i at tick i) start their timers, and so
# their sends, together: the regime of same-tick starts and collisions. (In
# the one-cell model without losses such a run is the same whatever the
# seed, in both models, so seeds cannot judge it: the cell's links lose the
# shipped fields' least, 0.05 % of the bits.)
SYNCHRONISED = ("-b=0", "-a=random")


def synchronised_set(folder):
    return [
        Scenario("S1 cell of 10, synchronised starts", 10, 600, topology=cell_file(10, 0.0005, folder), seeds=10,
                 options=SYNCHRONISED),
        Scenario("S2 50-mote random field, synchronised starts", 50, 600, topology=random_field(50, folder),
                 seeds=5, options=SYNCHRONISED),
    ]


def short_set(folder):
    return [
        Scenario("L1 link p=0.01", 2, 1200, topology=link_file(0.01, folder), link=0.01, seeds=12),
        Scenario("L1 link p=0.02", 2, 1200, topology=link_file(0.02, folder), link=0.02, seeds=12),
        # Runs in which a mote never joins the tree make grid3x3's figures heavy-tailed:
        # fewer seeds than 12 in the one round of --short fail a gate by chance.
        Scenario("N3 grid3x3", 9, 620, topology=example("grid3x3.nss"), seeds=12),
    ]


def full_set(folder):
    links = [Scenario(f"L1 link p={p}", 2, 2000, topology=link_file(p, folder), link=p, seeds=5)
             for p in (0.001, 0.005, 0.01, 0.02, 0.03)]
    shipped = [Scenario(f"N{i} {name}", motes, 900, topology=example(f"{name}.nss"), seeds=10)
               for i, (name, motes) in enumerate(
                   [("even_chain", 5), ("line5", 5), ("grid3x3", 9), ("grid5x5", 25), ("field100", 100)], 1)]
    return links + shipped + [
        Scenario("N6 cell of 100", 100, 300, seeds=5),
        Scenario("N7 cell of 1000", 1000, 120, seeds=3),
        Scenario("N8 field1000", 1000, 300, topology=example("field1000.nss"), seeds=3),
        Scenario("N9 grid5x5, set-rate flood at 400 s", 25, 900, topology=example("grid5x5.nss"), flood_at=400,
                 seeds=10),
        # Every link marginal: the tree grows one hop at a time over links that
        # lose a fifth of their frames (two apart, two thirds). Its tree figures
        # are heavy-tailed: a hidden pair that boots within milliseconds collides
        # at every route period and holds back the motes between them for
        # hundreds of seconds, in both models, so they take many seeds.
        Scenario("C1 chain of 15 marginal links", 15, 900, topology=chain_file(15, 0.009, 0.024, folder), seeds=30),
    ] + synchronised_set(folder)


class Collector:
    """What one run shows, read from its events as they come (see measure())."""

    def __init__(self, motes):
        n = motes
        self.updates = [0] * n        # route updates sent
        self.sent = [0] * n           # data frames sent
        self.frames = [0] * n         # every frame sent
        self.arrived = [0] * n        # readings at node 0, by origin
        self.crc_passed = [0] * n     # receptions that passed the CRC (CrcFilter)
        self.crc_failed = [0] * n
        self.queue_full = [0] * n     # records the send queue refused
        self.acked_to = [0] * n       # data frames addressed to the mote and acknowledged by it
        self.forwarded = [0] * n      # data frames sent on for another origin
        self.mac_latency = []         # seconds from the queue's send to its send-done, pooled
        self._pending = [[] for _ in range(n)]  # addresses of the queued records, oldest first
        self._started = [None] * n

    def radio(self, event):
        m, rec = event.mote, event.record
        self.frames[m] += 1
        if rec.type == ROUTE_UPDATE:
            self.updates[m] += 1
        elif rec.type == READING:
            self.sent[m] += 1
            reading = event.reading
            if reading is not None and reading.origin != m:
                self.forwarded[m] += 1
            if rec.ack and rec.addr < len(self.acked_to):
                self.acked_to[rec.addr] += 1

    def debug(self, event):
        m, text = event.mote, event.text
        if text.startswith("CrcFilter: Packet passed CRC"):
            self.crc_passed[m] += 1
        elif text.startswith("CrcFilter: Packet failed CRC"):
            self.crc_failed[m] += 1
        elif text.startswith("QueuedSend: Successfully queued msg to "):
            self._pending[m].append(int(text.split("to ", 1)[1].split(",", 1)[0], 16))
        elif text.startswith("QueuedSend: queue is full"):
            self.queue_full[m] += 1
        elif text.startswith("QueuedSend: sending msg"):
            over_radio = bool(self._pending[m]) and self._pending[m][0] != UART_ADDRESS
            self._started[m] = event.time if over_radio else None
        elif text.startswith("QueuedSend: send request failed"):
            self._started[m] = None
        elif text.startswith("qent ") and "dequeued" in text:
            if self._started[m] is not None:
                self.mac_latency.append((event.time - self._started[m]) / TICKS_PER_SECOND)
            self._started[m] = None
            if self._pending[m]:
                self._pending[m].pop(0)


def snapshot(sim):
    """Each mote's hop count and its neighbour table's receive estimates, read by name."""
    hops, estimates = [], {}
    for mote in range(sim.motes):
        hops.append(sim.read_int(mote, "MultiHopLEPSM$gbCurrentHopCount"))
        table = sim.read_variable(mote, "MultiHopLEPSM$NeighborTbl")
        for i in range(0, len(table) - TABLE_ENTRY + 1, TABLE_ENTRY):
            neighbour = int.from_bytes(table[i:i + 2], "little")
            if table[i + 10] & NBRFLAG_VALID:
                estimates[(mote, neighbour)] = table[i + 13]
    return {"hops": hops, "estimates": estimates}


def measure(sc, seed, packet, binary, lumetra):
    """One run: per-mote figures of lumetra stats and lumetra energy, and what its
    radio events, debug lines and variables show (Collector, snapshot())."""
    extra = [*sc.options, *(["-r=packet"] if packet else [])]
    seen = Collector(sc.motes)
    snapshots = {}
    times = [t for t in SNAPSHOT_S if t < sc.time]
    with Simulation(sc.motes, topology=sc.topology, seed=seed, time=sc.time, extra_args=extra, binary=binary,
                    lumetra=lumetra, dbg="usr2,crc", power=True) as sim:
        for i, t in enumerate(times):
            sim.interrupt(SNAPSHOT_MARKER + i, at=t)
        if sc.flood_at is not None:
            sim.flood("setrate", 1024, at=sc.flood_at)
        for event in sim.events(("radio", "reading", "debug", "interrupt")):
            if event.kind == "debug":
                seen.debug(event)
            elif event.kind == "radio":
                seen.radio(event)
            elif event.kind == "reading":
                seen.arrived[event.reading.origin] += 1
            elif event.record.id >= SNAPSHOT_MARKER:
                snapshots[times[event.record.id - SNAPSHOT_MARKER]] = snapshot(sim)
        st = sim.stats()
        energy = sim.energy()
    run = {k: v for k, v in vars(seen).items() if not k.startswith("_")}
    run.update({"motes": st.motes, "network": st.network, "energy": energy["motes"], "snapshots": snapshots,
                "time": sc.time, "seed": seed})
    return run


def p90_parent(run):
    times = sorted(m["first_parent_s"] if m["first_parent_s"] is not None else run["time"]
                   for m in run["motes"] if m["mote"] != 0)
    return times[max(0, math.ceil(0.9 * len(times)) - 1)] if times else 0.0


def heard_frames(sc, run):
    """Frames times the receivers that can hear them: each frame counts once per
    mote its sender has a link to (every other mote with the simple radio)."""
    out = out_degrees(sc)
    return sum(f * out[m] for m, f in enumerate(run["frames"]))


def out_degrees(sc):
    if sc.topology is None:
        return [sc.motes - 1] * sc.motes
    out = [0] * sc.motes
    with open(sc.topology) as f:
        for line in f:
            parts = line.strip().split(":")
            if len(parts) == 3 and parts[0].isdigit() and int(parts[0]) < sc.motes and int(parts[1]) < sc.motes:
                out[int(parts[0])] += 1
    return out


def ratio(a, b):
    return a / b if b else 0.0


def scalar_statistics(sc, runs):
    """Per statistic: its value in each run (seed), None where the run has none (no
    reading delivered, no mote with a route)."""
    others = max(1, sc.motes - 1)
    hours = sc.time / 3600.0
    out = {
        "delivery ratio, network": [r["network"]["delivery_ratio"] or 0.0 for r in runs],
        "mean hops": [r["network"]["hops_mean"] for r in runs],
        "latency, network mean (s)": [r["network"]["latency_mean_s"] for r in runs],
        "latency, network median (s)": [r["network"]["latency_median_s"] for r in runs],
        "90 % have a parent (s)": [p90_parent(r) for r in runs],
        "parent changes per mote-hour": [r["network"]["parent_changes"] / others / hours for r in runs],
        "route updates per mote": [sum(r["updates"]) / sc.motes for r in runs],
        "CRC failures per reception": [ratio(sum(r["crc_failed"]), sum(r["crc_failed"]) + sum(r["crc_passed"]))
                                       for r in runs],
        "missed synchronisations per frame heard": [
            1 - ratio(sum(r["crc_failed"]) + sum(r["crc_passed"]), heard_frames(sc, r)) for r in runs],
        "queue-full drops per mote-hour": [sum(r["queue_full"]) / sc.motes / hours for r in runs],
        "forward drops per mote-hour": [
            sum(max(0, a - f) for a, f in zip(r["acked_to"][1:], r["forwarded"][1:])) / others / hours
            for r in runs],
        "transmit time per mote (s)": [statistics.fmean(m["radio_tx_s"] for m in r["energy"]) for r in runs],
        "energy per mote (J)": [statistics.fmean(m["total_J"] for m in r["energy"]) for r in runs],
    }
    for t in SNAPSHOT_S:
        if all(t in r["snapshots"] for r in runs):
            out[f"mean tree depth at {t} s"] = [tree_mean(r["snapshots"][t]["hops"]) for r in runs]
    return out


def per_mote_statistics(sc, runs):
    """Per mote (node 0 aside): (kind, mote) -> its value in each run."""
    out = {}
    for mote in range(1, sc.motes):
        out[("delivery ratio", mote)] = [r["motes"][mote]["delivery_ratio"] or 0.0 for r in runs]
        out[("transmit time (s)", mote)] = [r["energy"][mote]["radio_tx_s"] for r in runs]
        out[("energy (J)", mote)] = [r["energy"][mote]["total_J"] for r in runs]
    return out


def tree_mean(hops):
    """The mean hop count of the motes with a route; None if none has one (a tree of
    no depth is not a tree of depth 0)."""
    depths = [h for h in hops[1:] if h != ROUTE_INVALID]
    return statistics.fmean(depths) if depths else None


def depth_histogram(runs, t):
    counts = {}
    for r in runs:
        for h in r["snapshots"][t]["hops"][1:]:
            key = "none" if h == ROUTE_INVALID else h
            counts[key] = counts.get(key, 0) + 1
    return counts


def link_estimates(runs, t):
    """(mote, neighbour) -> the receive estimates of the runs that hold that entry."""
    out = {}
    for r in runs:
        for pair, est in r["snapshots"][t]["estimates"].items():
            out.setdefault(pair, []).append(est)
    return out


def mean_estimate_difference(a, b):
    """The mean over the pairs both hold of |mean a - mean b|, the mean standard error
    of those differences, and the number of pairs."""
    common = sorted(set(a) & set(b))
    if not common:
        return 0.0, 0.0, 0
    d = statistics.fmean(abs(statistics.fmean(a[p]) - statistics.fmean(b[p])) for p in common)
    return d, statistics.fmean(vs.standard_error(a[p], b[p]) for p in common), len(common)


def pooled_prr(runs):
    """Mote 1's data frames that node 0 took, over every run."""
    sent = sum(r["sent"][1] for r in runs)
    got = sum(r["arrived"][1] for r in runs)
    return got, sent


def bound(name, bit_mean):
    """The gate's bound on |packet - bit| for a statistic whose bit-model mean is `bit_mean`."""
    relative = {
        "latency, network mean (s)": 0.10, "latency, network median (s)": 0.10,
        "CRC failures per reception": 0.20, "missed synchronisations per frame heard": 0.20,
        "transmit time per mote (s)": 0.05, "transmit time (s)": 0.05,
        "energy per mote (J)": 0.02, "energy (J)": 0.02,
    }
    if name in relative:
        return relative[name] * abs(bit_mean)
    if name == "delivery ratio, network":
        return 0.02
    if name == "delivery ratio":
        return 0.05 if 0.1 < bit_mean < 0.9 else math.inf
    if name == "mean hops" or name.startswith("mean tree depth"):
        return 0.1
    if name == "90 % have a parent (s)":
        return ROUTE_PERIOD_S
    if name == "parent changes per mote-hour":
        return max(0.2 * bit_mean, 1.0)
    if name == "route updates per mote":
        return 0.02 * bit_mean
    if name in ("queue-full drops per mote-hour", "forward drops per mote-hour"):
        return max(0.25 * bit_mean, 1.0)
    return math.inf


class Row:
    """One line of a scenario's table."""

    def __init__(self, name, bit, again, packet, d, dbb, limit, verdict, note=""):
        self.name, self.bit, self.again, self.packet = name, bit, again, packet
        self.d, self.dbb, self.limit, self.verdict, self.note = d, dbb, limit, verdict, note
        self.known = None  # the issue item of a known divergence that fails this gate


def compare_means(name, kind, a, b, p):
    """The Row of a statistic known per run, judged on its means over the seeds.

    A run without a value (None) is left out of the means and named in the row's
    note: counted as 0 it would move a mean by its share of the seeds (one run
    of 16 without a tree takes 0.15 off a mean depth of 2.4). How often a run
    has none shows in the statistics that count it: the delivery ratio, the
    depth distribution's "none"."""
    lists = [[x for x in xs if x is not None] for xs in (a, b, p)]
    missing = [len(xs) - len(kept) for xs, kept in zip((a, b, p), lists)]
    a, b, p = lists
    note = ", ".join(f"{n} run(s) of the {side} without a value left out"
                     for side, n in zip(("bit model", "bit model on other seeds", "packet model"), missing) if n)
    if not a or not p:
        if not a and not p:
            return None
        # Only one of the two models has a value in any run.
        ma, mp = (statistics.fmean(xs) if xs else math.nan for xs in (a, p))
        return Row(name, ma, math.nan, mp, math.inf, math.nan, bound(kind, ma if a else mp), vs.FAIL,
                   note or "no run of one model has a value")
    ma, mp = statistics.fmean(a), statistics.fmean(p)
    mb = statistics.fmean(b) if b else math.nan
    limit = bound(kind, ma)
    if limit == math.inf:
        return None
    d = abs(mp - ma)
    dbb = abs(mb - ma) if b else math.inf  # the bit model's own spread unknown: undecided
    return Row(name, ma, mb, mp, d, dbb, limit, vs.verdict(d, dbb, limit, vs.half_width(a, p)), note)


def judge(sc, bit_a, bit_b, packet):
    """The scenario's Rows: bit model, bit model on other seeds, packet model."""
    rows = []
    if sc.link is not None:
        (ga, na), (gb, nb), (gp, npk) = pooled_prr(bit_a), pooled_prr(bit_b), pooled_prr(packet)
        pa, pb, pp = ratio(ga, na), ratio(gb, nb), ratio(gp, npk)
        sigma = math.sqrt(max(pa * (1 - pa), 1e-9) * (1 / max(na, 1) + 1 / max(npk, 1)))
        d, dbb = abs(pp - pa), abs(pb - pa)
        limit = min(0.015, 2 * sigma)
        _, pvalue = vs.two_proportion_test(gp, max(npk, 1), ga, max(na, 1))
        rows.append(Row("PRR of the link", pa, pb, pp, d, dbb, limit, vs.verdict(d, dbb, limit, Z95 * sigma),
                        f"binomial p = {pvalue:.3g}"))
    sa, sb, sp = scalar_statistics(sc, bit_a), scalar_statistics(sc, bit_b), scalar_statistics(sc, packet)
    for name in sa:
        if name in sb and name in sp:
            row = compare_means(name, name, sa[name], sb[name], sp[name])
            if row is not None:
                rows.append(row)
    for t in SNAPSHOT_S:
        if not all(t in r["snapshots"] for r in (*bit_a, *bit_b, *packet)):
            continue
        ha, hb, hp = depth_histogram(bit_a, t), depth_histogram(bit_b, t), depth_histogram(packet, t)
        d, dbb = vs.total_variation(hp, ha), vs.total_variation(hb, ha)
        rows.append(Row(f"tree depth distribution at {t} s (total variation)", math.nan, math.nan, math.nan,
                        d, dbb, 0.10, vs.verdict(d, dbb, 0.10, vs.total_variation_half_width(
                            [depth_histogram([r], t) for r in packet], [depth_histogram([r], t) for r in bit_a]))))
    last = max((t for t in SNAPSHOT_S if all(t in r["snapshots"] for r in (*bit_a, *bit_b, *packet))), default=None)
    if last == LINK_ESTIMATE_S:
        ea, eb, ep = link_estimates(bit_a, last), link_estimates(bit_b, last), link_estimates(packet, last)
        (d, se, n), (dbb, _, _) = mean_estimate_difference(ep, ea), mean_estimate_difference(eb, ea)
        rows.append(Row(f"link estimates at {last} s, mean |difference| (of 255)", math.nan, math.nan, math.nan,
                        d, dbb, 10.0, vs.verdict(d, dbb, 10.0, Z95 * se), f"{n} neighbour pairs"))
    la = [x for r in bit_a for x in r["mac_latency"]]
    lb = [x for r in bit_b for x in r["mac_latency"]]
    lp = [x for r in packet for x in r["mac_latency"]]
    if la and lp:
        d, dbb = vs.ks_distance(lp, la), vs.ks_distance(lb, la)
        rows.append(Row("MAC latency, send to send-done (KS distance)", statistics.median(la), statistics.median(lb),
                        statistics.median(lp), d, dbb, 0.05, vs.verdict(d, dbb, 0.05, vs.ks_critical_clustered(
                            [r["mac_latency"] for r in packet], [r["mac_latency"] for r in bit_a])),
                        f"medians in s; {len(la)}, {len(lb)}, {len(lp)} sends"))
    rows += per_mote_rows(sc, bit_a, bit_b, packet)
    return rows


# Per-mote statistics tested as a family, and the name of their Benjamini-Hochberg row.
PER_MOTE_FAMILIES = {"delivery ratio": "per-mote delivery", "transmit time (s)": "per-mote transmit time",
                     "energy (J)": "per-mote energy"}


def per_mote_rows(sc, bit_a, bit_b, packet):
    """Per-mote rows, and for each per-mote statistic the Benjamini-Hochberg row of its tests.

    A network of N motes gives N - 1 tests of each statistic, so some beyond their bound
    by chance are to be expected; only the motes the corrected test (Welch's t over the
    seeds, false discovery rate BH_Q) finds significant can fail, and at most a share
    BH_SHARE of the motes may be flagged."""
    ma, mb, mp = per_mote_statistics(sc, bit_a), per_mote_statistics(sc, bit_b), per_mote_statistics(sc, packet)
    rows, pvalues = [], {kind: [] for kind in PER_MOTE_FAMILIES}
    for (kind, mote) in ma:
        row = compare_means(f"{kind}, mote {mote}", kind, ma[(kind, mote)], mb[(kind, mote)], mp[(kind, mote)])
        if row is not None:
            rows.append(row)
        if len(ma[(kind, mote)]) > 1:
            pvalues[kind].append((mote, vs.welch_t_test(mp[(kind, mote)], ma[(kind, mote)])[2]))
    for kind, family in PER_MOTE_FAMILIES.items():
        if not pvalues[kind]:
            continue
        flags = vs.benjamini_hochberg([p for _, p in pvalues[kind]], BH_Q)
        significant = {m for (m, _), f in zip(pvalues[kind], flags) if f}
        mine = {int(row.name.rpartition(", mote ")[2]): row for row in rows
                if row.name.rpartition(", mote ")[0] == kind}
        # A mote beyond the bound that the corrected test does not find significant is
        # not decided by these seeds; one the test finds significant but whose row
        # passes (a difference within the bound, or none) is not flagged: the bound
        # says how large a difference may be, the test only that it is there.
        for mote, row in mine.items():
            if row.verdict == vs.FAIL and mote not in significant:
                row.verdict, row.note = vs.UNDECIDED, "not significant after Benjamini-Hochberg"
        flagged = [m for m, _ in pvalues[kind] if m in significant and m in mine and mine[m].verdict != vs.PASS]
        allowed = math.floor(BH_SHARE * len(pvalues[kind]))
        rows.append(Row(f"{family}, motes flagged by Benjamini-Hochberg (q = {BH_Q})", math.nan, math.nan,
                        math.nan, len(flagged), math.nan, allowed, vs.PASS if len(flagged) <= allowed else vs.FAIL,
                        f"of {len(pvalues[kind])} motes (Welch t over seeds)"
                        + (f": {', '.join(map(str, flagged))}" if flagged else "")))
    return rows


def known_failure(sc, row):
    """The issue item of a divergence already known to fail this row's gate, or None."""
    for scenario, statistic, item in KNOWN_FAILURES:
        if scenario in sc.name and row.name.startswith(statistic):
            return item
    return None


def file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


class RunStore:
    """Keeps every run's measurements in a folder (--keep), one JSON file a run, so that a
    validation stopped part-way, or judged again under a changed rule, runs only the
    runs it does not hold yet. A run is taken again only when everything that made it
    is the same: the scenario (its topology file's content too), the seed, the model and
    its variant, MEASURED, and the simulator and lumetra binaries, by the SHA-256 of
    their files. Anything else is run anew and its file replaced."""

    def __init__(self, folder, binaries_by_side, lumetra, variant):
        self.folder = folder
        try:
            os.makedirs(folder, exist_ok=True)
            probe = os.path.join(folder, ".writable")
            with open(probe, "w"):
                pass
            os.remove(probe)
        except OSError as e:
            raise SystemExit(f"--keep {folder}: cannot write runs there: {e.strerror or e}") from None
        lumetra_digest = file_digest(binaries.find("lumetra", lumetra))
        self.makers = {side: {"varnel": file_digest(binaries.find("varnel", b)), "lumetra": lumetra_digest}
                       for side, b in binaries_by_side.items()}
        self.variant = variant
        self.kept = 0

    def _key(self, sc, side, seed):
        packet = side == "packet"
        return {"measured": MEASURED, "scenario": sc.name, "motes": sc.motes, "time": sc.time,
                "options": list(sc.options), "flood_at": sc.flood_at, "link": sc.link,
                "topology": file_digest(sc.topology) if sc.topology else None,
                "model": "packet" if packet else "bit", "variant": self.variant if packet else None,
                "seed": seed, "binaries": self.makers[side]}

    def _path(self, key):
        name = hashlib.sha256(json.dumps(key, sort_keys=True).encode()).hexdigest()[:32]
        return os.path.join(self.folder, f"{name}.json")

    def load(self, sc, side, seed):
        key = self._key(sc, side, seed)
        try:
            with open(self._path(key)) as f:
                held = json.load(f)
        except FileNotFoundError:
            return None
        except (OSError, ValueError) as e:
            print(f"\n--keep: {self._path(key)} is unreadable ({e}); running {sc.name}, {side}, seed {seed} again",
                  file=sys.stderr)
            return None
        if held.get("key") != key:
            return None
        self.kept += 1
        return run_from_json(held["run"])

    def save(self, sc, side, seed, run):
        key = self._key(sc, side, seed)
        path = self._path(key)
        with tempfile.NamedTemporaryFile("w", dir=self.folder, suffix=".part", delete=False) as f:
            json.dump({"key": key, "run": run_to_json(run)}, f)
        os.replace(f.name, path)


def run_to_json(run):
    """A run as JSON holds it: snapshot times as text, each neighbour-table entry as [mote, neighbour, estimate]."""
    out = dict(run)
    out["snapshots"] = {str(t): {"hops": snap["hops"],
                                 "estimates": [[m, n, e] for (m, n), e in sorted(snap["estimates"].items())]}
                        for t, snap in run["snapshots"].items()}
    return out


def run_from_json(held):
    out = dict(held)
    out["snapshots"] = {int(t): {"hops": snap["hops"], "estimates": {(m, n): e for m, n, e in snap["estimates"]}}
                        for t, snap in held["snapshots"].items()}
    return out


def run_all(plan, binaries_by_side, lumetra, jobs, store=None):
    """Runs every (scenario, side, seed) of `plan` in processes of their own, each side on
    its own binary, taking what `store` holds; results by (name, side)."""
    results = {}
    started = time.time()
    todo = []
    for sc, side, seed in plan:
        held = store.load(sc, side, seed) if store else None
        if held is not None:
            results.setdefault((sc.name, side), []).append(held)
        else:
            todo.append((sc, side, seed))
    kept = len(plan) - len(todo)
    with concurrent.futures.ProcessPoolExecutor(max_workers=jobs) as pool:
        futures = {pool.submit(measure, sc, seed, side == "packet", binaries_by_side[side], lumetra): (sc, side, seed)
                   for sc, side, seed in todo}
        for done, future in enumerate(concurrent.futures.as_completed(futures), 1):
            sc, side, seed = futures[future]
            run = future.result()
            if store:
                store.save(sc, side, seed, run)
            results.setdefault((sc.name, side), []).append(run)
            print(f"\r{done}/{len(futures)} runs" + (f" ({kept} more kept from before)" if kept else "")
                  + f", {time.time() - started:.0f} s", end="", file=sys.stderr, flush=True)
    if kept and not todo:
        print(f"all {kept} runs kept from before", end="", file=sys.stderr)
    print(file=sys.stderr)
    for runs in results.values():
        runs.sort(key=lambda r: r["seed"])
    return results


def seeds_of(side, first, count):
    """Seeds `first` to `first + count - 1` of a side's own range (the three never share a seed)."""
    return [SEED_BASE[side] + i for i in range(first, first + count)]


def plan_for(scenarios, done, count):
    """The runs of one more round: `count` new seeds per side after the `done` ones."""
    return [(sc, side, seed) for sc in scenarios for side in SIDES
            for seed in seeds_of(side, done[sc.name] + 1, count[sc.name])]


def fmt(x):
    if isinstance(x, float) and math.isnan(x):
        return ""
    return "inf" if x == math.inf else f"{x:.4g}"


def print_table(sc, seeds, rows):
    print(f"\n### {sc.name} ({sc.motes} motes, {sc.time} s, {seeds} seeds per model)\n")
    print("| statistic | bit | bit, other seeds | packet | packet - bit | bit - bit | bound | verdict |")
    print("|---|---|---|---|---|---|---|---|")
    hidden = 0
    for row in rows:
        if sc.motes > 25 and ", mote " in row.name and row.verdict == vs.PASS:
            hidden += 1
            continue
        verdict = row.verdict
        if verdict == vs.UNDECIDED:
            verdict = "undecided (bit - bit > bound)" if row.dbb > row.limit else "undecided"
        elif row.known:
            verdict = f"known failure ({row.known})" if verdict == vs.FAIL else f"{verdict}, listed as a known failure"
        name = f"{row.name} ({row.note})" if row.note else row.name
        print(f"| {name} | {fmt(row.bit)} | {fmt(row.again)} | {fmt(row.packet)} | {fmt(row.d)} | {fmt(row.dbb)} "
              f"| {fmt(row.limit)} | {verdict} |")
    if hidden:
        print(f"\n{hidden} more per-mote rows passed.")


def version_of(varnel_path):
    try:
        return subprocess.run([varnel_path, "--version"], capture_output=True, text=True,
                              timeout=60).stdout.strip() or "no version printed"
    except (OSError, subprocess.SubprocessError) as e:
        return f"no version ({e})"


def provenance(binary, lumetra, bit_binary=None):
    """The report's first line: the command that made it and the binaries it ran."""
    varnel_path, lumetra_path = binaries.find("varnel", binary), binaries.find("lumetra", lumetra)
    command = shlex.join(["tools/validate/packet_radio_validation.py", *sys.argv[1:]])
    line = f"Made by `{command}` with {version_of(varnel_path)} at {varnel_path}"
    bit_path = binaries.find("varnel", bit_binary) if bit_binary else varnel_path
    if bit_path != varnel_path:
        line += f" (the bit model's runs with {version_of(bit_path)} at {bit_path})"
    return line + f" and lumetra at {lumetra_path}."


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    size = ap.add_mutually_exclusive_group(required=True)
    size.add_argument("--short", action="store_true", help="link tests at two losses and grid3x3")
    size.add_argument("--full", action="store_true", help="every scenario")
    ap.add_argument("--variant", choices=["no-sync-loss", "no-collisions"], help="a wrong packet model")
    ap.add_argument("--expect-failure", action="store_true", help="succeed only if some gate fails")
    ap.add_argument("--scenario", default=None, help="only the scenarios whose name contains this")
    ap.add_argument("--exclude", action="append", default=[], metavar="TEXT",
                    help="leave out the scenarios whose name contains TEXT (may be given again; "
                         "\"L2\" leaves out the collision sweep)")
    ap.add_argument("--seeds", type=int, default=None, help="seeds per model instead of each scenario's own")
    ap.add_argument("--rounds", type=int, default=None,
                    help="rounds of seeds at most, each as many again, while a statistic is undecided "
                         "(default 1 for --short, 3 for --full)")
    ap.add_argument("--binary", default=None, help="the varnel binary (default: the built one)")
    ap.add_argument("--bit-binary", default=None,
                    help="the varnel binary of the bit model's runs (default: --binary's), to judge a changed "
                         "packet model against bit-model runs that --keep holds")
    ap.add_argument("--lumetra", default=None, help="the lumetra binary (default: the built one)")
    ap.add_argument("--keep", default=None, metavar="DIR",
                    help="keep every run's measurements in DIR and take from it the runs it already holds "
                         "(same scenario, seed, model and binaries)")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2, help="runs at once")
    args = ap.parse_args()
    if args.variant:
        os.environ["VARNEL_PACKET_VARIANT"] = args.variant  # only the packet model reads it
    # The test suite's short run takes one round: what it leaves undecided is listed
    # as such; --full gives such statistics more seeds.
    rounds = args.rounds if args.rounds is not None else 1 if args.short else 3
    if rounds < 1:
        ap.error(f"--rounds must be at least 1, not {rounds}")
    if args.seeds is not None and args.seeds < 2:
        ap.error(f"--seeds must be at least 2, not {args.seeds}")
    started = time.monotonic()
    with tempfile.TemporaryDirectory() as folder:
        scenarios = short_set(folder) if args.short else full_set(folder)
        if args.scenario:
            scenarios = [sc for sc in scenarios if args.scenario in sc.name]
            if not scenarios and args.scenario not in "L2 collisions":
                ap.error(f"no scenario's name contains {args.scenario!r}")
        for text in args.exclude:
            if not text or not any(text in name for name in [sc.name for sc in scenarios] + ["L2 collisions"]):
                ap.error(f"--exclude {text!r}: no scenario left to run has that in its name")
        scenarios = [sc for sc in scenarios if not any(text in sc.name for text in args.exclude)]
        sweep_collisions = (args.scenario is None or args.scenario in "L2 collisions") and not any(
            text in "L2 collisions" for text in args.exclude)
        if not scenarios and not sweep_collisions:
            ap.error("--exclude leaves no scenario to run")
        print(provenance(args.binary, args.lumetra, args.bit_binary))
        bit_binary = args.bit_binary or args.binary
        by_side = {"bit": bit_binary, "bit again": bit_binary, "packet": args.binary}
        store = RunStore(args.keep, by_side, args.lumetra, args.variant) if args.keep else None
        batch = {sc.name: args.seeds or sc.seeds for sc in scenarios}
        results, seeds, verdicts = {}, {sc.name: 0 for sc in scenarios}, {}
        todo = list(scenarios)
        for round_ in range(rounds):
            if not todo:
                break
            if round_:
                print(f"round {round_ + 1}: more seeds for {', '.join(sc.name for sc in todo)}, "
                      f"where a statistic is undecided", file=sys.stderr)
            new = run_all(plan_for(todo, seeds, batch), by_side, args.lumetra, args.jobs, store)
            for key, runs in new.items():
                results.setdefault(key, []).extend(runs)
            for sc in todo:
                seeds[sc.name] += batch[sc.name]
                rows = judge(sc, *(results[(sc.name, side)] for side in SIDES))
                for row in rows:
                    row.known = known_failure(sc, row)
                verdicts[sc.name] = rows
            todo = [sc for sc in todo if any(r.verdict == vs.UNDECIDED for r in verdicts[sc.name])]
    failed, known, undecided, passed = [], [], [], 0
    for sc in scenarios:
        rows = verdicts[sc.name]
        print_table(sc, seeds[sc.name], rows)
        for row in rows:
            where = f"{sc.name}: {row.name}"
            if row.verdict == vs.FAIL:
                (known if row.known else failed).append(where + (f" [{row.known}]" if row.known else ""))
            elif row.verdict == vs.UNDECIDED:
                undecided.append(where)
            else:
                passed += 1
    if sweep_collisions:
        l2 = collision_sweep.sweep(args.binary, args.lumetra, args.jobs, full=args.full)
        print(f"\n### L2 collisions: a hidden and an exposed pair, the second send `offset` ticks after the first\n")
        print("| pair | packet | offset | bit | packet model | difference | verdict |")
        print("|---|---|---|---|---|---|---|")
        for pair, which, offset, bit, packet, d, ok in collision_sweep.rows_of(l2):
            if ok:
                passed += 1
            else:
                failed.append(f"L2 collisions: {pair} pair, packet {which}, offset {offset}")
            print(f"| {pair} | {which} | {offset} | {bit:.3f} | {packet:.3f} | {d:.3f} | {'pass' if ok else 'FAIL'} |")
    label = f"packet model variant {args.variant}" if args.variant else "packet model"
    print(f"\n{label}: {passed} gate(s) passed, {len(failed)} failed, {len(known)} known failure(s), "
          f"{len(undecided)} undecided after the most seeds tried ({(time.monotonic() - started) / 60:.0f} "
          f"minutes, {args.jobs} runs at once"
          + (f"; {store.kept} runs taken from {args.keep}, made before" if store and store.kept else "") + ")")
    for title, items in (("failed", failed), ("known failures", known), ("undecided (not passed)", undecided)):
        if items:
            print(f"\n{title}:")
            for item in items:
                print(f"- {item}")
    if args.expect_failure:
        # A known failure does not count: the variant must fail a gate the model passes.
        print("expected a failure:", "yes, the gates caught it" if failed else "NO GATE FAILED")
        return 0 if failed else 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
