#!/usr/bin/env bash
# The desktop path on a real systemd: a copy of the cached Debian 12 root,
# the package of BUILD_DIR/system/ installed in it with dpkg, systemd booted
# as PID 1 with a lingering user, and BUS (dbus-daemon or dbus-broker) as
# that user's bus. As the user, through the user manager:
#   - `systemctl --user start memsecretd`: active, and the unit's process
#     owns org.freedesktop.secrets, confined as the unit says;
#   - the unit keeps its features: the fd limit (LimitNOFILE=, clamped to
#     the manager's own hard limit), locked memory once a secret is stored
#     (the README's busctl example, which stores one and finds it with
#     SearchItems, printing what the README shows), and on dbus-daemon a tcp
#     bus with DBUS_COOKIE_SHA1 authentication through ~/.dbus-keyrings;
#   - the start-up and session lines in `journalctl --user -u memsecretd`;
#   - `systemctl --user stop`: exit 0, Result=success, the name released;
#   - stopped, a client call has the bus activate it through systemd;
#   - the blocks the documents mark <!-- needs:user-manager -->, verbatim,
#     as the user, then those marked <!-- needs:root --> as root; the last
#     of them uninstall the package, after which nothing of it may be left
#     (package, daemon, enable link).
# Then the container is powered off; nothing of it may stay mounted, and its
# cgroups are removed. A container that cannot boot fails the test, with
# the reason.
# With HOST no-userns the container refuses unshare(2) to every process in
# it (nspawn --system-call-filter=~unshare), as a host without unprivileged
# user namespaces does; there the unit must start all the same: activation
# by a call, the busctl example, `systemctl --user stop`. Both kinds print
# the unit's `systemd-analyze security` score under the real manager.
# Usage: system_test.sh SOURCE_DIR BUILD_DIR BUS [HOST]   (HOST: userns, the
# default, or no-userns)
set -euo pipefail
# shellcheck source=tests/scripts/testlib.sh
source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"
# shellcheck source=tests/scripts/system_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/system_lib.sh"

source_dir=$1
build_dir=$2
bus=$3
host=${4:-userns}
[[ $bus == dbus-daemon || $bus == dbus-broker ]] || fail "BUS is dbus-daemon or dbus-broker, not '$bus'"
nspawn_options=()
case $host in
  userns) ;;
  no-userns) nspawn_options=(--system-call-filter=~unshare) ;;
  *) fail "HOST is userns or no-userns, not '$host'" ;;
esac
((EUID == 0)) || fail "the system tests boot a container: run them as root"
mapfile -t documents < <(documents "$source_dir")

debs=("$build_dir"/system/memsecretd_*.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] ||
  fail "no single package in $build_dir/system/ (System.Prepare makes it): ${debs[*]}"

system_check_not_chrooted
make_workdir
root=$workdir/root
system_copy_root "$root"
cleanup_hooks+=(system_halt)
if [[ $bus == dbus-daemon ]]; then
  rm "$root/etc/systemd/system/dbus.service" "$root/etc/systemd/user/dbus.service"
fi
cp "${debs[0]}" "$root/var/tmp/"
chroot "$root" dpkg -i "/var/tmp/${debs[0]##*/}" >"$workdir/dpkg.log" 2>&1 ||
  fail "dpkg -i ${debs[0]##*/} in the container root failed:"$'\n'"$(cat "$workdir/dpkg.log")"
rm "$root/var/tmp/${debs[0]##*/}"

started=$SECONDS
system_boot "$root" "$workdir/console.log" "${nspawn_options[@]}"
echo "ok: booted, the user's manager running, in $((SECONDS - started)) s"

# The container is the kind of host asked for: a service of the user's
# manager can make a user namespace, or cannot. (Not a process entered with
# nsenter: nspawn's system-call filter holds only for what its PID 1 starts.)
if as_user systemd-run --user --quiet --wait --pipe unshare --user true 2>"$workdir/unshare.err"; then
  [[ $host == userns ]] ||
    fail "the user can make a user namespace in a container booted with ${nspawn_options[*]}"
  echo "ok: the user can make user namespaces"
