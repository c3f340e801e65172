#!/usr/bin/env bash
# Runs the commands that README.md and docs/*.md show, exactly as shown, so
# the documents cannot drift from the code. A marker line before a fenced
# block says how; each marker's name is used once in all the documents
# together (but needs:, whose name is a reason):
#
#   <!-- example:NAME -->  the block runs against the built daemon, freshly
#                          started on a private session bus; its output must
#                          equal the fenced block after <!-- output:NAME -->.
#   <!-- run:NAME -->      the block runs with that daemon up and must
#                          succeed.
#   <!-- home:NAME -->     the block runs as a user would in a clone of the
#                          repository: in a directory where build/ is the
#                          build tree under test, with a scratch home whose
#                          ~/.local/bin is on PATH, and no bus given. The home
#                          blocks run in reading order (README.md, then
#                          docs/*.md by name) in the same home, so one may
#                          install what the next uses. Each must
#                          succeed and leave no memsecretd running; its output
#                          must equal <!-- output:NAME --> if there is one.
#   <!-- needs:WHAT -->    the block needs what this stage's machine lacks
#                          (WHAT is one of the needs listed below), and the
#                          text says so around it; it is not run here but by
#                          the tests the list names, in another stage.
#
# Blocks are run by bash (sh) or /usr/bin/python3 (python). Every other sh
# or python block, in any of the documents, must be one that another test
# covers (the table below), so a new command cannot slip into them untested.
#
# With BUS broker the example and run blocks run on a private dbus-broker
# (PRIVATE_BROKER is memsecretd-private-broker) instead; the home blocks do
# not, since they start their buses as a user would, with dbus-run-session,
# which is dbus-daemon's, and one has the bus start the daemon by its Exec=
# line, which dbus-broker does only through a systemd user manager.
# Usage: readme_examples_test.sh SOURCE_DIR DAEMON BUILD_DIR [BUS PRIVATE_BROKER]
set -euo pipefail
# shellcheck source=tests/scripts/testlib.sh
source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"

mapfile -t documents < <(documents "$1")
daemon=$2
build_dir=$3
test_bus=${4:-daemon}
private_broker=${5:-}
case $test_bus in
  daemon) ;;
  broker) [[ -x $private_broker ]] || fail "BUS broker needs the path of memsecretd-private-broker" ;;
  *) fail "BUS is daemon or broker, not '$test_bus'" ;;
esac

# First lines of the unmarked sh and python blocks, and where each is
# exercised.
declare -A covered_elsewhere=(
  ['scripts/run']='Scripts.RunServesAndExitsZeroWhenStopped'
  ['scripts/test']='CI (.ci/run) and developers run it'
  ['cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DMEMSECRETD_TESTS=OFF -DMEMSECRETD_BENCH=OFF && cmake --build build -j']='Run.PackagesAreWhatBuildingAndRunningNeed (the same configuration, in a scratch tree)'
  ['cmake --install build --prefix /usr/local']='bus_tests InstallTest.*, and the home block user-install'
  ['scripts/package']='Package.ScriptBuildsALintianCleanDebUnderUsr'
  ['dpkg -i build-package/memsecretd_*.deb']='Package.ScriptBuildsALintianCleanDebUnderUsr (into a scratch root)'
  ['mkdir -p ~/.local/share/dbus-1/services']='bus_tests ActivationTest.* (directory precedence)'
  ['scripts/bench --quick']='scripts/test, stage bench (with --bus both)'
  ['scripts/bench --quick --bus both']='scripts/test, stage bench'
  ['scripts/bench']='the same script as scripts/bench --quick, at full size'
  ['scripts/fuzz 600']='scripts/test, stage fuzz (the same targets, for a fixed number of inputs each)'
)

# What a needs: block may need, and the tests that run it where that is.
declare -A needs_run_by=(
  ['user-manager']='System.UserUnitOnDbusDaemon and System.UserUnitOnDbusBroker (the system stage), as the lingering user of a container booted with systemd'
  ['root']='System.UserUnitOnDbusDaemon and System.UserUnitOnDbusBroker (the system stage), as root in that container, after the user-manager blocks'
)

make_workdir

# Prints "LANGUAGE" then the block's lines: the first fenced block after the
# line "<!-- KIND:NAME -->", in the same document.
readme_block() {
  awk -v marker="<!-- $1:$2 -->" '
    FNR == 1 { armed = 0; inside = 0 }
    $0 == marker { armed = 1; next }
    armed && !inside && /^```/ { inside = 1; lang = substr($0, 4); print lang; next }
    inside && /^```$/ { done = 1; exit }
    inside { print }
    END { exit !done }
  ' "${documents[@]}"
}

# Names of the markers of one kind, in reading order.
marker_names() {
  sed -n "s/^<!-- $1:\\([A-Za-z0-9_-]*\\) -->\$/\\1/p" "${documents[@]}"
}

# A name marking two blocks would run only the first of them.
for kind in example run output home; do
  twice=$(marker_names "$kind" | sort | uniq -d | paste -sd' ')
  [[ -z $twice ]] || fail "more than one block marked $kind: $twice"
done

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
  # The examples are not echoed: they hold an example secret. /usr/bin
  # first: the blocks' python3 is Debian's, whose packages they use, as on
  # a Debian machine, whatever other python3 the caller's PATH has.
  (cd "$dir" && HOME=$dir/home DBUS_SESSION_BUS_ADDRESS=$address PATH="/usr/bin:$PATH" \
    "${runner[@]}") \
    >"$dir/actual" 2>"$dir/stderr" ||
    fail "<!-- $2:$3 --> failed:"$'\n'"$(cat "$dir/actual" "$dir/stderr")"
}

