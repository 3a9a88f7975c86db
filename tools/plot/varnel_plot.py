#!/usr/bin/python3
"""Draws the figures of a run from the results of `lumetra stats` and
`lumetra energy`.

    varnel_plot.py --stats run.json --positions examples/grid5x5.pos \\
                   --energy energy.json --out figures/
    varnel_plot.py --stats run.json --positions grid.pos --only map --out map.png

Figures (file names in the output folder):
  map         delivery_map    delivery ratio per mote at its position, node 0 marked
                              (--stats, JSON or CSV, and --positions; --links adds the links)
  latency     latency         latency distribution: histogram and cumulative share (--stats JSON)
  energy      energy          energy per mote, by component (--energy)
  deliveries  deliveries      readings delivered per minute (--stats JSON; --bin changes the minute)

With a folder as --out, every figure whose inputs are given is written there
as .svg (or --format png); with --only, one figure is written to --out, whose
extension (.svg or .png) sets the format. SVG output is the same for the same
input, so figures can be kept under version control.

Needs matplotlib: Debian's python3-matplotlib (scripts/setup installs it),
which belongs to /usr/bin/python3. Started by another Python that lacks it
(a pyenv or virtualenv python3), the script runs itself again with
/usr/bin/python3.
"""
import argparse
import csv
import io
import json
import math
import os
import re
import sys

MAX_MOTES = 1000
FIGURES = ("map", "latency", "energy", "deliveries")
FILE_NAMES = {"map": "delivery_map", "latency": "latency", "energy": "energy", "deliveries": "deliveries"}
FORMATS = ("svg", "png")
MAX_INPUT_BYTES = 256 << 20
SYSTEM_PYTHON = "/usr/bin/python3"


class InputError(Exception):
    """Bad input, reported as one line."""


# ---------------------------------------------------------------------------
# Reading the inputs. Everything is checked before anything is drawn.


def _read_text(path, what):
    try:
        with open(path, "rb") as f:
            data = f.read(MAX_INPUT_BYTES + 1)
    except OSError as e:
        raise InputError(f"cannot read the {what} {path}: {e.strerror}") from None
    if len(data) > MAX_INPUT_BYTES:
        raise InputError(f"{path} is larger than 256 MiB, which is no {what}")
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        raise InputError(f"{path}: not a text file (expected the {what})") from None


def _load_json(path, what):
    text = _read_text(path, what)
    try:
        return json.loads(text)
    except json.JSONDecodeError as e:
        raise InputError(f"{path}: not JSON (line {e.lineno} column {e.colno}: {e.msg}); expected the {what}") from None
    except RecursionError:
        raise InputError(f"{path}: nested too deeply to be the {what}") from None


def _is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)


def _float(v):
    """A CSV field's number (JSON numbers pass as they are)."""
    if isinstance(v, str):
        try:
            return float(v)
        except ValueError:
            return v
    return v


def _mote_number(v):
    return isinstance(v, int) and not isinstance(v, bool) and 0 <= v < MAX_MOTES


class Stats:
    """What the figures need of `lumetra stats`: per mote the delivery ratio
    (None: no reading generated), and from the JSON every delivery as
    (time_s, origin, latency_s or None) and the run's window."""

    def __init__(self):
        self.ratios = {}
        self.network_ratio = None
        self.deliveries = None  # None: not in the input (CSV)
        self.start_s = None
        self.end_s = None
        self.radio = None


def _check_ratio(value, where):
    if value is None:
        return None
    if not _is_number(value) or not 0 <= value <= 1:
        raise InputError(f"{where}: delivery_ratio {value!r} is not a number from 0 to 1")
    return float(value)


