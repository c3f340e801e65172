#!/usr/bin/env bash
# memsecretd_missing_packages (scripts/lib.sh) names exactly the packages
# that are not installed for this machine's architecture:
#   - on this machine's own dpkg database, with an Architecture: all package,
#     one built for this architecture and an unknown name;
#   - on a database of a machine with a foreign architecture enabled, read by
#     the real dpkg-query through DPKG_ADMINDIR, so that no architecture is
#     added here: a package installed for both architectures counts as
#     installed, one installed for the foreign architecture alone, or with
#     its configuration files only, as missing.
# Usage: missing_packages_test.sh SOURCE_DIR
set -euo pipefail
# shellcheck source=tests/scripts/testlib.sh
source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"
# shellcheck source=scripts/lib.sh
source "$1/scripts/lib.sh"

unset DPKG_ADMINDIR
# expect_missing WANT...: memsecretd_missing_packages prints WANT, one a line.
expect_missing() {
  local got want
  got=$(memsecretd_missing_packages)
  want=$(printf '%s\n' "$@")
  [[ $got == "$want" ]] ||
    fail "for ${MEMSECRETD_APT_PACKAGES[*]}, missing: '${got//$'\n'/ }', not '${want//$'\n'/ }'"
}

# Every build installs dpkg-dev (Architecture: all) and dpkg.
MEMSECRETD_APT_PACKAGES=(dpkg-dev dpkg memsecretd-no-such-package)
expect_missing memsecretd-no-such-package

make_workdir
native=$(dpkg --print-architecture)
foreign=i386
[[ $native != "$foreign" ]] || foreign=amd64
admin=$workdir/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
printf '%s\n' "$native" "$foreign" >"$admin/arch"
# entry NAME STATUS ARCHITECTURE MULTI_ARCH: one package's stanza of the
# status file.
entry() {
  printf '%s\n' "Package: $1" "Status: install ok $2" 'Priority: optional' 'Section: misc' \
    'Maintainer: Nobody <nobody@example.org>' "Architecture: $3" "Multi-Arch: $4" \
    'Version: 1.0' 'Description: a package of this test' ''
}
{
  entry nettle-dev installed "$native" same
  entry nettle-dev installed "$foreign" same
  entry libgtest-dev installed "$foreign" same
  entry libgtest-dev installed "$native" same
  entry lintian installed all foreign
  entry python3-dbus installed "$native" no
  entry cmake installed "$foreign" foreign
  entry git config-files "$native" foreign
} >"$admin/status"
[[ $(DPKG_ADMINDIR=$admin dpkg --print-foreign-architectures) == "$foreign" ]] ||
  fail "dpkg does not read the database in $admin"

export DPKG_ADMINDIR=$admin
MEMSECRETD_APT_PACKAGES=(nettle-dev libgtest-dev lintian python3-dbus cmake git clang)
expect_missing cmake git clang
echo "ok: the installed packages of $native, beside $foreign ones, are found"
