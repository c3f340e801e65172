#!/usr/bin/env bash
# scripts/run as a new user meets it, in four cases, each ended the way a
# user ends it:
#   - no session bus around (as on a fresh machine), or --private-bus: it
#     starts a private bus, prints the export line for it and serves there;
#     SIGTERM stops the daemon and the bus, removes its temporary directory,
#     and scripts/run exits 0;
#   - the same ended by SIGINT, as Ctrl-C in a terminal sends it;
#   - a session bus given: it serves there and prints no export line; SIGTERM
#     stops the daemon and leaves the bus alone;
#   - an address where nothing answers: exit 2, with the daemon's error and
#     a hint that names --private-bus.
# Usage: run_script_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
# shellcheck source=tests/scripts/testlib.sh
source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"

source_dir=$1
build_dir=$2

make_workdir
mkdir -p "$workdir/home"

# Where a session bus already sits in the runtime directory, scripts/run would
# rightly use it: the private-bus path is then asked for by --private-bus.
runtime=/run/user/$(id -u)
no_bus_args=()
if [[ -e $runtime/bus || -e $runtime/dbus-session ]]; then
  echo "note: $runtime holds a session bus; the no-bus case runs with --private-bus"
  no_bus_args=(--private-bus)
fi

run_pid=
stop_run() {
  if [[ -n $run_pid ]]; then
    kill -TERM "$run_pid" 2>/dev/null || true
    wait "$run_pid" 2>/dev/null || true
  fi
}
cleanup_hooks+=(stop_run)

# start_run DIR ENV_ARG... -- ARG...: scripts/run in the background, SIGINT at its
# default (as in a terminal's foreground, not as the ignored SIGINT of a
# script's background job), its output in DIR. TMPDIR: scripts/run keeps
# its FIFO there, so that its removal can be checked.
start_run() {
  local dir=$1
  shift
  local -a env_args=()
  while [[ $1 != -- ]]; do
    env_args+=("$1")
    shift
  done
  shift
  mkdir -p "$dir/tmp"
  env --default-signal=INT "${env_args[@]}" HOME="$workdir/home" TMPDIR="$dir/tmp" \
    BUILD_DIR="$build_dir" "$source_dir/scripts/run" "$@" >"$dir/out" 2>"$dir/err" &
  run_pid=$!
  # The (no-op) build comes first; the bound is generous.
  wait_for_line "$dir/out" "$startup_line" 240 "$run_pid" >/dev/null ||
    fail "the daemon did not start; stderr:"$'\n'"$(cat "$dir/err")"
}

# stop_run_with SIGNAL: scripts/run must end with status 0.
stop_run_with() {
  local status=0
  kill -"$1" "$run_pid"
  wait "$run_pid" || status=$?
  run_pid=
  ((status == 0)) || fail "scripts/run exited with $status after SIG$1, not 0"
}

# pid_of ADDRESS NAME: the process owning NAME on the bus at ADDRESS.
pid_of() {
  local out
  out=$(busctl --address="$1" call org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus GetConnectionUnixProcessID s "$2") || fail "no process owns $2"
  printf '%s' "${out#u }"
}

expect_serving() {
  local reply
  reply=$(busctl --address="$1" call org.freedesktop.secrets /org/freedesktop/secrets \
    org.freedesktop.Secret.Service ReadAlias s default) || fail "ReadAlias failed"
  [[ $reply == 'o "/org/freedesktop/secrets/aliases/default"' ]] || fail "ReadAlias gave: $reply"
}

expect_gone() {
  local pid
  for pid in "$@"; do
    if alive "$pid"; then
      kill -KILL "$pid" 2>/dev/null || true
      fail "process $pid ($(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)) outlived scripts/run"
    fi
  done
}

# private_bus_case NAME SIGNAL
private_bus_case() {
  local dir=$workdir/$1 export_line address daemon_pid bus_pid leftovers
  start_run "$dir" -u DBUS_SESSION_BUS_ADDRESS -- "${no_bus_args[@]}"
  export_line=$(first_complete_line "$dir/out" '^export DBUS_SESSION_BUS_ADDRESS=') ||
    fail "no export line before the start-up line:"$'\n'"$(cat "$dir/out")"
  # The line is meant to be pasted into a shell: evaluate it as one would.
  address=$(
    unset DBUS_SESSION_BUS_ADDRESS
    eval "$export_line"
    printf '%s' "${DBUS_SESSION_BUS_ADDRESS:-}"
  )
  [[ $address == unix:* ]] || fail "the export line gives no address: $export_line"
  expect_serving "$address"
  daemon_pid=$(pid_of "$address" org.freedesktop.secrets)
  bus_pid=$(pid_of "$address" org.freedesktop.DBus)

  stop_run_with "$2"
  expect_gone "$daemon_pid" "$bus_pid"
  if busctl --address="$address" list >/dev/null 2>&1; then
    fail "the private bus still answers at $address"
  fi
  if [[ $address =~ ^unix:path=([^,]*) && -e ${BASH_REMATCH[1]} ]]; then
    fail "the bus socket ${BASH_REMATCH[1]} is still there"
  fi
  leftovers=$(ls -A "$dir/tmp")
  [[ -z $leftovers ]] || fail "scripts/run left behind: $leftovers"
  echo "ok: $1: served on its own bus, stopped by SIG$2, cleaned up"
}

private_bus_case private-bus-term TERM
private_bus_case private-bus-int INT

# With a session bus given: the test's own bus stands in for it.
dir=$workdir/session-bus
mkdir -p "$dir"
start_private_bus "$dir"
start_run "$dir" DBUS_SESSION_BUS_ADDRESS="$address" --
if grep -q '^export ' "$dir/out"; then
  fail "scripts/run printed an export line though a session bus was given"
fi
expect_serving "$address"
served_pid=$(pid_of "$address" org.freedesktop.secrets)
stop_run_with TERM
expect_gone "$served_pid"
busctl --address="$address" list >/dev/null || fail "the session bus went away with scripts/run"
echo "ok: session-bus: served on the given bus, stopped by SIGTERM, left the bus up"

# With an address where nothing answers (left over from a session that
# ended): the daemon's exit status 2, its error, and a hint that names
# --private-bus.
dir=$workdir/stale-bus
mkdir -p "$dir"
status=0
HOME="$workdir/home" BUILD_DIR="$build_dir" DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/gone" \
  timeout 240 "$source_dir/scripts/run" >"$dir/out" 2>"$dir/err" || status=$?
((status == 2)) || fail "with a stale address scripts/run exited $status, not 2:"$'\n'"$(cat "$dir/err")"
grep -q "^Failed to connect to socket $dir/gone" "$dir/err" ||
  fail "no 'Failed to connect to socket' line from the daemon:"$'\n'"$(cat "$dir/err")"
grep -qF -- "run scripts/run --private-bus" "$dir/err" ||
  fail "scripts/run did not name --private-bus:"$'\n'"$(cat "$dir/err")"
[[ ! -s $dir/out ]] || fail "scripts/run printed on stdout with a stale address: $(cat "$dir/out")"
echo "ok: stale-bus: exit 2, the daemon's error, and a hint naming --private-bus"
