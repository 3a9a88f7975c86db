#!/usr/bin/env python3
"""Writes a topology for the lossy radio model from mote positions.

    varnel_topo.py grid --cols 5 --rows 5 --out grid5x5
    varnel_topo.py field --motes 100 --size 10 --seed 7 --reach 2.2 --out field100
    varnel_topo.py csv motes.csv --reach 30 --out site
    varnel_topo.py reception 0.005 0.01 0.02

The positions come from a grid, a random field or a CSV of x,y. Every pair of
motes at most the reach apart gets a link each way whose bit loss grows with
distance:

    p(d) = near + (edge - near) * (d / reach) ** exponent,  d <= reach

rounded to 5 decimals (the simulator draws losses in steps of 0.00001).
NAME.nss gets the links, "sender:receiver:loss" one a line, in the order of
the senders and then of the receivers; NAME.pos gets one "x,y" line per mote,
mote 0 first, for the browser view and the plots.

A bit loss p is not a packet loss: the radio codes every byte so that one
flipped bit in it is corrected, and a 14-byte data packet still arrives
about 81 % of the time at p = 0.01. After writing, the tool prints the link
loss and the expected packet reception per distance band, so that a law can
be chosen by the reception it gives; --near-reception and --edge-reception
set the law's ends by reception directly.

Standard library only, so that it runs on any Python 3.8 or later.
"""
import argparse
import math
import os
import random
import re
import sys

# The simulator's mote capacity.
MAX_MOTES = 1000

# Defaults of the loss law: 0.05 % bit loss next to a mote, 1 % at the edge
# of reach, growing with the fourth power of distance. With them a data
# packet arrives 99 % of the time close by and 81 % at the edge.
NEAR_LOSS = 0.0005
EDGE_LOSS = 0.01
EXPONENT = 4.0
# A grid's default reach, in spacings: the diagonal neighbours (1.41) are in
# range, the next-but-one (2) are not.
GRID_REACH = 1.5

# ---------------------------------------------------------------------------
# Expected packet reception for a bit loss p, from the byte code's survival
# formula (measured against the bit-level radio; see the table in docs/topologies.md).
#
# The decoder reads 13 of the 24 coded bits of a byte and decodes by syndrome,
# so whether a byte comes out right depends only on which of those 13 bits
# are flipped. SURVIVING_PATTERNS[k] counts the k-bit error patterns that
# still give the right byte (enumerated over all 2^13 patterns): every single
# error is corrected, and some errors confined to the check bits are harmless.
SURVIVING_PATTERNS = (1, 13, 10, 3, 5)
READ_BITS = 13
# Bytes that follow the start symbol besides the payload: a 5-byte header and
# a 2-byte CRC.
FRAME_OVERHEAD = 7
# A reading's payload.
DATA_PAYLOAD = 14
# Finding the start symbol needs about 8 correct samples.
SYNC_SAMPLES = 8


def byte_survival(p):
    """Probability that one coded byte decodes right at bit loss p."""
    return sum(a * p ** k * (1 - p) ** (READ_BITS - k) for k, a in enumerate(SURVIVING_PATTERNS))


def packet_reception(p, payload=DATA_PAYLOAD):
    """Expected share of packets received over a link of bit loss p when
    nothing else is sending: the start symbol is found ((1-p)^8) and every
    byte decodes right (the CRC then passes). Collisions are not included."""
    return (1 - p) ** SYNC_SAMPLES * byte_survival(p) ** (payload + FRAME_OVERHEAD)


def loss_for_reception(reception, payload=DATA_PAYLOAD):
    """The bit loss at which packet_reception gives `reception` (0 < r <= 1)."""
    lo, hi = 0.0, 0.5  # packet_reception falls monotonically over [0, 0.5]
    for _ in range(80):
        mid = (lo + hi) / 2
        if packet_reception(mid, payload) > reception:
            lo = mid
        else:
            hi = mid
    return (lo + hi) / 2


# ---------------------------------------------------------------------------
# The loss law.


class LossLaw:
    def __init__(self, reach, near=NEAR_LOSS, edge=EDGE_LOSS, exponent=EXPONENT):
        self.reach = reach
        self.near = near
        self.edge = edge
        self.exponent = exponent

    def loss(self, distance):
        """Bit loss of a link over `distance`, None beyond reach."""
        if distance > self.reach:
            return None
        return round(self.near + (self.edge - self.near) * (distance / self.reach) ** self.exponent, 5)

    def describe(self):
        return (f"p(d) = {self.near:.5g} + {self.edge - self.near:.5g} * (d / {self.reach:g})^{self.exponent:g}"
                f" for d <= {self.reach:g}, rounded to 5 decimals")