else
  [[ $host == no-userns ]] ||
    fail "the kernel refuses the container's user a user namespace ($(cat "$workdir/unshare.err")): run this on a host that allows them; System.*WithoutUserNamespaces covers the hosts that do not"
  echo "ok: the user cannot make user namespaces: $(cat "$workdir/unshare.err")"
fi

# The user bus is the one asked for: the process of the user's dbus.service.
user_bus_pid=$(as_user systemctl --user show -p MainPID --value dbus.service)
[[ $user_bus_pid != 0 ]] || user_bus_pid=$(as_user sh -c 'busctl --user call org.freedesktop.DBus \
  /org/freedesktop/DBus org.freedesktop.DBus GetConnectionUnixProcessID s org.freedesktop.DBus |
  cut -d" " -f2')
bus_exe=$(in_container readlink "/proc/$user_bus_pid/exe")
case $bus in
  dbus-daemon) [[ $bus_exe == */dbus-daemon ]] || fail "the user bus runs $bus_exe, not dbus-daemon" ;;
  dbus-broker) [[ $bus_exe == */dbus-broker* ]] || fail "the user bus runs $bus_exe, not dbus-broker" ;;
esac
echo "ok: the user bus is $bus_exe"

unit_state() { as_user systemctl --user show -p "$1" --value memsecretd.service; }
# The PID owning the name on the user bus, or nothing.
name_owner_pid() {
  as_user busctl --user call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus \
    GetConnectionUnixProcessID s org.freedesktop.secrets 2>/dev/null | cut -d' ' -f2
}
# Fails with what the manager and the journal say about the unit.
unit_fail() {
  fail "$*"$'\n'"$(as_user systemctl --user status --no-pager memsecretd.service 2>&1)"$'\n'"$(as_user journalctl --user --no-pager -n 30 2>&1)"
}
# wait_journal UNIT PATTERN: the user journal of UNIT gets a line matching
# the extended regex PATTERN (the journal may lag the process by a moment).
wait_journal() {
  local deadline=$((SECONDS + 10))
  until as_user journalctl --user --no-pager -o cat -u "$1" | grep -qE -- "$2"; do
    ((SECONDS < deadline)) || unit_fail "no line matching '$2' in journalctl --user -u $1"
    sleep 0.1
  done
}

# document_block KIND NAME: the first fenced block after <!-- KIND:NAME -->
# in the documents, without its fences.
document_block() {
  awk -v marker="<!-- $1:$2 -->" '
    FNR == 1 { armed = 0; inside = 0 }
    $0 == marker { armed = 1; next }
    armed && !inside && /^```/ { inside = 1; next }
    inside && /^```$/ { done = 1; exit }
    inside { print }
    END { exit !done }
  ' "${documents[@]}"
}

# Stores a secret and finds it (the README's busctl example, whose output
# must be the README's); the secret's pages are then locked.
store_and_search() {
  local code locked pid
  pid=$(unit_state MainPID)
  code=$(document_block example busctl) || fail "no <!-- example:busctl --> block"
  document_block output busctl >"$workdir/busctl.expected" || fail "no <!-- output:busctl --> block"
  # Not echoed: the block holds an example secret.
  as_user bash -euo pipefail -c "$code" >"$workdir/busctl.out" 2>&1 ||
    unit_fail "the README's busctl example failed:"$'\n'"$(cat "$workdir/busctl.out")"
  diff -u "$workdir/busctl.expected" "$workdir/busctl.out" >"$workdir/busctl.diff" ||
    fail "the README's busctl example printed something else than its output block:"$'\n'"$(cat "$workdir/busctl.diff")"
  locked=$(in_container cat "/proc/$pid/smaps_rollup" | awk '$1 == "Locked:" { print $2 }')
  [[ -n $locked && $locked -gt 0 ]] || fail "no locked memory after CreateItem (Locked: ${locked:-none} kB)"
  echo "ok: CreateItem, SearchItems; Locked: $locked kB"
}

