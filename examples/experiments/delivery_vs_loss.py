#!/usr/bin/env python3
"""Delivery ratio against link loss on a grid.

Every link of a grid (examples/grid3x3.nss, or --topology) gets the same
bit loss, from none to 2 %, and each level runs with a few seeds; the script
prints, per loss level, the share of readings that reached node 0 (mean,
lowest and highest over the seeds) with the mean latency, and writes one CSV
row per run.

    python3 examples/experiments/delivery_vs_loss.py [--topology FILE] [--time 600] [--seeds 3] [--out FILE]

It runs the simulations side by side, one per core, each in a process of
its own (and on ports of its own): the Python side of a run reads and
acknowledges every event, so runs in threads of one process would take
turns on its interpreter. The same study as a sweep:
examples/experiments/grid_loss.toml.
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
from varnel.sweep import links, topology_motes  # noqa: E402

LOSSES = (0.0, 0.002, 0.005, 0.01, 0.015, 0.02)


def run(topology, loss, seed, time):
    """The network's figures for one run: every link at bit loss `loss`."""
    with varnel.Simulation(topology_motes(topology), topology=topology, seed=seed, time=time) as sim:
        with sim.batch():
            for sender, receiver in links(topology):
                sim.set_link(sender, receiver, loss)
        sim.run()
        network = sim.stats().network
    return {"loss": loss, "seed": seed, **{k: network[k] for k in
            ("generated", "delivered", "delivery_ratio", "latency_mean_s", "hops_mean")}}


def run_job(topology, time, job):
    loss, seed = job
    return run(topology, loss, seed, time)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--topology", default=os.path.join(HERE, "..", "grid3x3.nss"),
                   help="the grid (default examples/grid3x3.nss; examples/grid5x5.nss has multi-hop paths)")
    p.add_argument("--time", type=int, default=600, help="simulated seconds per run (default 600)")
    p.add_argument("--seeds", type=int, default=3, help="runs per loss level (default 3)")
    p.add_argument("--out", default="delivery_vs_loss.csv", help="the CSV to write")
    args = p.parse_args()
    jobs = [(loss, seed) for loss in LOSSES for seed in range(1, args.seeds + 1)]
    with concurrent.futures.ProcessPoolExecutor(os.cpu_count()) as pool:
        rows = list(pool.map(functools.partial(run_job, args.topology, args.time), jobs))

    with open(args.out, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=list(rows[0]))
        w.writeheader()
        w.writerows(rows)
    print(f"{'bit loss':>8}  {'delivered':>9}  {'lowest':>6}  {'highest':>7}  {'latency':>8}")
    for loss in LOSSES:
        ratios = [r["delivery_ratio"] or 0.0 for r in rows if r["loss"] == loss]
        latencies = [r["latency_mean_s"] for r in rows if r["loss"] == loss and r["latency_mean_s"] is not None]
        latency = f"{statistics.mean(latencies):.3f} s" if latencies else "-"
        print(f"{loss:8.3f}  {statistics.mean(ratios):9.1%}  {min(ratios):6.1%}  {max(ratios):7.1%}  {latency:>8}")
    print(f"{len(rows)} runs of {args.time} simulated seconds; {args.out}")


if __name__ == "__main__":
    main()