def links(positions, law):
    """(sender, receiver, loss) for every ordered pair within reach."""
    out = []
    for a, pa in enumerate(positions):
        for b, pb in enumerate(positions):
            if a != b:
                loss = law.loss(math.dist(pa, pb))
                if loss is not None:
                    out.append((a, b, loss))
    return out


# ---------------------------------------------------------------------------
# Positions.


class InputError(Exception):
    """Bad input, reported as one line."""


class UsageError(InputError):
    """A bad combination of options."""


def grid_positions(cols, rows, spacing=1.0):
    """Row by row from mote 0 at (0, 0)."""
    return [(x * spacing, y * spacing) for y in range(rows) for x in range(cols)]


def field_positions(motes, width, height, seed, root="corner"):
    """Mote 0 at a corner (0, 0) or at the centre, the others uniform over
    the field from random.Random(seed), x then y for each."""
    rng = random.Random(seed)
    first = (0.0, 0.0) if root == "corner" else (width / 2, height / 2)
    return [first] + [(rng.uniform(0, width), rng.uniform(0, height)) for _ in range(motes - 1)]


# A plain decimal number, as the positions readers accept it (no "nan",
# "inf" or "1_0", which Python's float() would take).
_NUMBER = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")


def _number(text):
    text = text.strip()
    if not _NUMBER.fullmatch(text):
        return None
    value = float(text)
    return value if math.isfinite(value) else None


def parse_positions(text, name):
    """One "x,y" line per mote, mote 0 first; blank lines and '#' comments are
    skipped, and so is a first line "x,y" (a spreadsheet's header)."""
    positions = []
    seen_line = False
    for number, line in enumerate(text.split("\n"), 1):
        line = line.strip(" \t\r")
        if not line or line.startswith("#"):
            continue
        first, seen_line = not seen_line, True
        if first and line.replace(" ", "").replace("\t", "").lower() == "x,y":
            continue
        fields = line.split(",")
        values = [_number(f) for f in fields] if len(fields) == 2 else [None]
        if None in values:
            raise InputError(f"{name} line {number}: expected x,y (two numbers), found {line[:40]!r}")
        if len(positions) == MAX_MOTES:
            raise InputError(f"{name} line {number}: more than {MAX_MOTES} positions")
        positions.append((values[0], values[1]))
    if not positions:
        raise InputError(f"{name}: no positions (expected one x,y line per mote)")
    return positions


def read_positions(path):
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read((64 << 20) + 1)
    except OSError as e:
        raise InputError(f"cannot read {path}: {e.strerror}") from None
    except UnicodeDecodeError:
        raise InputError(f"{path}: not a text file") from None
    if len(text) > 64 << 20:
        raise InputError(f"{path} is larger than 64 MiB, which is no positions file")
    return parse_positions(text, path)


# ---------------------------------------------------------------------------
# Files.


def nss_text(link_list):
    # The simulator's reader takes no comments, and needs the final newline.
    return "".join(f"{a}:{b}:{loss}\n" for a, b, loss in link_list)


def pos_text(positions, title):
    return f"# {title}: x,y of each mote, mote 0 first\n" + "".join(f"{x:.4f},{y:.4f}\n" for x, y in positions)


