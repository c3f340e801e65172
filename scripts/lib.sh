# shellcheck shell=bash
# Shared by the scripts in scripts/ (and so by .ci/run): the packages the
# project needs on Debian 12 and installing the missing ones, the fuzz
# targets, and the helpers every script uses.

# What building and running the daemon need, and no more: scripts/run
# installs these alone. g++ and make to build (not build-essential, whose
# dpkg-dev and its perl only packaging needs), cmake and pkg-config to
# configure, nettle-dev for SHA-1 in DBUS_COOKIE_SHA1 authentication,
# libsodium-dev for the keyed hash (SipHash-2-4) of the item index, which
# nettle lacks, libseccomp-dev for the system call filter the daemon puts on
# itself, dbus-daemon for the private session bus that scripts/run
# starts where there is none. Run.PackagesAreWhatBuildingAndRunningNeed
# checks the list against what a build uses, and against the README.
MEMSECRETD_RUN_PACKAGES=(
  g++
  make
  cmake
  pkg-config
  nettle-dev
  libsodium-dev
  libseccomp-dev
  dbus-daemon
)

# What testing, packaging and the benchmark need besides; every test's tools
# are here, since in CI a skipped test fails. libdbus-1-dev and libgtest-dev
# build the tests (libdbus is their client and oracle). dbus-daemon runs the
# test buses and has dbus-run-session, dbus-broker runs them again (the
# tests labelled broker, scripts/bench --bus broker; on a machine booted
# with systemd, Debian's package makes it the system and user bus from the
# next boot, which `systemctl disable dbus-broker; systemctl --global
# disable dbus-broker` undoes), dbus-bin has dbus-send, libglib2.0-bin has
# gdbus, systemd has busctl and systemd-analyze, dbus-user-session the user
# bus units that `systemd-analyze verify` resolves the unit's dependencies
# against, man-db the man(1) that resolves its Documentation= line, groff
# renders the man page, libxml2-utils has xmllint for the introspection
# document. dpkg-dev and file let cpack derive the package's dependencies,
# lintian checks the package, and devscripts' hardening-check the hardening
# of the daemon the build and the package hold.
# python3-dbus and python3-jeepney run the Python examples of docs/clients.md;
# libsecret-tools, python3-secretstorage, python3-keyring and python3-jeepney
# are the clients of the README's compatibility table, run by
# Clients.BehaveAsTheReadmeTableSays.
# debootstrap, with debian-archive-keyring to check what it fetches, makes
# the Debian 12 root that the system stage boots (systemd, nspawn and the
# buses come inside that root: the host needs none of them for it).
# clang and libclang-rt-14-dev (libFuzzer, sanitizer runtimes) build the fuzz
# targets. clang-tidy (which has run-clang-tidy in Debian 12) runs
# scripts/test's tidy stage; clang-format and shellcheck (over every shell
# script) its format stage; git lists the files the format stage checks.
MEMSECRETD_TEST_PACKAGES=(
  libdbus-1-dev
  libgtest-dev
  clang
  libclang-rt-14-dev
  clang-tidy
  clang-format
  shellcheck
  git
  dbus-broker
  dbus-bin
  dbus-user-session
  libglib2.0-bin
  systemd
  man-db
  groff
  libxml2-utils
  dpkg-dev
  file
  lintian
  devscripts
  python3-dbus
  libsecret-tools
  python3-secretstorage
  python3-keyring
  python3-jeepney
  debootstrap
  debian-archive-keyring
  linux-perf         # scripts/bench counts the daemon's system calls with perf stat
  python3-matplotlib # scripts/bench draws its charts with it
)

# The whole developer set, which scripts/test, scripts/bench and scripts/fuzz
# install.
MEMSECRETD_APT_PACKAGES=("${MEMSECRETD_RUN_PACKAGES[@]}" "${MEMSECRETD_TEST_PACKAGES[@]}")

