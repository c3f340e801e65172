#!/usr/bin/python3
"""The benchmark's charts, from DIR/results.csv (written by scripts/bench):
the rows of the bus its first row names (a run with --bus both has rows of
two buses; each bus's figures stand against the reference on that bus).

Usage: chart.py DIR

  throughput.png  per member, the daemon's calls/s over the reference's on
                  the same call, as bars, at K=1 and K=64 (one bar per
                  connection count), with the target line; store size 10,000
                  (else the largest run with every member).
  store.png       SearchItems and CreateItem against store size (log axis)
                  at 1 connection, 64 in flight: CPU per call, the daemon's
                  next to the reference's on the same calls; and calls/s over
                  the reference's measured beside them (which cancels the
                  drift of the machine's load between the sizes' runs).
"""
import csv
import os
import sys

import matplotlib

# The target and the members the verdicts judge, and how they read the CSV,
# from the report beside this file.
from report import STORE_MEMBERS, THROUGHPUT_RATIO_MIN, bus_of, num, size_of

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def throughput_chart(rows, path):
    by_size = {}
    for r in rows:
        by_size.setdefault(size_of(r["size"]), set()).add(r["member"])
    complete = [s for s, m in by_size.items() if len(m) == max(len(x) for x in by_size.values())]
    size = 10000 if 10000 in complete else max(complete)
    rows = [r for r in rows if size_of(r["size"]) == size and num(r["ref_calls_per_s"])]
    members = list(dict.fromkeys(r["member"] for r in rows))
    conns = sorted({r["connections"] for r in rows}, key=int)
    fig, axes = plt.subplots(1, 2, figsize=(14, 6.5), sharey=True)
    for ax, k in zip(axes, ("1", "64")):
        width = 0.8 / max(1, len(conns))
        for j, c in enumerate(conns):
            values = []
            for m in members:
                r = next((x for x in rows if x["member"] == m and x["inflight"] == k
                          and x["connections"] == c), None)
                values.append(num(r["calls_per_s"]) / num(r["ref_calls_per_s"]) if r else 0)
            xs = [i + (j - (len(conns) - 1) / 2) * width for i in range(len(members))]
            bars = ax.bar(xs, values, width, label="%s connection%s" % (c, "" if c == "1" else "s"))
            for bar, v in zip(bars, values):
                if v < THROUGHPUT_RATIO_MIN:
                    bar.set_edgecolor("red")
                    bar.set_linewidth(1.5)
        ax.axhline(THROUGHPUT_RATIO_MIN, color="red", linestyle="--", linewidth=1,
                   label="target %.2f" % THROUGHPUT_RATIO_MIN)
        ax.axhline(1.0, color="grey", linewidth=0.8)
        ax.set_xticks(range(len(members)))
        ax.set_xticklabels(members, rotation=60, ha="right", fontsize="small")
        ax.set_title("K=%s call%s in flight per connection" % (k, "" if k == "1" else "s"))
        ax.grid(True, axis="y", alpha=0.3)
    axes[0].set_ylabel("daemon calls/s / reference calls/s (same call, same reply)")
    axes[1].legend(loc="lower right", fontsize="small")
    fig.suptitle("memsecretd throughput against the reference server, %s items "
                 "(red edge: below target)" % f"{size:,}")
    fig.tight_layout()
    fig.savefig(path, dpi=100)


def store_chart(rows, path):
    rows = [r for r in rows if r["member"] in STORE_MEMBERS and r["connections"] == "1"
            and r["inflight"] == "64"]
    if not rows:
        return
    fig, (cpu_ax, thr_ax) = plt.subplots(1, 2, figsize=(14, 6))
    colours = dict(zip(STORE_MEMBERS, ("tab:blue", "tab:orange", "tab:green")))
    for m in STORE_MEMBERS:
        pts = sorted((size_of(r["size"]), num(r["cpu_us_per_call"]), num(r["ref_cpu_us_per_call"]),
                      num(r["calls_per_s"]), num(r["ref_calls_per_s"])) for r in rows
                     if r["member"] == m and num(r["cpu_us_per_call"]) is not None)
        if not pts:
            continue
        xs = [p[0] for p in pts]
        cpu_ax.plot(xs, [p[1] for p in pts], "-o", color=colours[m], label=m + " (daemon)")
        cpu_ax.plot(xs, [p[2] for p in pts], "--", color=colours[m], alpha=0.6,
                    label=m + " (reference)")
        thr_ax.plot(xs, [p[3] / p[4] if p[4] else 0 for p in pts], "-o", color=colours[m],
                    label=m)
    cpu_ax.set_ylabel("CPU per call (us)")
    cpu_ax.set_title("cost: daemon, and the reference on the same calls (dashed)")
    thr_ax.set_ylabel("daemon calls/s / reference calls/s")
    thr_ax.set_title("throughput against the reference measured beside it")
    thr_ax.axhline(1.0, color="grey", linewidth=0.8)
    for ax in (cpu_ax, thr_ax):
        ax.set_xscale("log")
        ax.set_ylim(bottom=0)
        ax.set_xlabel("stored items")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize="small", loc="lower left")
    fig.suptitle("SearchItems (one match) and CreateItem against store size, "
                 "1 connection, 64 calls in flight")
    fig.tight_layout()
    fig.savefig(path, dpi=100)


def main(argv):
    if len(argv) != 2:
        sys.exit(__doc__)
    with open(os.path.join(argv[1], "results.csv"), newline="") as f:
        rows = list(csv.DictReader(f))
    if not rows:
        sys.exit("no rows in results.csv")
    rows = [r for r in rows if bus_of(r) == bus_of(rows[0])]
    throughput_chart(rows, os.path.join(argv[1], "throughput.png"))
    store_chart(rows, os.path.join(argv[1], "store.png"))


if __name__ == "__main__":
    main(sys.argv)