def read_stats(path):
    if path.endswith(".csv"):
        return _stats_csv(path)
    doc = _load_json(path, "output of lumetra stats --json")
    hint = "is it the output of lumetra stats --json?"
    if not isinstance(doc, dict) or not isinstance(doc.get("motes"), list):
        raise InputError(f'{path}: no "motes" list; {hint}')
    stats = Stats()
    for i, m in enumerate(doc["motes"]):
        where = f"{path}: motes[{i}]"
        if not isinstance(m, dict) or not _mote_number(m.get("mote")):
            raise InputError(f'{where}: expected an object with a "mote" number from 0 to 999')
        if m["mote"] in stats.ratios:
            raise InputError(f"{where}: mote {m['mote']} appears twice")
        stats.ratios[m["mote"]] = _check_ratio(m.get("delivery_ratio"), where)
    network = doc.get("network")
    if isinstance(network, dict):
        stats.network_ratio = _check_ratio(network.get("delivery_ratio"), f"{path}: network")
    run = doc.get("run")
    if not isinstance(run, dict) or not _is_number(run.get("start_s")) or not _is_number(run.get("end_s")):
        raise InputError(f'{path}: no "run" object with start_s and end_s; {hint}')
    stats.start_s, stats.end_s = float(run["start_s"]), float(run["end_s"])
    if stats.end_s < stats.start_s:
        raise InputError(f"{path}: the run ends (end_s {stats.end_s:g}) before it starts (start_s {stats.start_s:g})")
    stats.radio = run.get("radio") if isinstance(run.get("radio"), str) else None
    deliveries = doc.get("deliveries")
    if not isinstance(deliveries, list):
        raise InputError(f'{path}: no "deliveries" list; {hint}')
    stats.deliveries = []
    for i, d in enumerate(deliveries):
        if not (isinstance(d, list) and len(d) == 3 and _is_number(d[0]) and _mote_number(d[1])
                and (d[2] is None or (_is_number(d[2]) and d[2] >= 0))):
            raise InputError(f"{path}: deliveries[{i}]: expected [time_s, origin mote, latency_s or null], "
                             f"found {json.dumps(d)[:60]}")
        stats.deliveries.append((float(d[0]), d[1], None if d[2] is None else float(d[2])))
    return stats


def _stats_csv(path):
    text = _read_text(path, "output of lumetra stats --csv")
    # lumetra's provenance comes first, as "# key: value" lines.
    rows = list(csv.reader(line for line in io.StringIO(text) if not line.startswith("#")))
    if not rows or "mote" not in rows[0] or "delivery_ratio" not in rows[0]:
        raise InputError(f"{path}: no header with mote and delivery_ratio; is it the output of lumetra stats --csv?")
    header = rows[0]
    mote_col, ratio_col = header.index("mote"), header.index("delivery_ratio")
    stats = Stats()
    for number, row in enumerate(rows[1:], 2):
        if not row:
            continue
        if len(row) != len(header):
            raise InputError(f"{path} line {number}: {len(row)} fields, the header has {len(header)}")
        mote, ratio = row[mote_col].strip(), row[ratio_col].strip()
        try:
            value = None if ratio == "" else float(ratio)
        except ValueError:
            value = ratio
        if mote == "all":
            stats.network_ratio = _check_ratio(value, f"{path} line {number}")
            continue
        if not re.fullmatch(r"\d{1,3}", mote):
            raise InputError(f"{path} line {number}: mote {mote!r} is not a number from 0 to 999")
        if int(mote) in stats.ratios:
            raise InputError(f"{path} line {number}: mote {mote} appears twice")
        stats.ratios[int(mote)] = _check_ratio(value, f"{path} line {number}")
    return stats


def read_positions(path):
    """One "x,y" line per mote, mote 0 first; blank lines and '#' comments
    skipped (the files of examples/ and tools/topo)."""
    positions = []
    for number, line in enumerate(_read_text(path, "positions file").split("\n"), 1):
        line = line.strip(" \t\r")
        if not line or line.startswith("#"):
            continue
        fields = line.split(",")
        try:
            x, y = (float(f) for f in fields) if len(fields) == 2 else (None, None)
        except ValueError:
            x = y = None
        if x is None or not (math.isfinite(x) and math.isfinite(y)):
            raise InputError(f"{path} line {number}: expected x,y (two numbers), found {line[:40]!r}")
        if len(positions) == MAX_MOTES:
            raise InputError(f"{path} line {number}: more than {MAX_MOTES} positions")
        positions.append((x, y))
    if not positions:
        raise InputError(f"{path}: no positions (expected one x,y line per mote)")
    return positions


