#!/usr/bin/env bash
# Readies what the system tests boot: the cached container root (built when
# there is none for its package list and recipe) and the Debian package of
# this tree, built by scripts/package as the README says, into
# BUILD_DIR/system/. The package tree is the one the package test of the
# plain stage builds, so after that stage only cpack runs again.
# Usage: system_prepare_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
# shellcheck source=tests/scripts/testlib.sh
source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"
# shellcheck source=tests/scripts/system_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/system_lib.sh"

source_dir=$1
build_dir=$2
((EUID == 0)) || fail "the system tests boot a container: run them as root"

started=$SECONDS
make_workdir
# shellcheck disable=SC2119  # no copy: the root is only built, if missing
system_copy_root
echo "container root ready in $((SECONDS - started)) s"

started=$SECONDS
out=$build_dir/system
rm -rf "$out"
deb=$(PACKAGE_BUILD_DIR="$build_dir/package-tree" "$source_dir/scripts/package" "$out" \
  2>"$workdir/package.log") || fail "scripts/package failed:"$'\n'"$(cat "$workdir/package.log")"
[[ -f $deb ]] || fail "scripts/package printed '$deb', which does not exist"
echo "ok: ${deb#"$build_dir"/} in $((SECONDS - started)) s"