stop_unit() {
  as_user systemctl --user stop memsecretd >"$workdir/stop.log" 2>&1 ||
    unit_fail "systemctl --user stop failed: $(cat "$workdir/stop.log")"
  [[ $(unit_state ActiveState) == inactive && $(unit_state Result) == success ]] ||
    unit_fail "stopped: $(unit_state ActiveState), Result=$(unit_state Result)"
  [[ -z $(name_owner_pid) ]] || fail "org.freedesktop.secrets is still owned after the stop"
  echo "ok: systemctl --user stop: exit 0, Result=success"
}

activate_by_call() {
  # Stopped, a call has the bus start the unit through systemd
  # (SystemdService=). A bus that ran the Exec= line instead would leave the
  # unit inactive, with a daemon of the bus's own.
  as_user busctl --user --timeout=30 call org.freedesktop.secrets /org/freedesktop/secrets \
    org.freedesktop.Secret.Service ReadAlias s default >"$workdir/activate.out" 2>&1 ||
    unit_fail "the activating call failed: $(cat "$workdir/activate.out")"
  [[ $(cat "$workdir/activate.out") == 'o "/org/freedesktop/secrets/aliases/default"' ]] ||
    fail "ReadAlias default through activation answered: $(cat "$workdir/activate.out")"
  [[ $(unit_state ActiveState) == active ]] || unit_fail "activated, but the unit is not active"
  pid=$(unit_state MainPID)
  [[ $(name_owner_pid) == "$pid" ]] || fail "activated, but not the unit's process $pid owns the name"
  if [[ $bus == dbus-daemon ]]; then
    wait_journal dbus.service "Activating via systemd: service name='org\.freedesktop\.secrets' unit='memsecretd\.service'"
  else
    echo "note: dbus-broker logs nothing when an activation succeeds"
  fi
  echo "ok: activated through systemd by a call, on $bus"
}

# The unit's exposure as `systemd-analyze security` rates it under the
# running manager, on this kind of host.
print_score() {
  local score
  score=$(as_user systemd-analyze security --user memsecretd.service 2>&1 | tail -n 1) ||
    fail "systemd-analyze security --user memsecretd.service failed: $score"
  [[ $score == *"Overall exposure level for memsecretd.service:"* ]] ||
    fail "systemd-analyze security printed no score: $score"
  echo "score ($host, $bus): ${score#*: }"
}

# Where user namespaces are refused: the unit starts, serves and stops.
if [[ $host == no-userns ]]; then
  activate_by_call
  store_and_search
  print_score
  stop_unit
  system_halt || fail "the container was not cleaned up"
  echo "ok: powered off"
  exit 0
fi

# Started by hand: a broken unit fails here, with systemd's reason, rather
# than as a client's NoReply after its 25 s timeout.
as_user systemctl --user start memsecretd >"$workdir/start.log" 2>&1 ||
  unit_fail "systemctl --user start memsecretd failed: $(cat "$workdir/start.log")"
[[ $(as_user systemctl --user is-active memsecretd) == active ]] || unit_fail "started, but not active"
pid=$(unit_state MainPID)
[[ $(name_owner_pid) == "$pid" ]] ||
  unit_fail "org.freedesktop.secrets is not owned by the unit's process $pid"
echo "ok: systemctl --user start: active, pid $pid owns org.freedesktop.secrets"

# Confined as the unit says, under the real manager: no new privileges, no
# capability held, a seccomp filter. (The bounding set stays full: a user
# manager empties it only inside a user namespace, which the unit does
# without.)
status=$(in_container cat "/proc/$pid/status")
for line in $'NoNewPrivs:\t1' $'CapPrm:\t0000000000000000' $'CapEff:\t0000000000000000' \
  $'CapAmb:\t0000000000000000' $'Seccomp:\t2'; do
  grep -qxF "$line" <<<"$status" || fail "the daemon's /proc/PID/status has no line '$line'"
done
# The daemon's own filter stacks on the unit's: it holds more seccomp
# filters than a process the same manager starts under the unit's own
# seccomp settings alone. (A unit filter that kills for the calls the
# daemon confines itself with would leave it with the unit's alone.)
mapfile -t unit_seccomp < <(in_container sed -n -E \
  's/^((NoNewPrivileges|RestrictAddressFamilies|RestrictNamespaces|RestrictRealtime|RestrictSUIDSGID|LockPersonality|MemoryDenyWriteExecute|SystemCallArchitectures|SystemCallFilter)=.*)/-p\n\1/p' \
  /usr/lib/systemd/user/memsecretd.service)
