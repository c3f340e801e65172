# shellcheck shell=bash
# Shared by the system tests: a Debian 12 root with systemd, built once and
# cached between runs; a copy of it booted with systemd as PID 1 under that
# root's own systemd-nspawn, with a lingering user whose manager starts at
# boot; commands run in it, as root or as that user; and halting it, leaving
# no process, mount or cgroup behind. Needs root (debootstrap, namespaces,
# cgroups) and testlib.sh sourced first.

readonly system_user=tester
readonly system_uid=1000
# What the root holds beyond debootstrap's minbase: systemd as PID 1, logind
# (through PAM) to start the lingering user's manager, the user bus as a
# systemd unit, nspawn itself, and dbus-broker. Installing dbus-broker makes
# it the bus on both levels (links /etc/systemd/{system,user}/dbus.service),
# so a run that wants dbus-daemon removes those two links. libsodium23 and
# libseccomp2 are libraries the package depends on, which dpkg -i cannot
# fetch in a container without a network.
readonly -a system_root_packages=(systemd systemd-sysv dbus dbus-user-session
  libpam-systemd libnss-systemd systemd-container dbus-broker libsodium23 libseccomp2)
readonly system_suite=bookworm

# The cached roots live outside any build tree, so that a fresh clone or a
# new build directory reuses them: MEMSECRETD_SYSTEM_CACHE, else
# $XDG_CACHE_HOME/memsecretd, else ~/.cache/memsecretd.
system_cache_dir() {
  printf '%s\n' "${MEMSECRETD_SYSTEM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/memsecretd}"
}

# The Debian mirror this machine's apt takes bookworm from, so that the root
# comes from where the machine's own packages do.
system_mirror() {
  local url
  url=$(apt-cache policy 2>/dev/null | awk -v arch="$(dpkg --print-architecture)" \
    '$3 == "bookworm/main" && $4 == arch && $5 == "Packages" { print $2; exit }')
  printf '%s\n' "${url:-http://deb.debian.org/debian}"
}

# system_root_recipe DIR MIRROR: makes the root in DIR. What the cache key
# hashes: changing this function or the package list rebuilds the root.
system_root_recipe() {
  local dir=$1 mirror=$2 packages
  packages=$(IFS=, && echo "${system_root_packages[*]}")
  debootstrap --variant=minbase --include="$packages" \
    --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
    "$system_suite" "$dir" "$mirror" || return
  chroot "$dir" useradd --create-home --uid "$system_uid" --shell /bin/bash "$system_user" ||
    return
  # logind starts a lingering user's manager at boot, with no login.
  mkdir -p "$dir/var/lib/systemd/linger"
  : >"$dir/var/lib/systemd/linger/$system_user"
  # Nothing reads a console: its getty only adds a process to every boot.
  chroot "$dir" systemctl mask console-getty.service || return
  # Each run copies the root: the downloaded packages would only slow that.
  chroot "$dir" apt-get clean
}

system_root_key() {
  { printf '%s\n' "${system_root_packages[@]}" "$system_suite"; declare -f system_root_recipe; } |
    sha256sum | cut -c1-16
}

# system_copy_root [DEST]: copies the cached root to DEST, first building
# it when there is none for the current key (and removing the roots of older
# keys); without DEST, only builds it. A lock keeps concurrent runs from building or removing a root
# another one copies.
system_copy_root() {
  local dest=${1:-} cache key root build lock status=0
  cache=$(system_cache_dir)
  key=$(system_root_key)
  root=$cache/root-$key
  mkdir -p "$cache"
  exec {lock}>"$cache/lock"
  flock "$lock"
  if [[ ! -d $root ]]; then
    rm -rf "$cache"/root-* "$cache"/build-*
    build=$cache/build-$key
    local mirror started=$SECONDS
    mirror=$(system_mirror)
    echo "building the container root from $mirror into $root"
    system_root_recipe "$build" "$mirror" >"$cache/build.log" 2>&1 || status=$?
    if ((status != 0)); then
      rm -rf "$build"
      exec {lock}>&-
      fail "could not build the container root (debootstrap from $mirror):"$'\n'"$(tail -n 30 "$cache/build.log")"
    fi
    mv "$build" "$root"
    echo "built the container root in $((SECONDS - started)) s"
  fi
  [[ -z $dest ]] || cp -a "$root" "$dest" || status=$?
  exec {lock}>&-
  ((status == 0)) || fail "could not copy $root to $dest"
}

