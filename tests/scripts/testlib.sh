# shellcheck shell=bash
# Shared by the shell-level tests: failing with a reason, skipping, the
# documents they read, waiting for a line, telling whether a process still
# runs, and a private session bus with the daemon on it.

# CTest counts this exit status as skipped (SKIP_RETURN_CODE).
readonly SKIP=77

# What the daemon prints once it owns its name and serves, as a pattern.
readonly startup_line='^Listening on org\.freedesktop\.secrets / /org/freedesktop/secrets \.\.\.$'

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  exit 1
}

skip() {
  printf 'SKIP: %s\n' "$*" >&2
  exit "$SKIP"
}

# Functions run on exit, the last added first (processes stop before the
# directory they write to goes); make_workdir adds the removal of the fresh
# directory it makes ($workdir).
cleanup_hooks=()
run_cleanup_hooks() {
  local i
  for ((i = ${#cleanup_hooks[@]} - 1; i >= 0; i--)); do
    "${cleanup_hooks[i]}" || true
  done
}
trap run_cleanup_hooks EXIT

# shellcheck disable=SC2317  # run by the EXIT trap
remove_workdir() { rm -rf "$workdir"; }
make_workdir() {
  workdir=$(mktemp -d "${TMPDIR:-/tmp}/memsecretd-test-XXXXXX")
  cleanup_hooks+=(remove_workdir)
}

# documents SOURCE_DIR: the documents whose commands and tables the tests
# run, one a line, in their reading order: README.md, then docs/*.md by name.
documents() {
  local doc
  printf '%s\n' "$1/README.md"
  for doc in "$1"/docs/*.md; do
    [[ -f $doc ]] && printf '%s\n' "$doc"
  done
  return 0
}

# expect_line FILE LINE: FILE has LINE as one of its whole lines.
expect_line() {
  grep -qxF -- "$2" "$1" || fail "$1 has no line '$2'; it holds:"$'\n'"$(cat "$1")"
}

# first_complete_line FILE PATTERN: prints the first line of FILE that ends in
# a line feed and matches the extended regex PATTERN; fails if there is none.
first_complete_line() {
  local complete
  # The writer may not have created it yet.
  [[ -f $1 ]] || return 1
  # wc -l counts line feeds: that many lines from the top are complete.
  complete=$(wc -l <"$1") || return 1
  awk -v n="$complete" -v re="$2" \
    'NR > n { exit } $0 ~ re { print; found = 1; exit } END { exit !found }' "$1"
}

# wait_for_line FILE PATTERN SECONDS [PID]: waits for first_complete_line and
# prints it. Gives up early once PID, when given, has ended. The deadline only
# bounds a process that never gets there; it is no measure of speed.
wait_for_line() {
  local file=$1 pattern=$2 deadline=$((SECONDS + $3)) pid=${4:-}
  while :; do
    first_complete_line "$file" "$pattern" && return 0
    if ((SECONDS >= deadline)) || { [[ -n $pid ]] && ! alive "$pid"; }; then
      # One last look: the process may have written the line as it ended.
      first_complete_line "$file" "$pattern"
      return
    fi
    sleep 0.1
  done
}

# alive PID: the process exists and is not a zombie waiting to be reaped.
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  # The state follows the command name, which is in parentheses and may
  # itself hold spaces or parentheses.
  stat=${stat##*) }
  [[ -n $stat && ${stat%% *} != Z ]]
}

# A private session bus and the daemon on it. Both are stopped on exit, or
# earlier by stop_bus_and_daemon.
bus_pid=
daemon_pid=
# Which bus start_private_bus starts: dbus-daemon, or with test_bus=broker
# dbus-broker, through the memsecretd-private-broker named by
# $private_broker (tests/support/private_broker).
test_bus=daemon
private_broker=

# start_private_bus DIR: a fresh session bus with DIR/home as its home. Sets
# $address and $bus_pid.
start_private_bus() {
  local dir=$1
  mkdir -p "$dir/home"
  # The stock session configuration, as on a desktop; both print the address
  # once they serve.
  if [[ $test_bus == broker ]]; then
    HOME=$dir/home "$private_broker" "$dir/bus" /usr/share/dbus-1/session.conf \
      >"$dir/address" 2>"$dir/bus.err" &
  else
    HOME=$dir/home dbus-daemon --session --nofork --print-address=3 3>"$dir/address" \
      2>"$dir/bus.err" &
  fi
  bus_pid=$!
  address=$(wait_for_line "$dir/address" '^unix:' 30 "$bus_pid") ||
    fail "the private bus printed no address:"$'\n'"$(cat "$dir/bus.err")"
}

# start_bus_and_daemon DIR DAEMON: start_private_bus, then DAEMON on it, its
# output in DIR/daemon.out and DIR/daemon.err; waits until it serves. Sets
# $daemon_pid too.
start_bus_and_daemon() {
  local dir=$1 daemon=$2
  start_private_bus "$dir"
  DBUS_SESSION_BUS_ADDRESS=$address "$daemon" >"$dir/daemon.out" 2>"$dir/daemon.err" &
  daemon_pid=$!
  wait_for_line "$dir/daemon.out" "$startup_line" 30 "$daemon_pid" >/dev/null ||
    fail "memsecretd did not start:"$'\n'"$(cat "$dir/daemon.err")"
}

# shellcheck disable=SC2317  # also run by the EXIT trap
stop_bus_and_daemon() {
  local pid
  for pid in "$daemon_pid" "$bus_pid"; do
    if [[ -n $pid ]]; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  daemon_pid=
  bus_pid=
}
cleanup_hooks+=(stop_bus_and_daemon)