def read_links(path, count):
    """The connectivity file's "sender:receiver:loss" lines, as pairs of
    motes both below `count`."""
    pairs = set()
    for number, line in enumerate(_read_text(path, "connectivity file").split("\n"), 1):
        line = line.strip(" \t\r")
        if not line or line.startswith("#"):
            continue
        m = re.fullmatch(r"(\d{1,3})\s*:\s*(\d{1,3})\s*:\s*\S+", line)
        if not m:
            raise InputError(f"{path} line {number}: expected sender:receiver:loss")
        a, b = int(m.group(1)), int(m.group(2))
        if a >= count or b >= count:
            raise InputError(f"{path} line {number}: mote {max(a, b)} has no position (there are {count})")
        if a != b:
            pairs.add((min(a, b), max(a, b)))
    return sorted(pairs)


class Energy:
    """Per mote the joules of each component (`lumetra energy`'s fields
    ending in "_J" other than "total_J", or only a total), over the window
    or per simulated hour."""

    def __init__(self, components, joules, seconds, per_hour):
        self.components = components
        self.joules = joules  # {mote: [joules per component]}
        self.seconds = seconds  # the window, None when not known
        self.per_hour = per_hour


def read_energy(path, per_hour=False):
    """`lumetra energy --json` or --csv output; also a plain JSON list of
    joules, mote 0 first."""
    seconds = None
    if path.endswith(".csv"):
        text = _read_text(path, "output of lumetra energy --csv")
        # lumetra energy opens its CSV with "# schema: ..." and provenance lines.
        lines = text.split("\n")
        head = 0
        while head < len(lines) and lines[head].startswith("#"):
            head += 1
        rows = list(csv.DictReader(io.StringIO("\n".join(lines[head:]))))
        if not rows or "mote" not in rows[0]:
            raise InputError(f"{path}: no header with mote; is it the output of lumetra energy --csv?")
        entries = [r for r in rows if (r.get("mote") or "").strip() != "all"]
        window = _float(rows[0].get("seconds"))
        seconds = float(window) if _is_number(window) else None

        def where(i):
            return f"{path} line {i + 2 + head}"
    else:
        doc = _load_json(path, "output of lumetra energy --json")
        if isinstance(doc, list) and doc and all(_is_number(v) and v >= 0 for v in doc):
            if per_hour:
                raise InputError(f"{path}: a plain list of joules has no figures per hour")
            return Energy(["total_J"], {m: [float(v)] for m, v in enumerate(doc[:MAX_MOTES])}, None, False)
        if not isinstance(doc, dict) or not isinstance(doc.get("motes"), list):
            raise InputError(f'{path}: no "motes" list; is it the output of lumetra energy --json?')
        entries = doc["motes"]
        run = doc.get("run")
        if isinstance(run, dict) and _is_number(run.get("seconds")):
            seconds = float(run["seconds"])

        def where(i):
            return f"{path}: motes[{i}]"
    if not entries:
        raise InputError(f"{path}: no motes")
    first = entries[0] if isinstance(entries[0], dict) else {}
    components = [k for k in first if k.endswith("_J") and k != "total_J"] or ["total_J"]
    suffix = "_per_h" if per_hour else ""
    joules = {}
    for i, e in enumerate(entries):
        if not isinstance(e, dict):
            raise InputError(f"{where(i)}: expected an object per mote")
        mote = e.get("mote")
        if isinstance(mote, str) and re.fullmatch(r"\d{1,3}", mote.strip()):
            mote = int(mote)
        if not _mote_number(mote):
            raise InputError(f"{where(i)}: mote {mote!r} is not a number from 0 to 999")
        values = []
        for c in components:
            v = _float(e.get(c + suffix))
            if not _is_number(v) or v < 0:
                shown = json.dumps(v) if not isinstance(v, str) else repr(v)
                raise InputError(f"{where(i)}: {c + suffix} {shown} is not a number of joules")
            values.append(float(v))
        if mote in joules:
            raise InputError(f"{where(i)}: mote {mote} appears twice")
        joules[mote] = values
    return Energy(components, joules, seconds, per_hour)


# ---------------------------------------------------------------------------
# Drawing.