# The container: nspawn's PID, the container's PID 1 (as the host sees it),
# the cgroups made for it, and its console log.
system_nspawn_pid=
system_leader=
system_cgroups=()
system_console=

# Makes a cgroup of this test's own in each writable hierarchy, beside
# this process's cgroup there, and prints each path. nspawn makes its
# supervisor/ and payload/ groups inside the cgroup it runs in; in one of
# its own they can be removed afterwards.
system_make_cgroups() {
  local target fstype options id controllers path name=memsecretd-system-$$ dir file ok
  local -a wanted
  while read -r target fstype options; do
    [[ -w $target ]] || continue
    path=
    while IFS=: read -r id controllers ownpath; do
      if [[ $fstype == cgroup2 && $id == 0 ]]; then
        path=$ownpath
      elif [[ $fstype == cgroup && $id != 0 ]]; then
        ok=1
        IFS=, read -ra wanted <<<"$controllers"
        for file in "${wanted[@]}"; do [[ ,$options, == *,$file,* ]] || ok=0; done
        ((ok)) && path=$ownpath
      fi
    done </proc/self/cgroup
    [[ -n $path ]] || continue
    dir=$target${path%/}/$name
    mkdir "$dir" || continue
    # A new cpuset group has no CPUs and no memory nodes until given some.
    for file in cpuset.cpus cpuset.mems; do
      [[ -f $dir/$file ]] && cat "${dir%/*}/$file" >"$dir/$file"
    done
    printf '%s\n' "$dir"
  done < <(findmnt -rn -t cgroup,cgroup2 -o TARGET,FSTYPE,OPTIONS)
}

# nspawn boots the container in namespaces of its own, which a chroot's
# process is refused (the kernel gives no new user namespace to a process
# whose root is not its mount namespace's, and nspawn's first mount fails
# there). Fails first with that reason.
# A process may be refused new user namespaces for other reasons too, so
# only a refusal has the roots compared (/proc/1/root may not be readable).
system_check_not_chrooted() {
  if ! unshare --user true 2>/dev/null &&
    [[ $(stat -Lc %d:%i /) != "$(stat -Lc %d:%i /proc/1/root 2>/dev/null)" ]]; then
    fail "this runs inside a chroot, where the container cannot boot: enter the root with pivot_root (its own mount namespace, the root a mount point) or run on the machine itself"
  fi
}

# system_boot ROOT LOG [NSPAWN_OPTION...]: boots ROOT under ROOT's own
# systemd-nspawn (run through ROOT's loader and libraries, so the host needs
# no nspawn), in a mount namespace of its own with a tmpfs on /run, so that
# nothing it mounts or writes there reaches the host. Waits until the system
# and the user's manager run; fails with the reason when they do not.
#   --capability=CAP_IPC_LOCK: nspawn's seccomp filter blocks mlock() without
#     it, and the daemon would run on with no locked memory, saying nothing.
#   SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1: the container sees a pure cgroup2
#     hierarchy even on a host with the hybrid layout.
# The NSPAWN_OPTIONs are added to nspawn's command line.
system_boot() {
  local root=$1 multiarch loader state deadline
  system_console=$2
  shift 2
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
  loader=$(LC_ALL=C readelf -l "$root/usr/bin/systemd-nspawn" |
    sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
  [[ -n $loader && -x $root$loader ]] || fail "no loader for $root/usr/bin/systemd-nspawn"
  mapfile -t system_cgroups < <(system_make_cgroups)
  (
    for dir in "${system_cgroups[@]}"; do echo "$BASHPID" >"$dir/cgroup.procs"; done
    # shellcheck disable=SC2016  # expanded by the inner bash
    exec unshare --mount --propagation private bash -c '
      mount -t tmpfs -o mode=0755 tmpfs /run || exit
      exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 \
        "$1$2" --library-path "$1/lib/$3:$1/usr/lib/$3:$1/usr/lib/$3/systemd" \
        "$1/usr/bin/systemd-nspawn" --directory="$1" --machine=memsecretd-system --boot \
        --register=no --keep-unit --private-network --link-journal=no \
        --console=read-only --capability=CAP_IPC_LOCK "${@:4}"' _ "$root" "$loader" "$multiarch" "$@"
  ) </dev/null >"$system_console" 2>&1 &
  system_nspawn_pid=$!
  # nspawn's children are a short-lived outer child and the container's
  # PID 1, which is nspawn itself until it execs systemd; the manager's
  # socket comes later still, and `is-system-running --wait` gives up at
  # once while it is missing. So: the child that runs systemd, then a
  # manager that answers, all within one deadline.
  deadline=$((SECONDS + 60))
  state=
  while :; do
    if system_leader=$(system_child_of "$system_nspawn_pid" systemd); then
      state=$(in_container timeout "$((deadline > SECONDS ? deadline - SECONDS : 1))" \
        systemctl is-system-running --wait 2>&1) || true
      [[ -z $state || $state == *"Failed to connect"* ]] || break
    fi
    if ! alive "$system_nspawn_pid" || ((SECONDS >= deadline)); then
      fail "the container did not boot (systemctl is-system-running: ${state:-no PID 1 running systemd}):"$'\n'"$(tail -n 40 "$system_console")"
    fi
    sleep 0.05
  done
  case $state in
    running) ;;
    degraded) echo "note: the container runs with failed units:"$'\n'"$(in_container systemctl --failed --no-legend)" ;;
    *) fail "the container did not boot (systemctl is-system-running: $state):"$'\n'"$(tail -n 40 "$system_console")" ;;
  esac
  deadline=$((SECONDS + 30))
  until [[ $(as_user systemctl --user is-system-running 2>/dev/null) == @(running|degraded) ]]; do
    ((SECONDS < deadline)) || fail "the lingering user's manager did not come up:"$'\n'"$(in_container systemctl status "user@$system_uid.service" 2>&1)"
    sleep 0.1
  done
}