filters_of() { awk '$1 == "Seccomp_filters:" { print $2 }'; }
unit_only=$(as_user systemd-run --user --wait --pipe --quiet "${unit_seccomp[@]}" \
  cat /proc/self/status | filters_of)
own=$(filters_of <<<"$status")
if [[ -z $unit_only || -z $own ]] || ((own <= unit_only)); then
  fail "the daemon holds ${own:-no} seccomp filters, a process under the unit's settings ${unit_only:-none}: its own filter is missing"
fi
echo "ok: the daemon's own seccomp filter stacks on the unit's ($own filters, the unit's $unit_only)"
# LimitNOFILE=65536, which the manager clamps to its own hard limit.
manager_pid=$(in_container systemctl show -p MainPID --value "user@$system_uid.service")
fd_limits() { in_container cat "/proc/$1/limits" | awk '/^Max open files/ { print $4, $5 }'; }
read -r _ manager_hard <<<"$(fd_limits "$manager_pid")"
expected=$((manager_hard < 65536 ? manager_hard : 65536))
[[ $(fd_limits "$pid") == "$expected $expected" ]] ||
  fail "the daemon's fd limits are $(fd_limits "$pid"), not $expected (LimitNOFILE=65536, the manager's hard limit $manager_hard)"
echo "ok: confined; fd limit $expected (the manager's hard limit $manager_hard)"

store_and_search
print_score

wait_journal memsecretd.service "$startup_line"
wait_journal memsecretd.service '^/org/freedesktop/secrets/session/1$'
echo "ok: start-up and session lines in journalctl --user -u memsecretd"

stop_unit
activate_by_call
as_user systemctl --user stop memsecretd || unit_fail "the second stop failed"

# The unit on a tcp bus with cookie authentication: a dbus-daemon of the
# user's own listening on loopback, the unit pointed at it by a drop-in.
# Type=exec, since the manager watches for BusName= on its own bus only.
# Everything else of the unit, its confinement included, stays.
if [[ $bus == dbus-daemon ]]; then
  tcp=tcp:host=127.0.0.1,port=7777
  home=$root/home/$system_user
  cat >"$home/tcp-bus.conf" <<END
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>$tcp</listen>
  <auth>DBUS_COOKIE_SHA1</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
END
  dropin=$home/.config/systemd/user/memsecretd.service.d
  mkdir -p "$dropin"
  printf '[Service]\nType=exec\nEnvironment=DBUS_SESSION_BUS_ADDRESS=%s\n' "$tcp" >"$dropin/tcp.conf"
  chown -R "$system_uid:$system_uid" "$home/tcp-bus.conf" "$home/.config"
  as_user systemd-run --user --quiet --unit=tcp-bus dbus-daemon --nofork \
    --config-file="/home/$system_user/tcp-bus.conf" >"$workdir/tcp.log" 2>&1 ||
    fail "could not start the tcp bus:"$'\n'"$(cat "$workdir/tcp.log")"
  as_user systemctl --user daemon-reload
  as_user systemctl --user start memsecretd || unit_fail "the unit did not start for the tcp bus"
  deadline=$((SECONDS + 15))
  until as_user dbus-send --bus="$tcp" --print-reply=literal --dest=org.freedesktop.secrets \
    /org/freedesktop/secrets org.freedesktop.Secret.Service.ReadAlias string:default \
    >"$workdir/tcp.out" 2>&1; do
    ((SECONDS < deadline)) || unit_fail "no answer on $tcp:"$'\n'"$(cat "$workdir/tcp.out")"
    sleep 0.1
  done
  [[ $(tr -d ' ' <"$workdir/tcp.out") == /org/freedesktop/secrets/aliases/default ]] ||
    fail "ReadAlias on the tcp bus answered: $(cat "$workdir/tcp.out")"
  as_user test -f "/home/$system_user/.dbus-keyrings/org_freedesktop_general" ||
    fail "the tcp bus wrote no cookie to ~/.dbus-keyrings"
  [[ -z $(name_owner_pid) ]] || fail "the daemon of the tcp drop-in is on the unix bus too"
  as_user systemctl --user stop memsecretd tcp-bus || fail "could not stop the tcp bus"
  rm -r "$dropin"
  as_user systemctl --user daemon-reload
  echo "ok: the unit on a tcp bus, DBUS_COOKIE_SHA1 through ~/.dbus-keyrings"