def _matplotlib():
    """pyplot with a file-only backend, or a clear message."""
    try:
        import matplotlib
    except ImportError:
        here = os.path.realpath(sys.executable) if sys.executable else ""
        if (os.path.exists(SYSTEM_PYTHON) and here != os.path.realpath(SYSTEM_PYTHON)
                and not os.environ.get("VARNEL_PLOT_REEXEC")):
            os.environ["VARNEL_PLOT_REEXEC"] = "1"
            os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON, os.path.abspath(__file__)] + sys.argv[1:])
        raise InputError(f"matplotlib is missing for {sys.executable}: install Debian's python3-matplotlib "
                         f"(scripts/setup does) and run with {SYSTEM_PYTHON}") from None
    matplotlib.use("Agg")
    # The same input gives the same SVG: fixed ids, no date.
    matplotlib.rcParams["svg.hashsalt"] = "varnel"
    matplotlib.rcParams["svg.fonttype"] = "none"
    import matplotlib.pyplot as plt
    return plt


def _save(plt, fig, path):
    fmt = os.path.splitext(path)[1][1:].lower()
    metadata = {"Date": None} if fmt == "svg" else {"Software": None}
    try:
        fig.savefig(path, format=fmt, metadata=metadata, bbox_inches="tight", dpi=150)
    except OSError as e:
        raise InputError(f"cannot write {path}: {e.strerror}") from None
    finally:
        plt.close(fig)


def _run_label(stats):
    parts = []
    if stats.start_s is not None:
        parts.append(f"{stats.end_s - stats.start_s:.0f} s")
    if stats.radio:
        parts.append(f"{stats.radio} radio")
    return ", ".join(parts)


def draw_map(plt, stats, positions, links, path):
    fig, ax = plt.subplots(figsize=(7, 6))
    for a, b in links:
        (xa, ya), (xb, yb) = positions[a], positions[b]
        ax.plot([xa, xb], [ya, yb], color="#d0d0d0", linewidth=0.6, zorder=1)
    known = [m for m in range(len(positions)) if stats.ratios.get(m) is not None]
    other = [m for m in range(len(positions)) if stats.ratios.get(m) is None and m != 0]
    cmap = plt.get_cmap("RdYlGn")
    points = ax.scatter([positions[m][0] for m in known], [positions[m][1] for m in known],
                        c=[stats.ratios[m] for m in known], cmap=cmap, vmin=0, vmax=1, s=90,
                        edgecolors="#333333", linewidths=0.6, zorder=3)
    if other:
        ax.scatter([positions[m][0] for m in other], [positions[m][1] for m in other], s=90,
                   facecolors="white", edgecolors="#888888", linewidths=0.8, zorder=3,
                   label="no reading generated")
    x0, y0 = positions[0]
    ax.scatter([x0], [y0], marker="s", s=200, facecolors="none", edgecolors="black", linewidths=1.8, zorder=4,
               label="node 0 (base station)")
    if len(positions) <= 100:
        for m, (x, y) in enumerate(positions):
            ax.annotate(str(m), (x, y), xytext=(7, 7), textcoords="offset points", fontsize=7, zorder=5)
    fig.colorbar(points, ax=ax, label="delivery ratio (readings delivered / generated)")
    ax.set_aspect("equal", adjustable="datalim")
    ax.set_xlabel("x")
    ax.set_ylabel("y")
    ax.legend(loc="upper left", bbox_to_anchor=(0, -0.1), ncol=2, frameon=False, fontsize=8)
    title = "Delivery ratio per mote"
    if stats.network_ratio is not None:
        title += f" (network {100 * stats.network_ratio:.1f} %"
        label = _run_label(stats)
        title += f", {label})" if label else ")"
    ax.set_title(title)
    _save(plt, fig, path)


def _quantile(sorted_values, q):
    """Linear between the nearest ranks (numpy's default), as lumetra stats computes it."""
    h = q * (len(sorted_values) - 1)
    lo = math.floor(h)
    if lo + 1 >= len(sorted_values):
        return sorted_values[-1]
    return sorted_values[lo] + (h - lo) * (sorted_values[lo + 1] - sorted_values[lo])


