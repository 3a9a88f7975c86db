#!/usr/bin/python3
"""The figure of examples/experiments/protocols.toml: the two images side by
side on every topology, one panel per figure (delivery ratio, mean latency,
mean hops, energy per hour), each bar the mean over the seeds with its 95 %
interval.

    python3 examples/experiments/protocols_plot.py SUMMARY.csv [--out protocols.svg] [--table]

SUMMARY.csv is the sweep's summary.csv (varnel-sweep collect). --table also
prints the figures as a Markdown table. Needs matplotlib (Debian's
python3-matplotlib, which scripts/setup installs); SVG output is the same for
the same input.
"""
import argparse
import csv
import os
import sys

FIGURES = (("delivery_ratio", "delivery ratio", 1.0),
           ("latency_mean_s", "mean latency (s)", 1.0),
           ("hops_mean", "mean hops", 1.0),
           ("energy_total_J_per_h", "energy (J per hour, all motes)", 1.0))


def read_summary(path):
    """{(image, topology): {figure: row}} from a summary.csv."""
    try:
        with open(path, newline="") as f:
            rows = list(csv.DictReader(line for line in f if not line.startswith("#")))
    except OSError as e:
        sys.exit(f"protocols_plot.py: cannot read {path}: {e.strerror}")
    if not rows or not {"images", "topology", "figure", "mean"} <= set(rows[0]):
        sys.exit(f"protocols_plot.py: {path} is no summary.csv of a sweep with images and topologies")
    table = {}
    for r in rows:
        table.setdefault((r["images"], r["topology"]), {})[r["figure"]] = r
    return table


def value(row, key):
    return float(row[key]) if row and row.get(key) not in (None, "") else None


def print_table(table, images, topologies):
    print("| topology | image | delivery ratio | latency mean (s) | hops mean | energy (J/h) |")
    print("|---|---|---|---|---|---|")
    for t in topologies:
        for i in images:
            cells = []
            for figure, _, _ in FIGURES:
                row = table.get((i, t), {}).get(figure)
                mean, low, high = value(row, "mean"), value(row, "ci95_low"), value(row, "ci95_high")
                digits = 3 if figure != "energy_total_J_per_h" else 1
                text = "-" if mean is None else f"{mean:.{digits}f}"
                if mean is not None and low is not None:
                    text += f" ({low:.{digits}f} to {high:.{digits}f})"
                cells.append(text)
            print(f"| {os.path.basename(t)} | {i} | " + " | ".join(cells) + " |")


def draw(table, images, topologies, out):
    import matplotlib
    matplotlib.use("Agg")
    matplotlib.rcParams["svg.hashsalt"] = "varnel"
    matplotlib.rcParams["svg.fonttype"] = "none"
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, len(FIGURES), figsize=(4 * len(FIGURES), 3.6))
    width = 0.8 / len(images)
    names = [os.path.splitext(os.path.basename(t))[0] for t in topologies]
    for ax, (figure, label, _) in zip(axes, FIGURES):
        for k, image in enumerate(images):
            means, errors = [], [[], []]
            for t in topologies:
                row = table.get((image, t), {}).get(figure)
                mean, low, high = value(row, "mean"), value(row, "ci95_low"), value(row, "ci95_high")
                means.append(mean or 0.0)
                errors[0].append(0.0 if mean is None or low is None else mean - low)
                errors[1].append(0.0 if mean is None or high is None else high - mean)
            xs = [x + (k - (len(images) - 1) / 2) * width for x in range(len(topologies))]
            ax.bar(xs, means, width, yerr=errors, capsize=3, label=image)
        ax.set_xticks(range(len(topologies)), names)
        ax.set_title(label, fontsize=10)
    axes[0].set_ylim(0, 1)
    axes[0].legend(fontsize=9)
    fig.tight_layout()
    fig.savefig(out, metadata={"Date": None} if out.endswith(".svg") else None)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("summary")
    parser.add_argument("--out", default="protocols.svg", help="the figure, .svg or .png (default protocols.svg)")
    parser.add_argument("--table", action="store_true", help="print the figures as a Markdown table")
    args = parser.parse_args()
    if not args.out.endswith((".svg", ".png")):
        sys.exit(f"protocols_plot.py: the figure is an .svg or .png file, not {args.out}")
    table = read_summary(args.summary)
    images = list(dict.fromkeys(i for i, _ in table))
    topologies = list(dict.fromkeys(t for _, t in table))
    if args.table:
        print_table(table, images, topologies)
    draw(table, images, topologies, args.out)


if __name__ == "__main__":
    main()
