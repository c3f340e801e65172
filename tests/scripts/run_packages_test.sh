#!/usr/bin/env bash
# scripts/run installs MEMSECRETD_RUN_PACKAGES alone. This checks that the
# list is what building and running the daemon need, and no more:
#   - enough: every file a build of the daemon alone uses (the headers the
#     compiler read, the libraries it linked, the tools that configured and
#     built it, the libraries the daemon loads, and dbus-daemon for the
#     private bus) belongs to a package of the list, to one they depend on,
#     or to one every Debian system has (Essential or Priority: required);
#   - no more: each package of the list leads to such a file;
#   - the README names the same packages (after <!-- packages:run -->).
# Usage: run_packages_test.sh SOURCE_DIR
set -euo pipefail
# shellcheck source=tests/scripts/testlib.sh
source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"
# shellcheck source=scripts/lib.sh
source "$1/scripts/lib.sh"

source_dir=$(cd "$1" && pwd)
make_workdir
build=$workdir/build

# The build scripts/run makes in a new tree.
cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=Release -DMEMSECRETD_TESTS=OFF \
  -DMEMSECRETD_BENCH=OFF >"$workdir/configure.log" 2>&1 ||
  fail "configuring failed:"$'\n'"$(tail -n 30 "$workdir/configure.log")"
cmake --build "$build" --target memsecretd -j4 >"$workdir/build.log" 2>&1 ||
  fail "building failed:"$'\n'"$(tail -n 30 "$workdir/build.log")"

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
# The files used, one a line: absolute paths outside the tree.
{
  # The compiler's dependency files: every header read.
  find "$build" -name '*.o.d' -exec cat {} + | tr ' ' '\n' | grep '^/'
  # The link line's libraries, and the daemon's own at run time.
  tr ' ' '\n' <"$build/CMakeFiles/memsecretd.dir/link.txt" | grep '^/'
  ldd "$build/memsecretd" | grep -o '/[^ ]*'
  # The tools.
  cache CMAKE_CXX_COMPILER
  cache CMAKE_MAKE_PROGRAM
  cache PKG_CONFIG_EXECUTABLE
  command -v cmake dbus-daemon
  pkg-config --path nettle
} | grep -v -e "^$source_dir/" -e "^$build/" | sort -u >"$workdir/files"
(($(wc -l <"$workdir/files") > 50)) || fail "too few files used, the build log is off:"$'\n'"$(cat "$workdir/files")"

# dpkg knows each file by the path its package ships; with /usr merged, a
# file is reached by others too (/usr/lib and /lib), so each is asked for
# by every form.
while IFS= read -r file; do
  real=$(realpath -m "$file")
  for path in "$file" "$real"; do
    printf '%s\n' "$path" "${path#/usr}" "/usr${path#/usr}"
  done
done <"$workdir/files" | sort -u >"$workdir/paths"
declare -A owners_of=()
while IFS= read -r line; do
  [[ $line == diversion* ]] && continue
  packages=${line%%: /*}
  path=/${line#*: /}
  owners_of[$path]="${owners_of[$path]:-} ${packages//,/ }"
done < <(xargs -d '\n' dpkg-query -S <"$workdir/paths" 2>/dev/null || true)

# Each file's owners, without architecture qualifiers.
declare -A used_packages=()
missing=()
while IFS= read -r file; do
  real=$(realpath -m "$file")
  found=
  for path in "$file" "$real" "${file#/usr}" "/usr${file#/usr}" "${real#/usr}" "/usr${real#/usr}"; do
    found+=${owners_of[$path]:-}
  done
  [[ -n ${found// /} ]] || {
    missing+=("$file")
    continue
  }
  for package in $found; do
    used_packages[${package%%:*}]=1
  done
done <"$workdir/files"
((${#missing[@]} == 0)) || fail "files of no package: ${missing[*]}"

# closure PACKAGE...: the packages given and all they depend on, installed.
closure() {
  apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts \
    --no-breaks --no-replaces --no-enhances "$@" 2>/dev/null | grep -v '^[ <]' | sort -u
}
declare -A provided=()
for package in $(closure "${MEMSECRETD_RUN_PACKAGES[@]}"); do provided[${package%%:*}]=1; done
unlisted=()
for package in "${!used_packages[@]}"; do
  [[ -n ${provided[$package]:-} ]] && continue
  base=$(dpkg-query -W -f='${Essential} ${Priority}\n' "$package" 2>/dev/null | head -n 1)
  [[ $base == yes* || $base == *required ]] && continue
  unlisted+=("$package ($(grep -m1 -xF -f <(dpkg-query -L "$package" 2>/dev/null) "$workdir/files" || true))")
done
((${#unlisted[@]} == 0)) ||
  fail "the build uses packages that MEMSECRETD_RUN_PACKAGES does not bring: ${unlisted[*]}"
echo "ok: every file the build and the daemon use comes with MEMSECRETD_RUN_PACKAGES (${#used_packages[@]} packages own them)"

# What a package brings that the others of the list do not must hold a
# file that is used.
for package in "${MEMSECRETD_RUN_PACKAGES[@]}"; do
  declare -A by_others=()
  mapfile -t others < <(printf '%s\n' "${MEMSECRETD_RUN_PACKAGES[@]}" | grep -vxF "$package")
  for dependency in $(closure "${others[@]}"); do by_others[${dependency%%:*}]=1; done
  needed=0
  for dependency in $(closure "$package"); do
    dependency=${dependency%%:*}
    [[ -z ${by_others[$dependency]:-} && -n ${used_packages[$dependency]:-} ]] && needed=1 && break
  done
  unset by_others
  ((needed)) || fail "MEMSECRETD_RUN_PACKAGES holds $package, which brings no file the build or the daemon uses that the others do not bring"
done
echo "ok: each of ${MEMSECRETD_RUN_PACKAGES[*]} brings a file that is used"

# The README says which packages scripts/run installs.
readme=$(awk '$0 == "<!-- packages:run -->" { armed = 1; next } armed && NF == 0 { exit } armed' \
  "$source_dir/README.md")
[[ -n $readme ]] || fail "README.md has no paragraph after <!-- packages:run -->"
# shellcheck disable=SC2016  # the backticks are the README's, not a shell's
said=$(grep -o '`[a-z0-9.+-]*`' <<<"$readme" | tr -d '`' | sort -u | paste -sd' ')
listed=$(printf '%s\n' "${MEMSECRETD_RUN_PACKAGES[@]}" | sort -u | paste -sd' ')
[[ $said == "$listed" ]] ||
  fail "README.md says scripts/run installs '$said'; scripts/lib.sh lists '$listed'"
echo "ok: the README names the same packages"