def draw_latency(plt, stats, path):
    latencies = sorted(d[2] for d in stats.deliveries if d[2] is not None and d[1] != 0)
    fig, (hist, cdf) = plt.subplots(1, 2, figsize=(10, 4))
    if latencies:
        count = min(50, max(10, len(latencies) // 20))
        low, high = min(v for v in latencies if v > 0) if latencies[-1] > 0 else 0, latencies[-1]
        # A few readings held up for minutes beside thousands that take tens
        # of milliseconds: over more than two decades the axis is logarithmic.
        logarithmic = low > 0 and high / low > 100
        if logarithmic:
            bins = [low * (high / low) ** (i / count) for i in range(count + 1)]
            shown = [max(v, low) for v in latencies]
            for ax in (hist, cdf):
                ax.set_xscale("log")
        else:
            bins, shown = count, latencies
        hist.hist(shown, bins=bins, color="#4477aa")
        shares = [(i + 1) / len(shown) for i in range(len(shown))]
        cdf.step(shown, shares, where="post", color="#4477aa")
        for q, style in ((0.5, "--"), (0.95, ":")):
            v = _quantile(latencies, q)
            for ax in (hist, cdf):
                ax.axvline(v, color="#cc3311", linestyle=style, linewidth=1,
                           label=f"{'median' if q == 0.5 else '95th percentile'} {v:.3f} s")
        hist.legend(fontsize=8)
    else:
        hist.text(0.5, 0.5, "no delivery with a known latency", ha="center", va="center", transform=hist.transAxes)
    hist.set_xlabel("latency (s), origin's reading to node 0's serial port")
    hist.set_ylabel("readings")
    cdf.set_xlabel("latency (s)")
    cdf.set_ylabel("share of readings delivered within")
    cdf.set_ylim(0, 1.02)
    label = _run_label(stats)
    fig.suptitle(f"Latency of {len(latencies)} delivered readings" + (f" ({label})" if label else ""))
    _save(plt, fig, path)


def draw_deliveries(plt, stats, bin_s, path):
    start, end = stats.start_s, max(stats.end_s, stats.start_s + bin_s)
    count = max(1, math.ceil((end - start) / bin_s))
    if count > 100000:
        raise InputError(f"--bin {bin_s:g} s makes {count} bins of a {end - start:g} s run; take a longer bin")
    bins = [0] * count
    readings = [t for t, origin, _ in stats.deliveries if origin != 0]
    for t in readings:
        i = min(count - 1, max(0, int((t - start) // bin_s)))
        bins[i] += 1
    unit, scale = ("min", 60.0) if end - start >= 180 else ("s", 1.0)
    fig, ax = plt.subplots(figsize=(9, 4))
    ax.bar([(start + (i + 0.5) * bin_s) / scale for i in range(count)], bins, width=0.9 * bin_s / scale,
           color="#228833")
    ax.set_xlabel(f"simulated time ({unit})")
    ax.set_ylabel(f"readings delivered per {bin_s:g} s")
    label = _run_label(stats)
    ax.set_title(f"Readings delivered over time, {len(readings)} in all" + (f" ({label})" if label else ""))
    if (end - start) % bin_s:
        ax.annotate("last bin is partial", xy=(1, 1), xycoords="axes fraction", ha="right", va="bottom",
                    fontsize=7)
    _save(plt, fig, path)


def draw_energy(plt, energy, path):
    components, joules = energy.components, energy.joules
    motes = sorted(joules)
    fig, ax = plt.subplots(figsize=(max(6, min(20, 0.25 * len(motes) + 3)), 4))
    bottom = [0.0] * len(motes)
    colours = plt.get_cmap("tab10")
    for k, c in enumerate(components):
        values = [joules[m][k] for m in motes]
        ax.bar(motes, values, bottom=bottom, width=0.8, color=colours(k % 10),
               label=c[:-2].replace("_", " ") if c != "total_J" else "total")
        bottom = [b + v for b, v in zip(bottom, values)]
    if len(motes) <= 30:
        ax.set_xticks(motes)
    ax.set_xlabel("mote")
    if energy.per_hour:
        ax.set_ylabel("energy per simulated hour (J/h)")
        ax.set_title(f"Energy per mote and simulated hour ({sum(bottom):.3g} J/h in all)")
    else:
        ax.set_ylabel("energy (J)")
        window = f" over {energy.seconds:.0f} s" if energy.seconds else ""
        ax.set_title(f"Energy per mote{window} ({sum(bottom):.3g} J in all)")
    if len(components) > 1:
        ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.15), ncol=min(4, len(components)), frameon=False,
                  fontsize=8)
    _save(plt, fig, path)


# ---------------------------------------------------------------------------
# Command line.


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        self.exit(2, f"{self.prog}: {message} (see --help)\n")


def make_parser():
    p = _Parser(prog="varnel_plot.py", description="Draws a run's figures from lumetra stats and lumetra energy.",
                formatter_class=argparse.RawDescriptionHelpFormatter,
                epilog="figures: map (--stats, --positions), latency (--stats JSON), "
                       "energy (--energy), deliveries (--stats JSON)")
    p.add_argument("--stats", metavar="FILE", help="lumetra stats --json output (or --csv: the map only)")
    p.add_argument("--positions", metavar="FILE", help='positions file, one "x,y" line per mote, mote 0 first')
    p.add_argument("--links", metavar="FILE", help="connectivity file (.nss) whose links the map draws")
    p.add_argument("--energy", metavar="FILE", help="lumetra energy --json (or --csv) output")
    p.add_argument("--per-hour", action="store_true",
                   help="energy per simulated hour instead of over the window (runs of any length compare)")
    p.add_argument("--out", metavar="PATH", required=True,
                   help="folder to write every figure into, or with --only the figure's file (.svg or .png)")
    p.add_argument("--only", choices=FIGURES, help="write only this figure, to --out")
    p.add_argument("--format", choices=FORMATS, default="svg", help="format of the figures in a folder (default svg)")
    p.add_argument("--bin", type=float, default=60.0, metavar="SECONDS",
                   help="width of the bins of deliveries over time (default 60)")
    return p


def _needs(args, stats):
    """What each figure lacks, or None when it can be drawn."""
    json_stats = stats is not None and stats.deliveries is not None
    return {
        "map": None if stats is not None and args.positions else "--stats and --positions",
        "latency": None if json_stats else "--stats from lumetra stats --json",
        "deliveries": None if json_stats else "--stats from lumetra stats --json",
        "energy": None if args.energy else "--energy",
    }


def main(argv=None):
    parser = make_parser()
    args = parser.parse_args(argv)
    prog = parser.prog
    if not (math.isfinite(args.bin) and args.bin > 0):
        parser.error(f"--bin {args.bin:g} is not a positive number of seconds")
    if args.links and not args.positions:
        parser.error("--links needs --positions")
    if not (args.stats or args.energy):
        parser.error("nothing to draw: give --stats and/or --energy")
    if args.only:
        ext = os.path.splitext(args.out)[1][1:].lower()
        if ext not in FORMATS:
            parser.error(f"--out {args.out}: the file name must end in .svg or .png")
    try:
        stats = read_stats(args.stats) if args.stats else None
        needs = _needs(args, stats)
        if args.only and needs[args.only]:
            parser.error(f"the {args.only} figure needs {needs[args.only]}")
        wanted = [args.only] if args.only else [f for f in FIGURES if not needs[f]]
        if not wanted:
            parser.error("no figure can be drawn from these inputs")
        positions = read_positions(args.positions) if args.positions and "map" in wanted else None
        if positions:
            unknown = sorted(m for m in stats.ratios if m >= len(positions))
            if unknown:
                raise InputError(f"mote {unknown[0]} of {args.stats} has no position in {args.positions}, "
                                 f"which has {len(positions)}")
        links = read_links(args.links, len(positions)) if args.links and positions else []
        energy = read_energy(args.energy, args.per_hour) if "energy" in wanted else None
        plt = _matplotlib()
        if args.only:
            paths = {args.only: args.out}
        else:
            try:
                os.makedirs(args.out, exist_ok=True)
            except OSError as e:
                raise InputError(f"cannot make the folder {args.out}: {e.strerror}") from None
            paths = {f: os.path.join(args.out, f"{FILE_NAMES[f]}.{args.format}") for f in wanted}
        for figure, path in paths.items():
            if figure == "map":
                draw_map(plt, stats, positions, links, path)
            elif figure == "latency":
                draw_latency(plt, stats, path)
            elif figure == "deliveries":
                draw_deliveries(plt, stats, args.bin, path)
            else:
                draw_energy(plt, energy, path)
            print(path)
    except InputError as e:
        print(f"{prog}: {e}", file=sys.stderr)
        return 1
    for figure in FIGURES:
        if not args.only and needs[figure]:
            print(f"{prog}: {figure} left out: it needs {needs[figure]}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
