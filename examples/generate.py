#!/usr/bin/env python3
"""Writes the generated example topologies of this folder.

Connectivity files list directed links "sender:receiver:loss", one per line,
where loss is the probability that a bit sent over the link arrives
inverted. Each one comes with a positions file of the same name ending in
.pos: one "x,y" line per mote, mote 0 first, which the browser view
(lumetra serve --positions) draws the motes at.
Run from anywhere: python3 examples/generate.py
"""
import math
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))


def loss_for(distance, reach):
    """Bit loss growing with distance, from 0.05% close by to 1% at the edge
    of reach. A packet is about a thousand bits, and the byte code corrects
    one flipped bit in each coded byte: at 1% most packets are lost."""
    return round(0.0005 + 0.0095 * (distance / reach) ** 4, 5)


def write(name, positions, reach, header):
    path = os.path.join(HERE, name)
    with open(path, "w") as f:
        for a, pa in enumerate(positions):
            for b, pb in enumerate(positions):
                if a == b:
                    continue
                d = math.dist(pa, pb)
                if d <= reach:
                    f.write(f"{a}:{b}:{loss_for(d, reach)}\n")
    print(f"{path}: {header}")
    write_positions(name, positions, header)


def write_positions(name, positions, header):
    path = os.path.join(HERE, os.path.splitext(name)[0] + ".pos")
    with open(path, "w") as f:
        f.write(f"# {header}: x,y of each mote, mote 0 first\n")
        for x, y in positions:
            f.write(f"{x:.4f},{y:.4f}\n")
    print(f"{path}: positions")


def main():
    grid = [(x, y) for y in range(5) for x in range(5)]
    write("grid5x5.nss", grid, 1.5, "25 motes on a 5 x 5 grid, loss growing with distance")
    rng = random.Random(7)
    field = [(0.0, 0.0)] + [(rng.uniform(0, 10), rng.uniform(0, 10)) for _ in range(99)]
    write("field100.nss", field, 2.2, "100 motes scattered over a 10 x 10 field, node 0 in a corner")
    # The hand-written examples: only their positions are generated.
    write_positions("even_chain.nss", [(0, 0), (0, 1), (1, 0), (1, 1), (2, 0)],
                    "node 0, forwarders 2 and 4 in a chain, leaves 1 and 3")
    write_positions("line5.nss", [(x, 0) for x in range(5)], "5 motes in a line")
    write_positions("grid3x3.nss", [(x, y) for y in range(3) for x in range(3)], "9 motes on a 3 x 3 grid")


if __name__ == "__main__":
    main()
