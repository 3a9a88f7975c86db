#!/usr/bin/env python3
"""Checks that the packet-level radio (-r=packet) gives statistically the same
network as the bit-level radio.

Every scenario runs under both models with the same seeds, and the bit model
once more with other seeds, which measures its own seed-to-seed difference.
A statistic passes its gate when the packet model's difference from the bit
model is within the gate's bound and no larger than 1.5 times the bit
model's own difference (never taken below the noise of the seed means, so a
chance agreement of the two bit-model runs cannot fail a gate by itself).

    packet_radio_validation.py --short          # link tests, grid3x3 and the collision sweep (the test suite's)
    packet_radio_validation.py --full           # every scenario (long)
    packet_radio_validation.py --short --variant no-collisions --expect-failure

With --variant the packet model runs one of its deliberately wrong variants
(no synchronisation loss, or collisions ignored); --expect-failure then
succeeds only if some gate fails, which shows that the gates can fail.
"""
import argparse
import concurrent.futures
import math
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from varnel import Simulation  # noqa: E402

import collision_sweep  # noqa: E402  (beside this file)

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
ROUTE_UPDATE = 250
READING = 17
ROUTE_PERIOD_S = 19.5


def example(name):
    return os.path.join(ROOT, "examples", name)


class Scenario:
    def __init__(self, name, motes, time, topology=None, link=None, flood_at=None, seeds=3):
        self.name, self.motes, self.time = name, motes, time
        self.topology, self.link, self.flood_at, self.seeds = topology, link, flood_at, seeds


def link_file(p, folder):
    """Two motes that hear each other with bit loss p both ways."""
    path = os.path.join(folder, f"link_{p}.nss")
    with open(path, "w") as f:
        f.write(f"0:1:{p}\n1:0:{p}\n")
    return path


def short_set(folder):
    return [
        Scenario("L1 link p=0.01", 2, 1200, topology=link_file(0.01, folder), link=0.01, seeds=12),
        Scenario("L1 link p=0.02", 2, 1200, topology=link_file(0.02, folder), link=0.02, seeds=12),
        Scenario("N3 grid3x3", 9, 600, topology=example("grid3x3.nss"), seeds=8),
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
    ]


def measure(sc, seed, packet, binary, lumetra):
    """One run: per-mote figures of lumetra stats and route updates sent."""
    extra = ["-r=packet"] if packet else []
    updates = [0] * sc.motes
    sent = [0] * sc.motes  # data frames
    arrived = [0] * sc.motes  # readings at node 0, by origin
    with Simulation(sc.motes, topology=sc.topology, seed=seed, time=sc.time, extra_args=extra, binary=binary,
                    lumetra=lumetra) as sim:
        if sc.flood_at is not None:
            sim.flood("setrate", 1024, at=sc.flood_at)
        for event in sim.events(("radio", "reading")):
            if event.kind == "reading":
                arrived[event.reading.origin] += 1
            elif event.record.type == ROUTE_UPDATE:
                updates[event.mote] += 1
            elif event.record.type == READING:
                sent[event.mote] += 1
        st = sim.stats()
    return {"motes": st.motes, "network": st.network, "updates": updates, "sent": sent, "arrived": arrived,
            "time": sc.time}


def p90_parent(run):
    times = sorted(m["first_parent_s"] if m["first_parent_s"] is not None else run["time"]
                   for m in run["motes"] if m["mote"] != 0)
    return times[max(0, math.ceil(0.9 * len(times)) - 1)] if times else 0.0


def statistics_of(sc, runs):
    """Per statistic: the value of each run (seed)."""
    others = max(1, sc.motes - 1)
    hours = sc.time / 3600.0
    out = {
        "delivery ratio, network": [r["network"]["delivery_ratio"] for r in runs],
        "mean hops": [r["network"]["hops_mean"] or 0.0 for r in runs],
        "90 % have a parent (s)": [p90_parent(r) for r in runs],
        "parent changes per mote-hour": [r["network"]["parent_changes"] / others / hours for r in runs],
        "route updates per mote": [sum(r["updates"]) / sc.motes for r in runs],
    }
    for mote in range(1, sc.motes if sc.motes <= 25 else 0):
        out[f"delivery ratio, mote {mote}"] = [r["motes"][mote]["delivery_ratio"] for r in runs]
    return out


def pooled_prr(runs):
    """Mote 1's data frames that node 0 took, over every run."""
    sent = sum(r["sent"][1] for r in runs)
    got = sum(r["arrived"][1] for r in runs)
    return got / sent if sent else 0.0, sent


def bound(name, bit_mean):
    if name == "delivery ratio, network":
        return 0.02
    if name.startswith("delivery ratio, mote"):
        return 0.05 if 0.1 < bit_mean < 0.9 else math.inf
    if name == "mean hops":
        return 0.1
    if name == "90 % have a parent (s)":
        return ROUTE_PERIOD_S
    if name == "parent changes per mote-hour":
        return max(0.2 * bit_mean, 1.0)
    if name == "route updates per mote":
        return 0.02 * bit_mean
    return math.inf


def noise(a, b):
    va = statistics.variance(a) if len(a) > 1 else 0.0
    vb = statistics.variance(b) if len(b) > 1 else 0.0
    return math.sqrt(va / len(a) + vb / len(b))


