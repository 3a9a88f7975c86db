#!/usr/bin/env python3
"""What a sleep command does to delivery.

The 5-mote chain of examples/even_chain.nss runs twice per seed: once left
alone, once with a sleep command flooded from node 0 at --sleep seconds and a
wake-up at --wake seconds. From the events of each run the script counts,
per window (routing tree formed, asleep, awake again), the light readings
the motes took (ADC conversions) and the readings that reached node 0, per
simulated minute; it prints the mean over the seeds and writes one CSV row
per run and window. The runs go side by side, each in a process of its own
(see delivery_vs_loss.py).

    python3 examples/experiments/sleep_effect.py [--seeds 3] [--sleep 300] [--wake 420] [--time 600] [--out FILE]
"""
import argparse
import concurrent.futures
import csv
import functools
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "python"))  # the package of this checkout

import varnel  # noqa: E402

CHAIN = os.path.join(HERE, "..", "even_chain.nss")
# The tree of the chain has formed by then (about 150 s with -b=0).
SETTLED = 200.0
LIGHT_SENSOR = 1


def run(seed, commands, args):
    """Rows of one run: per window, readings taken and delivered per simulated minute."""
    windows = [("settled", SETTLED, args.sleep), ("asleep", args.sleep, args.wake), ("awake", args.wake, args.time)]
    taken = {name: 0 for name, _, _ in windows}
    delivered = dict(taken)
    with varnel.Simulation(5, topology=CHAIN, seed=seed, time=args.time, extra_args=["-b=0"]) as sim:
        if commands:
            sim.sleep(at=args.sleep)
            sim.wakeup(at=args.wake)
        for event in sim.events(["adc", "reading"]):
            for name, start, end in windows:
                if start <= event.seconds < end:
                    if event.kind == "reading":
                        delivered[name] += 1
                    elif event.record.port == LIGHT_SENSOR:
                        taken[name] += 1
    return [{"seed": seed, "run": "sleep and wakeup" if commands else "no command", "window": name,
             "start_s": start, "end_s": end, "taken_per_min": 60 * taken[name] / (end - start),
             "delivered_per_min": 60 * delivered[name] / (end - start)} for name, start, end in windows]


def run_job(args, job):
    seed, commands = job
    return run(seed, commands, args)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seeds", type=int, default=3, help="runs of each kind (default 3)")
    p.add_argument("--sleep", type=float, default=300.0, help="when the sleep command goes out (default 300 s)")
    p.add_argument("--wake", type=float, default=420.0, help="when the wake-up goes out (default 420 s)")
    p.add_argument("--time", type=int, default=600, help="simulated seconds per run (default 600)")
    p.add_argument("--out", default="sleep_effect.csv", help="the CSV to write")
    args = p.parse_args()
    if not SETTLED < args.sleep < args.wake < args.time:
        p.error(f"the times must follow one another: {SETTLED:g} < --sleep < --wake < --time")
    jobs = [(seed, commands) for commands in (False, True) for seed in range(1, args.seeds + 1)]
    with concurrent.futures.ProcessPoolExecutor(os.cpu_count()) as pool:
        rows = [row for rows in pool.map(functools.partial(run_job, args), jobs) for row in rows]

    with open(args.out, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=list(rows[0]))
        w.writeheader()
        w.writerows(rows)
    print(f"{'run':<17} {'window':<8} {'seconds':>11}  {'taken/min':>9}  {'delivered/min':>13}")
    for kind in ("no command", "sleep and wakeup"):
        for window in ("settled", "asleep", "awake"):
            mine = [r for r in rows if r["run"] == kind and r["window"] == window]
            span = f"{mine[0]['start_s']:g}-{mine[0]['end_s']:g}"
            print(f"{kind:<17} {window:<8} {span:>11}  {statistics.mean(r['taken_per_min'] for r in mine):9.1f}"
                  f"  {statistics.mean(r['delivered_per_min'] for r in mine):13.1f}")
    print(f"{len(jobs)} runs, mean over {args.seeds} seeds; {args.out}")


if __name__ == "__main__":
    main()
