#!/usr/bin/env bash
# Starts scripts/run with no session bus around, as on a fresh machine: it
# must start a private bus, print the export line for it, serve there, and on
# SIGTERM stop the daemon and the bus and remove its temporary directory.
# Usage: run_script_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
# shellcheck source=tests/scripts/testlib.sh
source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"

source_dir=$1
build_dir=$2
readonly startup_line='^Listening on org\.freedesktop\.secrets / /org/freedesktop/secrets \.\.\.$'

runtime=/run/user/$(id -u)
if [[ -e $runtime/bus || -e $runtime/dbus-session ]]; then
  skip "$runtime holds a session bus, which scripts/run would use instead of its own"
fi
# scripts/run configures its build directory as Release: pointed at a tree of
# another build type it would rebuild the tree under test.
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
[[ $build_type == Release ]] || skip "the build tree is '$build_type', and scripts/run builds Release"

make_workdir
mkdir -p "$workdir/home" "$workdir/tmp"

run_pid=
stop_run() {
  if [[ -n $run_pid ]]; then
    kill -TERM "$run_pid" 2>/dev/null || true
    wait "$run_pid" 2>/dev/null || true
  fi
}
cleanup_hooks+=(stop_run)

# TMPDIR: scripts/run keeps its FIFO there, so its removal can be checked.
env -u DBUS_SESSION_BUS_ADDRESS HOME="$workdir/home" TMPDIR="$workdir/tmp" BUILD_DIR="$build_dir" \
  "$source_dir/scripts/run" >"$workdir/out" 2>"$workdir/err" &
run_pid=$!

# The configure and (no-op) build come first; the bound is generous.
export_line=$(wait_for_line "$workdir/out" '^export DBUS_SESSION_BUS_ADDRESS=' 240 "$run_pid") ||
  fail "no export line; stderr:"$'\n'"$(cat "$workdir/err")"
wait_for_line "$workdir/out" "$startup_line" 60 "$run_pid" >/dev/null ||
  fail "the daemon did not start; stderr:"$'\n'"$(cat "$workdir/err")"
# The line is meant to be pasted into a shell: evaluate it as one would.
address=$(
  unset DBUS_SESSION_BUS_ADDRESS
  eval "$export_line"
  printf '%s' "${DBUS_SESSION_BUS_ADDRESS:-}"
)
[[ $address == unix:* ]] || fail "the export line gives no address: $export_line"

reply=$(busctl --address="$address" call org.freedesktop.secrets /org/freedesktop/secrets \
  org.freedesktop.Secret.Service ReadAlias s default) || fail "ReadAlias failed"
[[ $reply == 'o "/org/freedesktop/secrets/aliases/default"' ]] || fail "ReadAlias gave: $reply"

pid_of() {
  local out
  out=$(busctl --address="$address" call org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus GetConnectionUnixProcessID s "$1") || fail "no process owns $1"
  printf '%s' "${out#u }"
}
daemon_pid=$(pid_of org.freedesktop.secrets)
bus_pid=$(pid_of org.freedesktop.DBus)

kill -TERM "$run_pid"
status=0
wait "$run_pid" || status=$?
run_pid=
# The daemon dies of the forwarded SIGTERM, and scripts/run passes that on.
((status == 128 + 15)) || fail "scripts/run exited with $status, not 143"
for pid in "$daemon_pid" "$bus_pid"; do
  if alive "$pid"; then
    kill -KILL "$pid" 2>/dev/null || true
    fail "process $pid ($(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)) outlived scripts/run"
  fi
done
if busctl --address="$address" list >/dev/null 2>&1; then
  fail "the private bus still answers at $address"
fi
if [[ $address =~ ^unix:path=([^,]*) && -e ${BASH_REMATCH[1]} ]]; then
  fail "the bus socket ${BASH_REMATCH[1]} is still there"
fi
leftovers=$(ls -A "$workdir/tmp")
[[ -z $leftovers ]] || fail "scripts/run left behind: $leftovers"
echo "ok: served on $address and cleaned up"
