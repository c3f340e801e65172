#!/usr/bin/python3
"""The benchmark's table and verdicts, from the files scripts/bench writes.

Usage: report.py --out DIR [--quick] [--seconds N] [--build-seconds N]
                 [--first-bus daemon|broker]

Reads results.csv, memory.csv, syscalls.csv, floods.csv and startup.txt in
DIR; prints one table of every member and configuration, the floods, and
one verdict line per target. Figures are judged, never the exit status: it
is 0 unless the files cannot be read. Rows of results.csv and memory.csv
name their bus (dbus-daemon or dbus-broker; a file without that column is
dbus-daemon's); start-up, system calls and floods ran on the first bus.
"""
import argparse
import csv
import os
import re
import statistics
import sys

# The targets. Ratios are the daemon's figure over the reference's, taken
# side by side in the same run.
CPU_RATIO_MAX = 0.7
THROUGHPUT_RATIO_MIN = 0.95
SYSCALLS_PER_CALL_MAX = 0.5
PROBE_PING_P99_MS = 20
PROBE_ALIAS_P99_MS = 100
IDLE_RSS_RATIO_MAX = 1.5
FLAT_RATIO_MIN = 0.9
BYTES_PER_ITEM_MAX = 300
STARTUP_RATIO_MAX = 1.5
# Below this many items the store's growth is lost in page granularity.
SLOPE_MIN_ITEMS = 100000
STORE_MEMBERS = ("Service.SearchItems", "Collection.SearchItems", "Collection.CreateItem")

COLUMNS = """\
Columns: the daemon against the reference server answering the same call
with a copy of the daemon's reply (so the bus carries the same bytes),
measured in turn in the same run.
  bus      the bus that carried the calls: dbus-daemon or dbus-broker
  size     items in the store        C, K   connections; calls in flight on each
  calls/s  the daemon's calls per second, and the reference's (ref)
  thr      daemon calls/s / reference calls/s            target >= {thr}
  p50us    median latency in microseconds, daemon and reference; at K=1 the
           daemon's must not exceed the reference's
  p99us    the daemon's 99th percentile latency
  cpu us   CPU time per call, all threads, daemon and reference
  cpu      daemon CPU per call / reference CPU per call  target <= {cpu}
  bus%     the bus's CPU, % of one core, while the daemon was measured
           (near 100: the bus is the ceiling, for daemon and reference alike)
  err      error or wrong replies, both servers
A * marks a figure that misses its target.""".format(thr=THROUGHPUT_RATIO_MIN, cpu=CPU_RATIO_MAX)