def judge(sc, bit_a, bit_b, packet):
    """Rows of (statistic, bit, bit again, packet, |d packet|, |d bit|, bound, ok)."""
    rows = []
    if sc.link is not None:
        pa, na = pooled_prr(bit_a)
        pb, _ = pooled_prr(bit_b)
        pp, npk = pooled_prr(packet)
        sigma = math.sqrt(max(pa * (1 - pa), 1e-9) * (1 / max(na, 1) + 1 / max(npk, 1)))
        d, dbb = abs(pp - pa), abs(pb - pa)
        limit = min(0.015, 2 * sigma)
        ok = d <= limit and d <= 1.5 * max(dbb, sigma)
        rows.append(("PRR of the link", pa, pb, pp, d, dbb, limit, ok))
    sa, sb, sp = statistics_of(sc, bit_a), statistics_of(sc, bit_b), statistics_of(sc, packet)
    for name in sa:
        ma, mb, mp = statistics.fmean(sa[name]), statistics.fmean(sb[name]), statistics.fmean(sp[name])
        limit = bound(name, ma)
        if limit == math.inf:
            continue
        d, dbb = abs(mp - ma), abs(mb - ma)
        if dbb > limit and d <= 1.5 * dbb:
            # The bit model itself differs by more than the bound between its
            # two seed sets: this many seeds cannot decide the statistic.
            ok = None
        else:
            ok = d <= limit and d <= 1.5 * max(dbb, noise(sa[name], sp[name]))
        rows.append((name, ma, mb, mp, d, dbb, limit, ok))
    return rows


def run_all(scenarios, binary, lumetra, jobs):
    jobs_list = []
    for sc in scenarios:
        for i in range(sc.seeds):
            jobs_list.append((sc, "bit", 1 + i, False))
            jobs_list.append((sc, "bit again", 1001 + i, False))
            jobs_list.append((sc, "packet", 1 + i, True))
    results = {}
    started = time.time()
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = {pool.submit(measure, sc, seed, packet, binary, lumetra): (sc.name, side)
                   for sc, side, seed, packet in jobs_list}
        for done, future in enumerate(concurrent.futures.as_completed(futures), 1):
            key = futures[future]
            results.setdefault(key, []).append(future.result())
            print(f"\r{done}/{len(futures)} runs, {time.time() - started:.0f} s", end="", file=sys.stderr, flush=True)
    print(file=sys.stderr)
    return results


def fmt(x):
    return "inf" if x == math.inf else f"{x:.4g}"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    size = ap.add_mutually_exclusive_group(required=True)
    size.add_argument("--short", action="store_true", help="link tests at two losses and grid3x3")
    size.add_argument("--full", action="store_true", help="every scenario")
    ap.add_argument("--variant", choices=["no-sync-loss", "no-collisions"], help="a wrong packet model")
    ap.add_argument("--expect-failure", action="store_true", help="succeed only if some gate fails")
    ap.add_argument("--scenario", default=None, help="only the scenarios whose name contains this")
    ap.add_argument("--seeds", type=int, default=None, help="seeds per model instead of each scenario's own")
    ap.add_argument("--binary", default=None, help="the varnel binary (default: the built one)")
    ap.add_argument("--lumetra", default=None, help="the lumetra binary (default: the built one)")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2, help="runs at once")
    args = ap.parse_args()
    if args.variant:
        os.environ["VARNEL_PACKET_VARIANT"] = args.variant  # only the packet model reads it
    with tempfile.TemporaryDirectory() as folder:
        scenarios = short_set(folder) if args.short else full_set(folder)
        if args.scenario:
            scenarios = [sc for sc in scenarios if args.scenario in sc.name]
            if not scenarios and args.scenario not in "L2 collisions":
                ap.error(f"no scenario's name contains {args.scenario!r}")
        if args.seeds is not None:
            if args.seeds < 2:
                ap.error("--seeds must be at least 2")
            for sc in scenarios:
                sc.seeds = args.seeds
        results = run_all(scenarios, args.binary, args.lumetra, args.jobs)
    failed = 0
    undecided = 0
    for sc in scenarios:
        rows = judge(sc, results[(sc.name, "bit")], results[(sc.name, "bit again")], results[(sc.name, "packet")])
        print(f"\n### {sc.name} ({sc.motes} motes, {sc.time} s, {sc.seeds} seeds)\n")
        print("| statistic | bit | bit, other seeds | packet | packet - bit | bit - bit | bound | verdict |")
        print("|---|---|---|---|---|---|---|---|")
        for name, a, b, p, d, dbb, limit, ok in rows:
            failed += 1 if ok is False else 0
            undecided += 1 if ok is None else 0
            verdict = "pass" if ok else "FAIL" if ok is False else "undecided (bit - bit > bound)"
            print(f"| {name} | {fmt(a)} | {fmt(b)} | {fmt(p)} | {fmt(d)} | {fmt(dbb)} | {fmt(limit)} | {verdict} |")
    if args.scenario is None or args.scenario in "L2 collisions":
        l2 = collision_sweep.sweep(args.binary, args.lumetra, args.jobs, full=args.full)
        print(f"\n### L2 collisions: a hidden and an exposed pair, the second send `offset` ticks after the first\n")
        print("| pair | packet | offset | bit | packet model | difference | verdict |")
        print("|---|---|---|---|---|---|---|")
        for pair, which, offset, bit, packet, d, ok in collision_sweep.rows_of(l2):
            failed += 0 if ok else 1
            print(f"| {pair} | {which} | {offset} | {bit:.3f} | {packet:.3f} | {d:.3f} | {'pass' if ok else 'FAIL'} |")
    label = f"packet model variant {args.variant}" if args.variant else "packet model"
    print(f"\n{label}: {failed} gate(s) failed, {undecided} undecided at this number of seeds")
    if args.expect_failure:
        print("expected a failure:", "yes, the gates caught it" if failed else "NO GATE FAILED")
        return 0 if failed else 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