# system_child_of PID COMM: prints the PID of PID's child that runs COMM,
# if it has one.
system_child_of() {
  local stat
  for stat in /proc/[0-9]*/stat; do
    stat=$(cat "$stat" 2>/dev/null) || continue
    local rest=${stat##*) } comm=${stat#*(}
    comm=${comm%) *}
    read -r _ ppid _ <<<"$rest"
    if [[ $ppid == "$1" && $comm == "$2" ]]; then
      printf '%s\n' "${stat%% *}"
      return 0
    fi
  done
  return 1
}

# in_container CMD...: runs CMD as the container's root, in all its
# namespaces and its root directory, with a clean environment.
in_container() {
  nsenter --target="$system_leader" --all --root --wd -- /usr/bin/env -i \
    PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}

# as_user CMD...: CMD as the lingering user, talking to its manager and its
# user bus, as a login shell of that user would.
as_user() {
  in_container runuser -u "$system_user" -- env HOME="/home/$system_user" \
    USER="$system_user" XDG_RUNTIME_DIR="/run/user/$system_uid" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/$system_uid/bus" "$@"
}

# system_halt: powers the container off (nspawn turns its SIGTERM into a
# poweroff request to the container's systemd), kills it when that takes
# more than 20 s, and removes the cgroups made for it. Returns 1, naming
# them, when some stay.
# shellcheck disable=SC2317  # also run by the EXIT trap
system_halt() {
  local deadline dir
  if [[ -n $system_nspawn_pid ]]; then
    kill -TERM "$system_nspawn_pid" 2>/dev/null || true
    deadline=$((SECONDS + 20))
    while alive "$system_nspawn_pid" && ((SECONDS < deadline)); do sleep 0.05; done
    if alive "$system_nspawn_pid"; then
      echo "the container did not power off within 20 s: killed" >&2
      [[ -n $system_leader ]] && kill -KILL "$system_leader" 2>/dev/null
      kill -KILL "$system_nspawn_pid" 2>/dev/null || true
    fi
    wait "$system_nspawn_pid" 2>/dev/null || true
    system_nspawn_pid=
  fi
  local left=()
  for dir in "${system_cgroups[@]}"; do
    deadline=$((SECONDS + 5))
    # Deepest first: a cgroup goes only once it has no children.
    until find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null; [[ ! -d $dir ]]; do
      ((SECONDS < deadline)) || break
      sleep 0.05
    done
    [[ -d $dir ]] && left+=("$dir")
  done
  system_cgroups=()
  ((${#left[@]} == 0)) || {
    echo "cgroups left behind: ${left[*]}" >&2
    return 1
  }
}
