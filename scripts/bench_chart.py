#!/usr/bin/python3
"""p50 latency against store size, one line per member, at 1 connection and
1 call in flight. Usage: bench_chart.py results.csv latency.png"""
import csv
import sys
from collections import defaultdict

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__)
    points = defaultdict(list)
    with open(argv[1], newline="") as f:
        for row in csv.DictReader(f):
            if row["connections"] != "1" or row["inflight"] != "1":
                continue
            points[row["member"]].append((float(row["label"]), float(row["p50_us"])))
    fig, ax = plt.subplots(figsize=(12, 7))
    colours = plt.get_cmap("tab20").colors
    markers = "os^vD<>ph*"
    order = sorted(points, key=lambda m: -max(p for _, p in points[m]))
    for i, member in enumerate(order):
        xs, ys = zip(*sorted(points[member]))
        floor = member in ("Peer.Ping", "Reference.Ping")
        ax.plot(xs, ys, "--" if floor else "-", color="black" if floor else colours[i % 20],
                marker=markers[i % len(markers)], label=member)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("stored items")
    ax.set_ylabel("p50 latency (µs)")
    ax.set_title("memsecretd: p50 latency per call, 1 connection, 1 call in flight")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(loc="center left", bbox_to_anchor=(1.01, 0.5), fontsize="small")
    fig.tight_layout()
    fig.savefig(argv[2], dpi=100)


if __name__ == "__main__":
    main(sys.argv)
