#!/usr/bin/env bash
# bench/report.py's flood table from floods.csv as each benchmark writes it:
# with the reference Ping's figures, with them empty (no reference server
# ran), and from a run before those columns existed. The last two read "-"
# in the "ref Ping" column; none may make the report fail.
# Usage: bench_report_test.sh SOURCE_DIR
set -euo pipefail
# shellcheck source=tests/scripts/testlib.sh
source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"

source_dir=$1
make_workdir

old_header=size,scenario,seconds,ping_n,ping_failures,ping_p50_ms,ping_p99_ms,ping_max_ms,alias_n,alias_failures,alias_p50_ms,alias_p99_ms,alias_max_ms,rss_filled_kib,rss_peak_kib,rss_end_kib,rss_idle_kib,drain_s,fd_before,fd_peak,fd_idle,owns_name,fresh_call_ms,load_calls,note,target
old_row='"100/huge1",F6-huge1,5.62,363,0,0.24,4.63,357.92,362,0,0.24,4.25,1379.66,4336,454404,151820,151820,0.50,7,7,7,yes,0.29,1,"1 stored","a target"'
ref_header=ref_ping_n,ref_ping_failures,ref_ping_p50_ms,ref_ping_p99_ms,ref_ping_max_ms

# case NAME HEADER ROW EXPECTED: the F6-huge1 row's "ref Ping" field.
case_() {
  local name=$1 header=$2 row=$3 expected=$4 dir=$workdir/$1 line
  mkdir -p "$dir"
  printf '%s\n%s\n' "$header" "$row" >"$dir/floods.csv"
  /usr/bin/python3 "$source_dir/bench/report.py" --out "$dir" >"$dir/summary.txt" 2>&1 \
    || fail "$name: report.py failed: $(cat "$dir/summary.txt")"
  grep -q '^flood .* Ping p50/p99/max  *ref Ping p50/p99/max  *ReadAlias' "$dir/summary.txt" \
    || fail "$name: no ref Ping column after Ping's: $(cat "$dir/summary.txt")"
  line=$(grep '^F6-huge1 ' "$dir/summary.txt") || fail "$name: no F6-huge1 row"
  # flood, size, s, Ping, ref Ping, ReadAlias, ...
  read -r _ _ _ ping ref alias _ <<<"$line"
  [[ $ping == 0.24/4.63/357.92 && $alias == 0.24/4.25/1379.66 ]] \
    || fail "$name: the daemon's figures moved: $line"
  [[ $ref == "$expected" ]] || fail "$name: ref Ping is '$ref', not '$expected': $line"
}

case_ measured "$old_header,$ref_header" "$old_row,986,0,0.26,5.44,234.25" 0.26/5.44/234.25
case_ no-reference "$old_header,$ref_header" "$old_row,,,,," -
case_ older-run "$old_header" "$old_row" -
echo "ok: the flood table reads all three"