def _write(path, text):
    try:
        with open(path, "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
    except OSError as e:
        raise InputError(f"cannot write {path}: {e.strerror}") from None


def write_positions(path, positions, title):
    _write(path, pos_text(positions, title))


def write_topology(base, positions, law, title):
    """Writes base.nss and base.pos; returns the links."""
    link_list = links(positions, law)
    _write(base + ".nss", nss_text(link_list))
    write_positions(base + ".pos", positions, title)
    return link_list


def out_base(name):
    root, ext = os.path.splitext(name)
    return root if ext in (".nss", ".pos") else name


# ---------------------------------------------------------------------------
# The summary printed after writing.


def unreachable(count, link_list):
    """Motes from which no chain of links leads to mote 0."""
    towards = {}
    for a, b, _ in link_list:
        towards.setdefault(b, []).append(a)
    seen, stack = {0}, [0]
    while stack:
        for a in towards.get(stack.pop(), ()):
            if a not in seen:
                seen.add(a)
                stack.append(a)
    return [m for m in range(count) if m not in seen]


def summary(positions, law, link_list, bands=5):
    n = len(positions)
    lines = [f"{len(link_list)} links among {n} motes, {len(link_list) / n:.1f} per mote on average",
             f"loss law: {law.describe()}",
             f"  {'distance':<13} {'links':>6}  {'bit loss':<17}  data packets received (expected)"]
    width = law.reach / bands
    for i in range(bands):
        lo, hi = i * width, (i + 1) * width
        count = sum(1 for a, b, _ in link_list
                    if lo < math.dist(positions[a], positions[b]) <= hi or (i == 0 and positions[a] == positions[b]))
        p_lo, p_hi = law.loss(lo), law.loss(hi)
        r_lo, r_hi = packet_reception(p_lo), packet_reception(p_hi)
        lines.append(f"  {lo:>5.3g} - {hi:<5.3g} {count:>6}  {p_lo:.5f} - {p_hi:.5f}  {100 * r_lo:.1f} % - {100 * r_hi:.1f} %")
    lines.append("  (a 14-byte data packet with nobody else sending: (1-p)^8 * P_byte(p)^21)")
    cut_off = unreachable(n, link_list)
    if cut_off:
        shown = ", ".join(map(str, cut_off[:20])) + (", ..." if len(cut_off) > 20 else "")
        many = "motes have" if len(cut_off) > 1 else "mote has"
        lines.append(f"  warning: {len(cut_off)} {many} no chain of links to mote 0: {shown}")
    return "\n".join(lines)


# ---------------------------------------------------------------------------
# Command line.


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line that names what is wrong, as everywhere in Varnel.
        self.exit(2, f"{self.prog}: {message} (see --help)\n")


def _positive(text):
    value = _number(text)
    if value is None or value <= 0:
        raise argparse.ArgumentTypeError(f"{text!r} is not a positive number")
    return value


def _count(text):
    if not re.fullmatch(r"\d+", text.strip()) or not 1 <= int(text) <= MAX_MOTES:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number from 1 to {MAX_MOTES}")
    return int(text)


def _probability(text):
    value = _number(text)
    if value is None or not 0 <= value <= 1:
        raise argparse.ArgumentTypeError(f"{text!r} is not a probability from 0 to 1")
    return value


def _reception(text):
    value = _number(text)
    if value is None or not 0 < value <= 1:
        raise argparse.ArgumentTypeError(f"{text!r} is not a share above 0 and at most 1")
    return value


def _seed(text):
    if not re.fullmatch(r"[+-]?\d+", text.strip()):
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number")
    return int(text)


def _add_law_options(p, reach_default):
    law = p.add_argument_group("loss law", "p(d) = near + (edge - near) * (d / reach)^exponent up to the reach")
    if reach_default is None:
        law.add_argument("--reach", type=_positive, required=True,
                         help="distance up to which motes hear each other")
    else:
        law.add_argument("--reach", type=_positive,
                         help=f"distance up to which motes hear each other (default {reach_default:g} spacings)")
    near = law.add_mutually_exclusive_group()
    near.add_argument("--near-loss", type=_probability,
                      help=f"bit loss at distance 0 (default {NEAR_LOSS})")
    near.add_argument("--near-reception", type=_reception, metavar="SHARE",
                      help="or: the data packet reception wanted at distance 0, e.g. 0.99")
    edge = law.add_mutually_exclusive_group()
    edge.add_argument("--edge-loss", type=_probability,
                      help=f"bit loss at the reach (default {EDGE_LOSS})")
    edge.add_argument("--edge-reception", type=_reception, metavar="SHARE",
                      help="or: the data packet reception wanted at the reach, e.g. 0.5")
    law.add_argument("--exponent", type=_positive, default=EXPONENT,
                     help=f"how the loss grows with distance (default {EXPONENT:g}: slowly close by, fast near the reach)")
    out = p.add_argument_group("output")
    out.add_argument("--out", required=True, metavar="NAME", help="writes NAME.nss and NAME.pos")
    out.add_argument("--title", help="the positions file's comment line (default: says what was made)")
    out.add_argument("--quiet", action="store_true", help="print nothing")


def make_parser():
    parser = _Parser(prog="varnel_topo.py",
                     description="Writes a connectivity file (NAME.nss) and a positions file (NAME.pos) "
                                 "for the lossy radio model from mote positions.")
    sub = parser.add_subparsers(dest="command", metavar="grid|field|csv|reception", parser_class=_Parser)
    sub.required = True

    g = sub.add_parser("grid", help="motes on a grid, row by row, mote 0 in a corner")
    g.add_argument("--cols", type=_count, required=True)
    g.add_argument("--rows", type=_count, required=True)
    g.add_argument("--spacing", type=_positive, default=1.0, help="distance between neighbours (default 1)")
    _add_law_options(g, GRID_REACH)

    f = sub.add_parser("field", help="motes scattered uniformly over a field; give two of --motes, --size, --density")
    f.add_argument("--motes", type=_count, help="how many motes, mote 0 included")
    f.add_argument("--size", type=_positive, nargs="+", metavar=("W", "H"),
                   help="the field's width and height (default height: the width)")
    f.add_argument("--density", type=_positive, help="motes per unit of area")
    f.add_argument("--seed", type=_seed, required=True, help="seed of the positions (Python's random.Random)")
    f.add_argument("--root", choices=("corner", "center"), default="corner",
                   help="where mote 0 stands: at (0, 0) (default) or in the centre")
    _add_law_options(f, None)

    c = sub.add_parser("csv", help="positions from a file of x,y lines, mote 0 first")
    c.add_argument("file", help="one x,y line per mote; '#' comments and a header line x,y are skipped")
    _add_law_options(c, None)

    r = sub.add_parser("reception", help="print the expected data packet reception for bit losses")
    r.add_argument("losses", nargs="*", type=_probability, metavar="P",
                   help="bit losses (default: a table from 0.0005 to 0.05)")
    return parser


def _field(args):
    size = args.size
    if size is not None and len(size) > 2:
        raise UsageError("--size takes a width and at most a height")
    given = [args.motes is not None, size is not None, args.density is not None]
    if sum(given) != 2:
        raise UsageError("field needs two of --motes, --size and --density")
    if size is None:
        width = height = math.sqrt(args.motes / args.density)
        motes = args.motes
    else:
        width, height = size[0], size[-1]
        motes = args.motes if args.motes is not None else round(args.density * width * height)
        if not 1 <= motes <= MAX_MOTES:
            raise UsageError(f"--density {args.density:g} over {width:g} x {height:g} gives {motes} motes, "
                             f"not 1 to {MAX_MOTES}")
    where = "in a corner" if args.root == "corner" else "at the centre"
    title = f"{motes} motes scattered over a {width:g} x {height:g} field, node 0 {where}"
    return field_positions(motes, width, height, args.seed, args.root), title


def _law(args, spacing):
    reach = args.reach if args.reach is not None else GRID_REACH * spacing
    near = args.near_loss if args.near_loss is not None else NEAR_LOSS
    if args.near_reception is not None:
        near = loss_for_reception(args.near_reception)
    edge = args.edge_loss if args.edge_loss is not None else EDGE_LOSS
    if args.edge_reception is not None:
        edge = loss_for_reception(args.edge_reception)
    if near > edge:
        raise UsageError(f"the loss at the reach ({edge:.5f}) is below the loss close by ({near:.5f}); "
                         "it must grow with distance")
    return LossLaw(reach, near, edge, args.exponent)


def reception_table(losses):
    rows = [f"{'bit loss':>9}  data packets received (expected)"]
    rows += [f"{p:>9.5g}  {100 * packet_reception(p):5.1f} %" for p in losses]
    rows.append("(1-p)^8 * P_byte(p)^21 for a 14-byte data packet, the byte code's survival formula; "
                "no collisions")
    return "\n".join(rows)


def main(argv=None):
    parser = make_parser()
    args = parser.parse_args(argv)
    if args.command == "reception":
        print(reception_table(args.losses or [0.0005, 0.001, 0.002, 0.005, 0.01, 0.015, 0.02, 0.03, 0.05]))
        return 0
    spacing = 1.0
    try:
        if args.command == "grid":
            if args.cols * args.rows > MAX_MOTES:
                raise UsageError(f"{args.cols} x {args.rows} is {args.cols * args.rows} motes, more than {MAX_MOTES}")
            spacing = args.spacing
            positions = grid_positions(args.cols, args.rows, spacing)
            apart = "" if spacing == 1 else f", {spacing:g} apart"
            title = f"{len(positions)} motes on a {args.cols} x {args.rows} grid{apart}, loss growing with distance"
        elif args.command == "field":
            positions, title = _field(args)
        else:
            positions = read_positions(args.file)
            title = f"{len(positions)} motes from {os.path.basename(args.file)}, loss growing with distance"
        law = _law(args, spacing)
        if args.title is not None:
            title = " ".join(args.title.splitlines())  # the comment is one line
        base = out_base(args.out)
        link_list = write_topology(base, positions, law, title)
    except UsageError as e:
        print(f"{parser.prog} {args.command}: {e} (see --help)", file=sys.stderr)
        return 2
    except InputError as e:
        print(f"{parser.prog} {args.command}: {e}", file=sys.stderr)
        return 1
    if not args.quiet:
        print(f"{base}.nss, {base}.pos: {title}")
        print(summary(positions, law, link_list))
    return 0


if __name__ == "__main__":
    sys.exit(main())
