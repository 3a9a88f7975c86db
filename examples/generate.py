#!/usr/bin/env python3
"""Writes the generated example topologies of this folder.

Connectivity files list directed links "sender:receiver:loss", one per line,
where loss is the probability that a bit sent over the link arrives
inverted. Each one comes with a positions file of the same name ending in
.pos: one "x,y" line per mote, mote 0 first, which the browser view
(lumetra serve --positions) and the plots draw the motes at.

The grid and the field use the loss law of tools/topo/varnel_topo.py (its
defaults: 0.05 % bit loss close by, 1 % at the edge of reach, growing with
the fourth power of distance). The byte code corrects one flipped bit in
every coded byte, so even at the edge about 81 % of the data packets arrive;
the table in docs/topologies.md gives the reception of each loss level.

Run from anywhere: python3 examples/generate.py [FOLDER]
(FOLDER defaults to this one).
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "topo"))
import varnel_topo  # noqa: E402


def main(folder):
    def at(name):
        return os.path.join(folder, name)

    title = "25 motes on a 5 x 5 grid, loss growing with distance"
    varnel_topo.write_topology(at("grid5x5"), varnel_topo.grid_positions(5, 5), varnel_topo.LossLaw(reach=1.5), title)
    print(f"{at('grid5x5')}.nss, .pos: {title}")
    title = "100 motes scattered over a 10 x 10 field, node 0 in a corner"
    field = varnel_topo.field_positions(100, 10.0, 10.0, seed=7)
    varnel_topo.write_topology(at("field100"), field, varnel_topo.LossLaw(reach=2.2), title)
    print(f"{at('field100')}.nss, .pos: {title}")
    # The same density and law over ten times the area: a large network for
    # the packet-level radio (-r=packet).
    title = "1000 motes scattered over a 31.6 x 31.6 field, node 0 in a corner"
    field = varnel_topo.field_positions(1000, 31.6, 31.6, seed=7)
    varnel_topo.write_topology(at("field1000"), field, varnel_topo.LossLaw(reach=2.2), title)
    print(f"{at('field1000')}.nss, .pos: {title}")
    # The hand-written examples: only their positions are generated.
    hand_written = [
        ("even_chain", [(0, 0), (0, 1), (1, 0), (1, 1), (2, 0)],
         "node 0, forwarders 2 and 4 in a chain, leaves 1 and 3"),
        ("line5", [(x, 0) for x in range(5)], "5 motes in a line"),
        ("grid3x3", varnel_topo.grid_positions(3, 3), "9 motes on a 3 x 3 grid"),
    ]
    for name, positions, title in hand_written:
        varnel_topo.write_positions(at(name + ".pos"), positions, title)
        print(f"{at(name)}.pos: {title}")


if __name__ == "__main__":
    if len(sys.argv) > 2:
        sys.exit("usage: generate.py [FOLDER]")
    try:
        main(sys.argv[1] if len(sys.argv) == 2 else HERE)
    except varnel_topo.InputError as e:
        sys.exit(f"generate.py: {e}")