ran=0
mapfile -t examples < <(marker_names example)
for name in "${examples[@]}"; do
  dir=$workdir/example-$name
  mkdir -p "$dir"
  expected=$(readme_block output "$name") || fail "example '$name' has no <!-- output:$name --> block"
  printf '%s\n' "${expected#*$'\n'}" >"$dir/expected"
  start_bus_and_daemon "$dir" "$daemon"
  run_block "$dir" example "$name"
  diff -u "$dir/expected" "$dir/actual" >"$dir/diff" ||
    fail "example '$name' printed something else than its output block shows:"$'\n'"$(cat "$dir/diff")"
  stop_bus_and_daemon
  [[ ! -s $dir/daemon.err ]] || fail "memsecretd complained during '$name':"$'\n'"$(cat "$dir/daemon.err")"
  echo "ok: example $name"
  ran=$((ran + 1))
done

mapfile -t runs < <(marker_names run)
if ((${#runs[@]} > 0)); then
  dir=$workdir/runs
  mkdir -p "$dir"
  start_bus_and_daemon "$dir" "$daemon"
  for name in "${runs[@]}"; do
    run_block "$dir" run "$name"
    echo "ok: run $name"
    ran=$((ran + 1))
  done
  stop_bus_and_daemon
fi
if [[ $test_bus == broker ]]; then
  for name in $(marker_names home); do
    echo "not run on dbus-broker: home $name (its buses are dbus-run-session's, dbus-daemon)"
  done
  ((ran > 0)) || fail "the documents have no blocks to run on dbus-broker"
  exit 0
fi

# The home blocks, in reading order, in one scratch home.
home=$workdir/home
mkdir -p "$home"
home_cwd=$workdir/clone
mkdir -p "$home_cwd"
ln -s "$build_dir" "$home_cwd/build"
installed_daemon=$home/.local/bin/memsecretd

# Prints the PIDs of processes running the daemon installed in the home.
home_daemons() {
  local exe
  for exe in /proc/[0-9]*/exe; do
    [[ $(readlink "$exe" 2>/dev/null) == "$installed_daemon" ]] || continue
    exe=${exe#/proc/}
    printf '%s\n' "${exe%/exe}"
  done
}
kill_home_daemons() {
  local pid
  for pid in $(home_daemons); do kill -KILL "$pid" 2>/dev/null || true; done
}
cleanup_hooks+=(kill_home_daemons)

mapfile -t homes < <(marker_names home)
for name in "${homes[@]}"; do
  code=$(readme_block home "$name") || fail "no fenced block after <!-- home:$name -->"
  lang=${code%%$'\n'*}
  code=${code#*$'\n'}
  [[ $lang == sh ]] || fail "<!-- home:$name -->: no runner for a '$lang' block"
  # The session bus finds activation files in XDG_DATA_HOME, which it takes
  # from the user database, not from HOME, unless set.
  (cd "$home_cwd" && env -u DBUS_SESSION_BUS_ADDRESS HOME="$home" \
    XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
    PATH="$home/.local/bin:$PATH" bash -euo pipefail -c "$code") \
    >"$workdir/home-$name.out" 2>"$workdir/home-$name.err" ||
    fail "<!-- home:$name --> failed:"$'\n'"$(cat "$workdir/home-$name.out" "$workdir/home-$name.err")"
  left=$(home_daemons)
  if [[ -n $left ]]; then
    kill_home_daemons
    fail "<!-- home:$name --> left memsecretd running (pid $left)"
  fi
  if expected=$(readme_block output "$name"); then
    printf '%s\n' "${expected#*$'\n'}" >"$workdir/home-$name.expected"
    diff -u "$workdir/home-$name.expected" "$workdir/home-$name.out" >"$workdir/diff" ||
      fail "<!-- home:$name --> printed something else than its output block shows:"$'\n'"$(cat "$workdir/diff")"
  fi
  echo "ok: home $name"
  ran=$((ran + 1))
done

mapfile -t needs < <(marker_names needs)
for what in "${needs[@]}"; do
  [[ -n ${needs_run_by[$what]+set} ]] ||
    fail "<!-- needs:$what -->: not a known need (${!needs_run_by[*]})"
  readme_block needs "$what" >/dev/null || fail "no fenced block after <!-- needs:$what -->"
  echo "elsewhere: the blocks marked needs:$what run in ${needs_run_by[$what]}"
done

((ran > 0)) || fail "the documents have no runnable blocks"

# Every sh or python block without a marker, in every document, must be
# covered elsewhere. Printed: the document, a tab, the block's first line.
unmarked=$(awk '
  FNR == 1 { inside = 0; marked = 0 }
  /^<!-- (example|run|output|home|needs):/ { marked = 1; next }
  !inside && /^```(sh|python)$/ { inside = 1; first = ""; next }
  inside && /^```$/ { inside = 0; if (!marked) print FILENAME "\t" first; marked = 0; next }
  inside && first == "" { first = $0; next }
  !inside && NF > 0 { marked = 0 }
' "${documents[@]}")
while IFS=$'\t' read -r document first; do
  [[ -z $first ]] && continue
  [[ -n ${covered_elsewhere[$first]+set} ]] ||
    fail "${document#"$1"/} block starting '$first' is run by no test: mark it or cover it"
done <<<"$unmarked"