# The libFuzzer targets of tests/fuzz, which scripts/test's fuzz stage and
# scripts/fuzz run.
# shellcheck disable=SC2034  # read by the scripts that source this file
MEMSECRETD_FUZZ_TARGETS=(fuzz_dispatch fuzz_address fuzz_wire)
# How many inputs scripts/test's fuzz stage runs through each target: about
# a minute of one core each (fuzz_dispatch runs a call through the whole
# dispatch path, about 15,000 inputs a second; the others about 50,000).
# shellcheck disable=SC2034  # read by the scripts that source this file
declare -A MEMSECRETD_FUZZ_RUNS=([fuzz_dispatch]=1000000 [fuzz_address]=3000000
  [fuzz_wire]=3000000)

# The foreign architectures scripts/test's cross stage builds the daemon
# and the unit tests for, and runs the tests on: a 32-bit one (size_t of 32
# bits) and a big-endian one. Their packages are installed by that stage
# alone, since they enable the architecture in dpkg: nothing else asks for
# them.
# shellcheck disable=SC2034  # read by the scripts that source this file
MEMSECRETD_CROSS_ARCHITECTURES=(i386 s390x)
# What runs each architecture's programs on an amd64 host: nothing for
# i386, which its kernel runs as it is; for the others a command of Debian's
# qemu-user, named on each command line, so nothing is registered with the
# kernel's binfmt_misc (qemu-user-binfmt would) for the whole machine.
# shellcheck disable=SC2034  # read by the scripts that source this file
declare -A MEMSECRETD_CROSS_EMULATORS=([i386]='' [s390x]=qemu-s390x)
# What memsecretd_cross_sysroot unpacks for an architecture: what the daemon
# and the unit tests link (nettle, libsodium and libseccomp; libdbus, the
# tests' oracle; googletest, whose Debian package holds static libraries
# built for its architecture), and what they load when they run: libc and
# the C++ runtime, and the libraries libdbus needs in turn (libsystemd0 and
# what it links).
MEMSECRETD_CROSS_SYSROOT_PACKAGES=(
  nettle-dev libnettle8
  libsodium-dev libsodium23
  libseccomp-dev libseccomp2
  libdbus-1-dev libdbus-1-3
  libgtest-dev
  libc6 libstdc++6 libgcc-s1
  libsystemd0 libcap2 libgcrypt20 libgpg-error0 liblz4-1 liblzma5 libzstd1
)

# The repository root, whatever the caller's working directory.
memsecretd_root() {
  cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd
}

memsecretd_log() {
  printf '%s: %s\n' "${0##*/}" "$*" >&2
}

# Prints the calling script's help: its header comment, from line 2 up to
# `set -euo pipefail`, without the comment marks.
memsecretd_usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
}

