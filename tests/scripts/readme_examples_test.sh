#!/usr/bin/env bash
# Runs the commands README.md shows, exactly as shown, against the built
# daemon on a private session bus, so the README cannot drift from the code.
#
#   <!-- example:NAME -->  the next fenced block runs on a freshly started
#                          daemon; its output must equal the fenced block
#                          after <!-- output:NAME -->.
#   <!-- run:NAME -->      the next fenced block runs with the daemon up and
#                          must succeed.
# Blocks are run by bash (sh) or /usr/bin/python3 (python). Every other sh
# block must be one that another test covers (the table below), so a new
# command cannot slip into the README untested.
# Usage: readme_examples_test.sh SOURCE_DIR DAEMON
set -euo pipefail
# shellcheck source=tests/scripts/testlib.sh
source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"

readme=$1/README.md
daemon=$2
readonly startup_line='^Listening on org\.freedesktop\.secrets / /org/freedesktop/secrets \.\.\.$'

# First lines of the unmarked sh blocks, and where each is exercised.
declare -A covered_elsewhere=(
  ['scripts/run']='Scripts.RunServesOnAPrivateBusAndCleansUp'
  ['scripts/test']='CI (.ci/run) and developers run it'
  ['cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build -j']='scripts/test'
  ['cmake --install build --prefix /usr/local']='bus_tests InstallTest.*'
  ['cd build && cpack -G DEB && sudo dpkg -i memsecretd_*.deb']='Package.DebHoldsTheInstallationUnderUsr'
  ['systemctl --user daemon-reload']='bus_tests InstallTest.UserUnitPassesSystemdVerify (the unit)'
  ['mkdir -p ~/.local/share/dbus-1/services']='bus_tests ActivationTest.* (directory precedence)'
  ['scripts/bench --quick']='scripts/test, stage bench'
  ['scripts/bench']='the same script as scripts/bench --quick, at full size'
  ['scripts/fuzz 600']='scripts/test, stage fuzz (the same targets, a minute each)'
)

make_workdir

# Prints "LANGUAGE" then the block's lines: the first fenced block after the
# line "<!-- KIND:NAME -->".
readme_block() {
  awk -v marker="<!-- $1:$2 -->" '
    $0 == marker { armed = 1; next }
    armed && !inside && /^```/ { inside = 1; lang = substr($0, 4); print lang; next }
    inside && /^```$/ { done = 1; exit }
    inside { print }
    END { exit !done }
  ' "$readme"
}

# Names of the markers of one kind, in README order.
marker_names() {
  sed -n "s/^<!-- $1:\\([A-Za-z0-9_-]*\\) -->\$/\\1/p" "$readme"
}

python_usable() {
  [[ -x /usr/bin/python3 ]] && /usr/bin/python3 -c 'import dbus' 2>/dev/null
}

bus_pid=
daemon_pid=
stop_all() {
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
cleanup_hooks+=(stop_all)

# A fresh private session bus, and the daemon on it, in directory $1.
start_all() {
  local dir=$1
  mkdir -p "$dir/home"
  # --session keeps the stock session configuration, as on a desktop.
  HOME=$dir/home dbus-daemon --session --nofork --print-address=3 3>"$dir/address" \
    2>"$dir/bus.err" &
  bus_pid=$!
  address=$(wait_for_line "$dir/address" '^unix:' 30 "$bus_pid") ||
    fail "the private bus printed no address:"$'\n'"$(cat "$dir/bus.err")"
  DBUS_SESSION_BUS_ADDRESS=$address "$daemon" >"$dir/daemon.out" 2>"$dir/daemon.err" &
  daemon_pid=$!
  wait_for_line "$dir/daemon.out" "$startup_line" 30 "$daemon_pid" >/dev/null ||
    fail "memsecretd did not start:"$'\n'"$(cat "$dir/daemon.err")"
}

# run_block DIR KIND NAME: runs the block, its output into DIR/actual.
run_block() {
  local dir=$1 lang code
  code=$(readme_block "$2" "$3") || fail "no fenced block after <!-- $2:$3 -->"
  lang=${code%%$'\n'*}
  code=${code#*$'\n'}
  local -a runner
  case $lang in
    sh) runner=(bash -euo pipefail -c "$code") ;;
    python) runner=(/usr/bin/python3 -c "$code") ;;
    *) fail "<!-- $2:$3 -->: no runner for a '$lang' block" ;;
  esac
  # The examples are not echoed: they hold an example secret.
  (cd "$dir" && HOME=$dir/home DBUS_SESSION_BUS_ADDRESS=$address "${runner[@]}") \
    >"$dir/actual" 2>"$dir/stderr" ||
    fail "<!-- $2:$3 --> failed:"$'\n'"$(cat "$dir/actual" "$dir/stderr")"
}

ran=0
mapfile -t examples < <(marker_names example)
for name in "${examples[@]}"; do
  dir=$workdir/example-$name
  mkdir -p "$dir"
  if [[ $(readme_block example "$name" | head -n 1) == python ]] && ! python_usable; then
    echo "note: /usr/bin/python3 cannot import dbus (python3-dbus); not running '$name'"
    continue
  fi
  expected=$(readme_block output "$name") || fail "example '$name' has no <!-- output:$name --> block"
  printf '%s\n' "${expected#*$'\n'}" >"$dir/expected"
  start_all "$dir"
  run_block "$dir" example "$name"
  diff -u "$dir/expected" "$dir/actual" >"$dir/diff" ||
    fail "example '$name' printed something else than README.md shows:"$'\n'"$(cat "$dir/diff")"
  stop_all
  [[ ! -s $dir/daemon.err ]] || fail "memsecretd complained during '$name':"$'\n'"$(cat "$dir/daemon.err")"
  echo "ok: example $name"
  ran=$((ran + 1))
done

mapfile -t runs < <(marker_names run)
if ((${#runs[@]} > 0)); then
  dir=$workdir/runs
  mkdir -p "$dir"
  start_all "$dir"
  for name in "${runs[@]}"; do
    run_block "$dir" run "$name"
    echo "ok: run $name"
    ran=$((ran + 1))
  done
  stop_all
fi
((ran > 0)) || fail "README.md has no runnable blocks"

# Every sh block without a marker must be covered elsewhere.
unmarked=$(awk '
  /^<!-- (example|run|output):/ { marked = 1; next }
  !inside && /^```sh$/ { inside = 1; first = ""; next }
  inside && /^```$/ { inside = 0; if (!marked) print first; marked = 0; next }
  inside && first == "" { first = $0; next }
  !inside && NF > 0 { marked = 0 }
' "$readme")
while IFS= read -r first; do
  [[ -z $first ]] && continue
  [[ -n ${covered_elsewhere[$first]+set} ]] ||
    fail "README.md block starting '$first' is run by no test: mark it or cover it"
done <<<"$unmarked"