def read_csv(path):
    if not os.path.exists(path):
        return []
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def num(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return None


def bus_of(row):
    return row.get("bus") or "dbus-daemon"


def size_of(label):
    m = re.match(r"\d+", label or "")
    return int(m.group()) if m else 0


def where(row):
    return "%s, %s items, C=%s K=%s, %s" % (row["member"], f"{size_of(row['size']):,}",
                                             row["connections"], row["inflight"], bus_of(row))


def verdict(number, text, met, detail):
    state = "met" if met else "NOT MET"
    if met is None:
        state = "not measured"
    return "%-4s %s: %s%s" % (number, text, state, " - " + detail if detail else "")


def ratio(a, b):
    if a is None or b is None or b <= 0:
        return None
    return a / b


def table(results):
    head = "%-6s %8s %2s %3s %-24s %9s %9s %6s %8s %8s %8s %7s %7s %6s %5s %4s" % (
        "bus", "size", "C", "K", "member", "calls/s", "ref", "thr", "p50us", "ref", "p99us", "cpu us",
        "ref", "cpu", "bus%", "err")
    lines = [head]
    for r in results:
        rate, ref_rate = num(r["calls_per_s"]), num(r["ref_calls_per_s"])
        p50, ref_p50 = num(r["p50_us"]), num(r["ref_p50_us"])
        cpu, ref_cpu = num(r["cpu_us_per_call"]), num(r["ref_cpu_us_per_call"])
        thr, cpu_r = ratio(rate, ref_rate), ratio(cpu, ref_cpu)
        share = num(r["bus_cpu_share"])
        k1 = r["inflight"] == "1"

        def mark(v, fmt, bad):
            if v is None:
                return "-"
            return (fmt % v) + ("*" if bad else "")

        errors = int(r["errors"] or 0) + int(r["ref_errors"] or 0)
        lines.append("%-6s %8s %2s %3s %-24s %9s %9s %6s %8s %8s %8s %7s %7s %6s %5s %4s" % (
            bus_of(r).replace("dbus-", ""), r["size"], r["connections"], r["inflight"], r["member"][:24],
            mark(rate, "%.0f", False), mark(ref_rate, "%.0f", False),
            mark(thr, "%.2f", thr is not None and thr < THROUGHPUT_RATIO_MIN),
            mark(p50, "%.0f", k1 and p50 is not None and ref_p50 is not None and p50 > ref_p50),
            mark(ref_p50, "%.0f", False), mark(num(r["p99_us"]), "%.0f", False),
            mark(cpu, "%.1f", False), mark(ref_cpu, "%.1f", False),
            mark(cpu_r, "%.2f", cpu_r is not None and cpu_r > CPU_RATIO_MAX),
            mark(share * 100 if share is not None else None, "%.0f", False),
            str(errors) + ("*" if errors else "")))
    return lines


def worst(rows, value, higher_is_worse):
    """(value, row) of the worst row, and how many rows have a value."""
    scored = [(value(r), r) for r in rows]
    scored = [(v, r) for v, r in scored if v is not None]
    if not scored:
        return None, None, 0
    v, r = (max if higher_is_worse else min)(scored, key=lambda x: x[0])
    return v, r, len(scored)


def ratio_verdict(number, text, rows, value, bound, higher_is_worse):
    v, r, n = worst(rows, value, higher_is_worse)
    if v is None:
        return verdict(number, text, None, "no rows")
    within = sum(1 for x in rows if value(x) is not None and
                 (value(x) <= bound if higher_is_worse else value(x) >= bound))
    met = v <= bound if higher_is_worse else v >= bound
    return verdict(number, text, met, "worst %.2fx (%s), bound %.2fx; %d of %d rows within"
                   % (v, where(r), bound, within, n))


def attach_filled_rss(floods, memory, first_bus):
    """Sets each flood's "filled_kib": its daemon's RSS once its store was
    filled (memory.csv, same label), or, where that is missing, the RSS when
    the flood began (after whatever ran on the daemon before it)."""
    filled = {m["size"]: num(m["daemon_rss_kib"]) for m in memory
              if int(m["items"]) == size_of(m["size"]) and num(m["daemon_rss_kib"])
              and bus_of(m) == first_bus}
    for f in floods:
        f["filled_kib"] = filled.get(f["size"]) or num(f["rss_filled_kib"])


def idle_rss_ratio(flood):
    """RSS after 2 s idle over RSS after filling; infinite for a daemon that
    was killed or ended, whose RSS could not be read."""
    idle, filled = num(flood["rss_idle_kib"]), flood["filled_kib"]
    if not idle or not filled:
        return float("inf")
    return idle / filled


def ref_ping(flood):
    """The reference server's Ping p50/p99/max through the flood, or "-" where
    it was not measured (no reference server, or a floods.csv from before
    the column)."""
    keys = ("ref_ping_p50_ms", "ref_ping_p99_ms", "ref_ping_max_ms")
    if not all(flood.get(k) for k in keys):
        return "-"
    return "/".join(flood[k] for k in keys)


def flood_lines(floods):
    if not floods:
        return []
    fmt = "%-9s %-15s %5s %-22s %-22s %-22s %4s %-16s %5s %5s %-14s %-4s %8s  %s"
    lines = ["", "Floods. Probe: a client on its own connection, one call at a time (Ping and "
             "ReadAlias in turn), ms;",
             "ref Ping: a second client on its own connection pinging the reference server, "
             "which the flood never calls,",
             "at the same time: what the bus alone costs any receiver at that moment (- : no "
             "reference server ran).",
             "What the probe's Ping takes beyond the ref Ping is the daemon's share.",
             "fail: probe calls that failed. RSS in MiB once the store was filled, at the "
             "flood's peak, after 2 s idle;",
             "ratio: idle / filled.",
             "drain: seconds until the daemon went idle after the flood (0.5: at once). fds of "
             "the daemon before, at the peak, after.",
             fmt % ("flood", "size", "s", "Ping p50/p99/max", "ref Ping p50/p99/max",
                    "ReadAlias p50/p99/max", "fail", "RSS fill/peak/idle", "ratio", "drain", "fds",
                    "name", "fresh ms", "what happened")]
    for f in floods:
        mib = lambda k: "%.0f" % (num(f[k]) / 1024) if num(f[k]) else "-"
        filled = "%.0f" % (f["filled_kib"] / 1024) if f["filled_kib"] else "-"
        fails = int(f["ping_failures"]) + int(f["alias_failures"])
        idle_ratio = idle_rss_ratio(f)
        lines.append(fmt % (
            f["scenario"], f["size"], "%.1f" % (num(f["seconds"]) or 0),
            "%s/%s/%s" % (f["ping_p50_ms"], f["ping_p99_ms"], f["ping_max_ms"]), ref_ping(f),
            "%s/%s/%s" % (f["alias_p50_ms"], f["alias_p99_ms"], f["alias_max_ms"]), fails,
            "%s/%s/%s" % (filled, mib("rss_peak_kib"), mib("rss_idle_kib")),
            "%.2f" % idle_ratio if idle_ratio != float("inf") else "-",
            f["drain_s"] or "-",
            "%s/%s/%s" % (f["fd_before"], f["fd_peak"], f["fd_idle"]),
            "kept" if f["owns_name"] == "yes" else "LOST", f["fresh_call_ms"] or "-",
            f["note"] + ("; target: " + f["target"] if f.get("target") else "")))
    return lines + colliding_lines(floods)


def colliding_lines(floods):
    """F12-colliding's store time and ReadAlias max against F12-ordinary's,
    measured in the same run: the target is <= 2x each, printed, not judged."""
    by = {f["scenario"]: f for f in floods}
    ordinary, colliding = by.get("F12-ordinary"), by.get("F12-colliding")
    if not ordinary or not colliding:
        return []
    def stored(f):
        m = re.search(r"stored in (\d+) ms", f["note"])
        return float(m.group(1)) if m else None
    pairs = [("store", stored(colliding), stored(ordinary)),
             ("ReadAlias max", num(colliding["alias_max_ms"]), num(ordinary["alias_max_ms"]))]
    parts = []
    for what, c, o in pairs:
        if c is None or o is None:
            parts.append("%s: -" % what)
        else:
            parts.append("%s %.0f ms against %.0f ms (%s)" % (
                what, c, o, "%.2fx" % (c / o) if o > 0 else "-"))
    return ["", "Colliding keys (F12-colliding against F12-ordinary, 120,000 keys each): " +
            "; ".join(parts) + "; target: <= 2x each"]


JUDGED_FLOODS = ("F1", "F2", "F3-search", "F3-create", "F4")


def flood_verdicts(floods, quick):
    scope = " (quick: F1 at a tenth only)" if quick else ""
    # F5-F8 print their targets beside their figures, unjudged; the bounds
    # below are F1-F4's. Every flood must keep the name.
    named = floods
    floods = [f for f in floods if f["scenario"] in JUDGED_FLOODS]
    if not floods:
        none = "no flood ran"
        return [verdict("5a.", "Under floods, probe Ping p99 <= %d ms" % PROBE_PING_P99_MS, None,
                        none)]

    def latency(number, name, key, fails_key, bound):
        bad = [f for f in floods if (num(f[key]) or 0) > bound or int(f[fails_key]) > 0]
        v, r, _ = worst(floods, lambda f: num(f[key]), True)
        failed = sum(int(f[fails_key]) for f in floods)
        detail = "worst p99 %.1f ms (%s, %s), bound %d ms" % (v, r["scenario"], r["size"], bound)
        if failed:
            detail += "; %d probe calls failed" % failed
        return verdict(number, "Under floods, probe %s p99 <= %d ms%s" % (name, bound, scope),
                       not bad, detail + "; %d of %d floods within" % (len(floods) - len(bad),
                                                                        len(floods)))

    out = [latency("5a.", "Ping", "ping_p99_ms", "ping_failures", PROBE_PING_P99_MS),
           latency("5b.", "ReadAlias", "alias_p99_ms", "alias_failures", PROBE_ALIAS_P99_MS)]
    v, r, n = worst(floods, idle_rss_ratio, True)
    rss = idle_rss_ratio
    within = sum(1 for f in floods if rss(f) is not None and rss(f) <= IDLE_RSS_RATIO_MAX)
    out.append(verdict("5c.", "RSS after 2 s idle <= %.1fx RSS after filling%s"
                       % (IDLE_RSS_RATIO_MAX, scope), v is not None and v <= IDLE_RSS_RATIO_MAX,
                       "worst %s (%s, %s); %d of %d floods within" % (
                           "%.2fx" % v if v != float("inf") else "unreadable: the daemon was gone",
                           r["scenario"], r["size"], within, n) if v is not None else ""))
    lost = [f["scenario"] + " " + f["size"] for f in named if f["owns_name"] != "yes"]
    out.append(verdict("5d.", "The daemon keeps its name through every flood%s" % scope, not lost,
                       "lost in " + ", ".join(lost) if lost else "%d of %d" % (len(named),
                                                                              len(named))))
    return out


def flat_verdict(results):
    # Each size's calls/s is taken against the reference's beside it, which
    # cancels the drift of the machine's load between the stores' runs (the
    # reference's cost does not depend on the daemon's store).
    by = {}
    for r in results:
        key = (r["member"], r["connections"], r["inflight"], bus_of(r))
        by.setdefault(key, {})[size_of(r["size"])] = r
    ratios = []
    top = 0
    for (member, c, k, bus), sizes in by.items():
        if member not in STORE_MEMBERS or 100 not in sizes or len(sizes) < 2:
            continue
        big = max(sizes)
        top = max(top, big)
        small_r, big_r = sizes[100], sizes[big]
        raw = ratio(num(big_r["calls_per_s"]), num(small_r["calls_per_s"]))
        v = ratio(ratio(num(big_r["calls_per_s"]), num(big_r["ref_calls_per_s"])),
                  ratio(num(small_r["calls_per_s"]), num(small_r["ref_calls_per_s"])))
        if v is not None:
            ratios.append((v, raw, big_r))
    text = "SearchItems and CreateItem at the largest store >= %.1fx their calls/s at 100 items" \
        % FLAT_RATIO_MIN
    if not ratios:
        return verdict("6a.", text, None, "needs two store sizes")
    v, raw, r = min(ratios, key=lambda x: x[0])
    within = sum(1 for x, _, _ in ratios if x >= FLAT_RATIO_MIN)
    return verdict("6a.", text, v >= FLAT_RATIO_MIN,
                   "largest %s items; worst %.2fx (%s; raw calls/s %.2fx), each size against the "
                   "reference beside it; %d of %d within"
                   % (f"{top:,}", v, where(r), raw or 0, within, len(ratios)))


def memory_verdict(memory):
    # The slope between the two largest sizes one daemon's store passed.
    by_daemon = {}
    for m in memory:
        if num(m["daemon_rss_kib"]) is not None:
            by_daemon.setdefault((bus_of(m), m["size"]), []).append(
                (int(m["items"]), num(m["daemon_rss_kib"])))
    best = None
    for label, points in by_daemon.items():
        points = sorted(dict(p for p in points if p[0] >= SLOPE_MIN_ITEMS).items())
        if len(points) >= 2 and (best is None or points[-1][0] > best[1][0]):
            best = (points[-2], points[-1])
    text = "Memory per stored item <= %d B" % BYTES_PER_ITEM_MAX
    if best is None:
        return verdict("6b.", text, None,
                       "needs a store passing two sizes of at least %s items" %
                       f"{SLOPE_MIN_ITEMS:,}")
    (n1, k1), (n2, k2) = best
    slope = (k2 - k1) * 1024 / (n2 - n1)
    return verdict("6b.", text, slope <= BYTES_PER_ITEM_MAX,
                   "%.0f B: RSS %.0f MiB at %s items, %.0f MiB at %s (the slope)"
                   % (slope, k1 / 1024, f"{n1:,}", k2 / 1024, f"{n2:,}"))


def startup_verdict(path):
    text = "Start-up <= %.1fx a minimal connect-and-own-a-name program" % STARTUP_RATIO_MAX
    try:
        lines = open(path).read().splitlines()
    except OSError:
        return verdict("6c.", text, None, "no start-up figures"), []
    medians = [re.search(r"median (\d+) us", l) for l in lines if l.startswith("startup /")]
    r = [re.search(r"startup ratio: ([\d.]+)", l) for l in lines]
    r = [m for m in r if m]
    if not r:
        return verdict("6c.", text, None, "no ratio"), lines
    v = float(r[0].group(1))
    detail = "%.2fx" % v
    if len(medians) == 2 and all(medians):
        detail += " (median %s us against %s us)" % (medians[0].group(1), medians[1].group(1))
    return verdict("6c.", text, v <= STARTUP_RATIO_MAX, detail + ", bound %.1fx"
                   % STARTUP_RATIO_MAX), lines


def syscall_verdict(syscalls):
    text = "At most %.1f system calls per call at K=64" % SYSCALLS_PER_CALL_MAX
    daemon = [s for s in syscalls if s["server"] == "daemon"]
    if not daemon:
        return verdict("4.", text, None, "not counted (see the run's messages)"), []
    worst_row = max(daemon, key=lambda s: float(s["per_call"]))
    ref = [float(s["per_call"]) for s in syscalls if s["server"] == "reference"]
    v = float(worst_row["per_call"])
    detail = "worst %.2f (%s), bound %.1f" % (v, worst_row["member"], SYSCALLS_PER_CALL_MAX)
    if ref:
        detail += "; the reference %.2f-%.2f" % (min(ref), max(ref))
    detail += "; counted by perf stat on raw_syscalls:sys_enter, every thread, %s calls per " \
        "member, C=1" % worst_row["calls"]
    lines = ["", "System calls per call at C=1, K=64 (perf stat counts the raw_syscalls:sys_enter "
             "tracepoint on every thread, enabled for exactly the counted calls):"]
    for s in syscalls:
        lines.append("  %-24s %-9s %5.2f  %s" % (s["member"], s["server"], float(s["per_call"]),
                                                 s["breakdown"]))
    return verdict("4.", text, v <= SYSCALLS_PER_CALL_MAX, detail), lines


def bus_lines(results):
    lines = []
    for bus in dict.fromkeys(bus_of(r) for r in results):
        lines += bus_line([r for r in results if bus_of(r) == bus], bus)
    if not lines:
        return []
    return lines + [
        "Where the bus nears 100%, it is the ceiling for both servers (about 50-60k calls/s "
        "for an empty call), and the",
        "throughput ratio can say little; the CPU ratio still does. A reply of tens of MB "
        "takes the bus hundreds of ms to pass on."]


def bus_line(results, bus):
    k64 = [r for r in results if r["inflight"] == "64" and num(r["bus_cpu_share"]) is not None]
    if not k64:
        return []
    shares = [num(r["bus_cpu_share"]) * 100 for r in k64]
    ref_shares = [num(r["ref_bus_cpu_share"]) * 100 for r in k64
                  if num(r["ref_bus_cpu_share"]) is not None]
    per_call = [num(r["bus_cpu_us_per_call"]) for r in k64 if num(r["bus_cpu_us_per_call"])]
    top = max(k64, key=lambda r: num(r["calls_per_s"]) or 0)
    line = ("The bus: at K=64 %s used a median %.0f%% of one core (max %.0f%%) while the "
            "daemon ran, %.0f%% while the reference ran; %.1f us of its CPU per call (median). "
            "Fastest row: %.0f calls/s (%s)." % (
                bus, statistics.median(shares), max(shares),
                statistics.median(ref_shares) if ref_shares else float("nan"),
                statistics.median(per_call) if per_call else float("nan"),
                num(top["calls_per_s"]), where(top)))
    return ["", line]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--out", required=True)
    p.add_argument("--quick", action="store_true")
    p.add_argument("--seconds", type=int)
    p.add_argument("--build-seconds", type=int)
    p.add_argument("--first-bus", choices=("daemon", "broker"), default="daemon")
    a = p.parse_args()
    first_bus = "dbus-" + a.first_bus
    results = read_csv(os.path.join(a.out, "results.csv"))
    memory = read_csv(os.path.join(a.out, "memory.csv"))
    syscalls = read_csv(os.path.join(a.out, "syscalls.csv"))
    floods = read_csv(os.path.join(a.out, "floods.csv"))
    attach_filled_rss(floods, memory, first_bus)

    out = [COLUMNS, ""] + table(results)
    sys_verdict, sys_lines = syscall_verdict(syscalls)
    start_verdict, start_lines = startup_verdict(os.path.join(a.out, "startup.txt"))
    buses = list(dict.fromkeys(bus_of(r) for r in results))
    if buses and buses != [first_bus]:
        out += ["", "Start-up, system calls and floods: on %s only." % first_bus]
    out += sys_lines + flood_lines(floods) + bus_lines(results)
    out += ["", "Start-up (fork to the first line on standard output):"]
    out += ["  " + l for l in start_lines]
    # Each store size's daemon, once filled (not the stages it passed).
    for bus in dict.fromkeys(bus_of(m) for m in memory):
        filled = sorted((int(m["items"]), num(m["daemon_rss_kib"])) for m in memory
                        if m["size"].isdigit() and int(m["items"]) == int(m["size"])
                        and int(m["items"]) > 0 and num(m["daemon_rss_kib"])
                        and bus_of(m) == bus)
        if filled:
            out += ["", "Daemon RSS once filled (on %s): " % bus + ", ".join(
                "%.1f MiB at %s items" % (k / 1024, f"{n:,}") for n, k in filled)]

    out += ["", "Verdicts%s:" % (" (quick run: small stores, C=1, short runs)" if a.quick else "")]
    both = [r for r in results if r["ref_calls_per_s"]]
    out.append(ratio_verdict(
        "1.", "Daemon CPU per call <= %.1fx the reference's" % CPU_RATIO_MAX, both,
        lambda r: ratio(num(r["cpu_us_per_call"]), num(r["ref_cpu_us_per_call"])),
        CPU_RATIO_MAX, True))
    out.append(ratio_verdict(
        "2.", "Throughput >= %.2fx the reference's" % THROUGHPUT_RATIO_MIN, both,
        lambda r: ratio(num(r["calls_per_s"]), num(r["ref_calls_per_s"])),
        THROUGHPUT_RATIO_MIN, False))
    out.append(ratio_verdict(
        "3.", "K=1 p50 latency <= the reference's", [r for r in both if r["inflight"] == "1"],
        lambda r: ratio(num(r["p50_us"]), num(r["ref_p50_us"])), 1.0, True))
    out.append(sys_verdict)
    out += flood_verdicts(floods, a.quick)
    out.append(flat_verdict(results))
    out.append(memory_verdict(memory))
    out.append(start_verdict)
    errors = sum(int(r["errors"] or 0) + int(r["ref_errors"] or 0) for r in results)
    if errors:
        out.append("Errors: %d failed or wrong replies (first: %s)" % (
            errors, next(r["first_error"] for r in results if r["first_error"])))
    if a.seconds is not None:
        out.append("Run time: %d s, of which building %d s." % (a.seconds, a.build_seconds or 0))
    print("\n".join(out))


if __name__ == "__main__":
    main()
