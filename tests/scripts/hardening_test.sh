#!/usr/bin/env bash
# The built daemon carries Debian's hardening: hardening-check (devscripts)
# says yes to a position-independent executable, a protected stack,
# fortified functions, read-only relocations and immediate binding (without
# which the dynamic linker saves vector registers, a secret among them, on
# the stack at a function's first call). Control-flow protection is not
# asked for: Debian 12's C start files carry no CET note, so no program
# linked with them can.
# Usage: hardening_test.sh BINARY
set -euo pipefail
# shellcheck source=tests/scripts/testlib.sh
source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"

binary=$1
command -v hardening-check >/dev/null || fail "hardening-check (devscripts) is not installed"
report=$(hardening-check --nocfprotection "$binary" 2>&1) ||
  fail "hardening-check on $binary:"$'\n'"$report"
for check in 'Position Independent Executable' 'Stack protected' 'Fortify Source functions' \
  'Read-only relocations' 'Immediate binding'; do
  grep -q "^ $check: yes" <<<"$report" || fail "$check is not yes:"$'\n'"$report"
done
echo "ok: $binary is hardened"