else
  echo "note: dbus-broker listens on no tcp address and offers no DBUS_COOKIE_SHA1: that part runs on dbus-daemon only"
fi

# document_blocks NEED: the blocks marked <!-- needs:NEED --> in reading
# order, each into a file of its own; prints their paths.
document_blocks() {
  awk -v dir="$workdir" -v marker="<!-- needs:$1 -->" -v need="$1" '
    FNR == 1 { armed = 0; inside = 0 }
    $0 == marker { armed = 1; next }
    armed && !inside && /^```/ { inside = 1; n++; file = dir "/" need "-" n ".sh"; printf "" > file; next }
    inside && /^```$/ { inside = 0; armed = 0; close(file); next }
    inside { print > file }
  ' "${documents[@]}"
  find "$workdir" -maxdepth 1 -name "$1-*.sh" | sort -V
}

# The documents' blocks that need a user manager, verbatim, as the user,
# then those that need root, as root; each must succeed. Among them, in
# this order: the unit started and enabled, the drop-in that adds the
# namespacing back, the unit disabled, the memlock drop-in for
# user@.service, and the package removed.
mapfile -t needs < <(document_blocks user-manager)
mapfile -t root_needs < <(document_blocks root)
((${#needs[@]} > 0 && ${#root_needs[@]} > 0)) ||
  fail "the documents lack <!-- needs:user-manager --> or <!-- needs:root --> blocks"
for block in "${needs[@]}"; do
  code=$(cat "$block")
  as_user bash -euo pipefail -c "cd && $code" >"$block.out" 2>&1 ||
    unit_fail "the block marked needs:user-manager failed:"$'\n'"$code"$'\n'"$(cat "$block.out")"
  echo "ok: a block marked needs:user-manager ran: ${code%%$'\n'*} ..."
  if grep -q 'Overall exposure level' "$block.out"; then
    echo "score with the namespacing drop-in ($bus): $(grep 'Overall exposure level' "$block.out" | sed 's/.*: //')"
  fi
done
for block in "${root_needs[@]}"; do
  code=$(cat "$block")
  in_container env HOME=/root bash -euo pipefail -c "cd && $code" >"$block.out" 2>&1 ||
    fail "the block marked needs:root failed:"$'\n'"$code"$'\n'"$(cat "$block.out")"
  echo "ok: a block marked needs:root ran: ${code%%$'\n'*} ..."
done

# Uninstalled as the documents say: no package, no daemon, no enable link,
# nothing owning the name.
# shellcheck disable=SC2016  # dpkg-query's format, not the shell's
! in_container dpkg-query -W -f='${db:Status-Status}\n' memsecretd 2>/dev/null | grep -qx installed ||
  fail "memsecretd is still installed after the uninstall blocks"
in_container test ! -e /usr/bin/memsecretd || fail "/usr/bin/memsecretd is still there"
[[ ! -e $root/home/$system_user/.config/systemd/user/default.target.wants/memsecretd.service ]] ||
  fail "the user's enable link is left after the uninstall blocks"
[[ -z $(name_owner_pid) ]] || fail "org.freedesktop.secrets is still owned after the uninstall blocks"
# shellcheck disable=SC2016  # expanded by the container's sh
if in_container sh -c 'for exe in /proc/[0-9]*/exe; do readlink "$exe"; done' 2>/dev/null |
  grep -q 'memsecretd'; then
  fail "a memsecretd still runs after the uninstall blocks"
fi
echo "ok: uninstalled: no package, no daemon, no enable link"

system_halt || fail "the container was not cleaned up"
! findmnt -rn -o TARGET | grep -qF "$workdir" ||
  fail "left mounted on the host: $(findmnt -rn -o TARGET | grep -F "$workdir")"
echo "ok: powered off; nothing mounted, no cgroup left"