# memsecretd_missing_packages [PACKAGE...]: prints those of the packages
# given (default: MEMSECRETD_APT_PACKAGES) that are not installed for this
# machine's architecture, one a line. Asked for by its bare name, a package
# installed for a foreign architecture too (nettle-dev:i386 beside
# nettle-dev:amd64, as a cross build needs) has one status per architecture;
# so each is asked for as NAME:ARCH, and as NAME:all, the only name an
# Architecture: all package (lintian, say) answers to. One dpkg-query for
# the whole list: it prints the instances it has and names on stderr the
# patterns that match none.
memsecretd_missing_packages() {
  local arch pkg name status
  local -a wanted=("$@") patterns=()
  local -A installed=()
  ((${#wanted[@]})) || wanted=("${MEMSECRETD_APT_PACKAGES[@]}")
  arch=$(dpkg --print-architecture 2>/dev/null || true)
  for pkg in "${wanted[@]}"; do
    patterns+=("$pkg:$arch" "$pkg:all")
  done
  while read -r name status; do
    if [[ $status == installed ]]; then
      installed[$name]=1
    fi
  done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${patterns[@]}" 2>/dev/null)
  for pkg in "${wanted[@]}"; do
    if [[ -z ${installed[$pkg]:-} ]]; then
      printf '%s\n' "$pkg"
    fi
  done
}

# memsecretd_apt_install [PACKAGE...]: apt-get update, then installs the
# packages, as root or through sudo. Without either, or when apt-get fails,
# names the packages and exits 1.
memsecretd_apt_install() {
  local -a sudo_cmd=()
  if ((EUID != 0)); then
    if ! command -v sudo >/dev/null 2>&1; then
      memsecretd_log "missing packages: $*"
      memsecretd_log "run this again as root, or have them installed (as root): apt-get update && apt-get install $*"
      exit 1
    fi
    sudo_cmd=(sudo)
    # No terminal to ask for a password on (CI, no stdin): fail instead of
    # hanging at a prompt.
    if [[ ! -t 0 ]]; then
      sudo_cmd+=(-n)
    fi
  fi

  memsecretd_log "installing: ${*:-(the package lists only)}"
  # apt-get's progress goes to stderr: the scripts' stdout is theirs
  # (scripts/run's export line, scripts/package's path).
  if ! "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q >&2 ||
    { (($# > 0)) && ! "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -q --no-install-recommends "$@" >&2; }; then
    memsecretd_log "could not install: $*"
    memsecretd_log "install them by hand, as root or with sudo: apt-get update && apt-get install $*"
    exit 1
  fi
}

# memsecretd_install_these PACKAGE...: installs what is missing of the
# packages given.
memsecretd_install_these() {
  local -a missing
  mapfile -t missing < <(memsecretd_missing_packages "$@")
  if ((${#missing[@]} > 0)); then
    memsecretd_apt_install "${missing[@]}"
  fi
}

# Installs what is missing of MEMSECRETD_APT_PACKAGES, the whole set.
memsecretd_install_packages() {
  memsecretd_install_these "${MEMSECRETD_APT_PACKAGES[@]}"
}

# Installs the cross compilers for each architecture of
# MEMSECRETD_CROSS_ARCHITECTURES, and qemu-user when one needs an emulator
# (MEMSECRETD_CROSS_EMULATORS), enabling the architectures in dpkg first so
# that apt can fetch their packages. As root only: it changes the machine's
# package setup.
memsecretd_install_cross_packages() {
  local arch added=0 foreign
  local -a missing wanted=()
  # Read once, not piped into grep -q: under pipefail, dpkg killed by
  # SIGPIPE once grep has its line would read as "not enabled".
  foreign=$(dpkg --print-foreign-architectures)
  for arch in "${MEMSECRETD_CROSS_ARCHITECTURES[@]}"; do
    if ! grep -qx "$arch" <<<"$foreign"; then
      if ((EUID != 0)); then
        memsecretd_log "the cross stage enables the $arch architecture in dpkg: run it as root"
        exit 1
      fi
      dpkg --add-architecture "$arch"
      added=1
    fi
    wanted+=("crossbuild-essential-$arch")
    if [[ -n ${MEMSECRETD_CROSS_EMULATORS[$arch]:-} && " ${wanted[*]} " != *" qemu-user "* ]]; then
      wanted+=(qemu-user)
    fi
  done
  mapfile -t missing < <(memsecretd_missing_packages "${wanted[@]}")
  if ((${#missing[@]} > 0 || added)); then
    memsecretd_apt_install "${missing[@]}"
  fi
}

# memsecretd_cross_sysroot ARCH DIR: MEMSECRETD_CROSS_SYSROOT_PACKAGES for
# ARCH, unpacked under DIR. Not installed: an architecture's libraries need
# its libc at the very version of the host's, which a mirror may not have for
# every architecture (bookworm-security carries no s390x libc6), while
# unpacked they only need to match each other. Links that name an absolute
# path (libdbus-1.so -> /lib/...) are turned to point into DIR.
memsecretd_cross_sysroot() {
  local arch=$1 dir=$2 work deb link
  work=$(mktemp -d)
  if ! (cd "$work" && apt-get download -q "${MEMSECRETD_CROSS_SYSROOT_PACKAGES[@]/%/:$arch}") >&2; then
    rm -rf "$work"
    memsecretd_log "could not fetch the $arch packages: ${MEMSECRETD_CROSS_SYSROOT_PACKAGES[*]}"
    return 1
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  for deb in "$work"/*.deb; do
    dpkg-deb -x "$deb" "$dir"
  done
  rm -rf "$work"
  while IFS= read -r -d '' link; do
    ln -sfn "$dir$(readlink "$link")" "$link"
  done < <(find "$dir" -type l -lname '/*' -print0)
}
