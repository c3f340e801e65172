#!/usr/bin/env bash
# The daemon's command line: --help and --version print on standard output
# and exit 0 without touching a bus; any other argument is refused with a
# usage line on standard error and exit status 2, before any bus is looked
# for; without arguments the daemon serves and prints exactly its start-up
# line.
# Usage: command_line_test.sh DAEMON VERSION
set -euo pipefail
# shellcheck source=tests/scripts/testlib.sh
source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"

daemon=$1
version=$2
make_workdir
usage='usage: memsecretd [--help | --version]'

# run_daemon NAME ARG...: runs the daemon with a bus address where nothing
# listens, so that one that went on to serve would fail with status 2 and
# the bus's error instead; its streams into $workdir/NAME.{out,err}.
run_daemon() {
  local name=$1 rc=0
  shift
  DBUS_SESSION_BUS_ADDRESS=unix:path=$workdir/no-bus timeout 10 "$daemon" "$@" \
    >"$workdir/$name.out" 2>"$workdir/$name.err" || rc=$?
  printf '%s\n' "$rc"
}

# Each case: the arguments (one word each, ; between), the status, the
# stream that holds text and the line it must hold; the other stream stays
# empty.
cases=(
  "--help;0;out;$usage"
  "-h;0;out;$usage"
  "--version;0;out;memsecretd $version"
  "--bogus;2;err;$usage"
  "serve;2;err;$usage"
  "--help;extra;2;err;memsecretd: unexpected argument 'extra'"
  "--version;--help;2;err;memsecretd: unexpected argument '--help'"
  ";2;err;$usage"
)
n=0
for row in "${cases[@]}"; do
  IFS=';' read -ra fields <<<"$row"
  line=${fields[-1]}
  stream=${fields[-2]}
  want=${fields[-3]}
  args=("${fields[@]:0:${#fields[@]}-3}")
  n=$((n + 1))
  got=$(run_daemon "case$n" "${args[@]}")
  [[ $got == "$want" ]] ||
    fail "memsecretd ${args[*]@Q}: exit $got, not $want:"$'\n'"$(cat "$workdir/case$n.out" "$workdir/case$n.err")"
  other=err
  [[ $stream == out ]] || other=out
  expect_line "$workdir/case$n.$stream" "$line"
  [[ ! -s $workdir/case$n.$other ]] ||
    fail "memsecretd ${args[*]@Q} wrote to standard $other:"$'\n'"$(cat "$workdir/case$n.$other")"
  echo "ok: memsecretd ${args[*]@Q}: exit $want, '$line'"
done

# Without arguments: the start-up line and nothing else, as before.
start_bus_and_daemon "$workdir/plain" "$daemon"
stop_bus_and_daemon
[[ $(cat "$workdir/plain/daemon.out") == "Listening on org.freedesktop.secrets / /org/freedesktop/secrets ..." ]] ||
  fail "without arguments the daemon printed:"$'\n'"$(cat "$workdir/plain/daemon.out")"
[[ ! -s $workdir/plain/daemon.err ]] || fail "without arguments: $(cat "$workdir/plain/daemon.err")"
echo "ok: without arguments, only the start-up line"
