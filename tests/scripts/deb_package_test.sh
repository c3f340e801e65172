#!/usr/bin/env bash
# Builds the Debian package from a build tree with cpack, twice, and checks
# that both are the same bytes, that the control fields declare what the
# daemon needs, and that the unpacked tree is an installation under /usr.
# Usage: deb_package_test.sh BUILD_DIR VERSION
set -euo pipefail
# shellcheck source=tests/scripts/testlib.sh
source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"

build_dir=$1
version=$2

for tool in cpack dpkg-deb; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
make_workdir

# A fixed SOURCE_DATE_EPOCH: two runs must then give the same package.
for run in first second; do
  (cd "$build_dir" && SOURCE_DATE_EPOCH=1767225600 \
    cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$workdir/$run") \
    >"$workdir/$run.log" 2>&1 || fail "cpack failed:"$'\n'"$(cat "$workdir/$run.log")"
done
shopt -s nullglob
debs=("$workdir"/first/*.deb)
((${#debs[@]} == 1)) || fail "expected one package, got: ${debs[*]:-none}"
deb=${debs[0]}
[[ ${deb##*/} == "memsecretd_${version}_$(dpkg --print-architecture).deb" ]] ||
  fail "unexpected package file name ${deb##*/}"
cmp -s "$deb" "$workdir/second/${deb##*/}" || fail "two builds of the package differ"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == memsecretd ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version)"
[[ $(field Section) == utils ]] || fail "Section: $(field Section)"
[[ -n $(field Maintainer) ]] || fail "no Maintainer"
[[ -n $(field Description) ]] || fail "no Description"
[[ -z $(field Provides) ]] || fail "claims to provide $(field Provides)"
depends=$(field Depends)
# Each runtime library, in the comma-separated list, possibly versioned.
for lib in 'libdbus-1-3 (>= 1.14)' libc6 libstdc++6 libgcc-s1; do
  [[ ", $depends," == *", $lib"[\ ,]* ]] || fail "Depends lacks $lib: $depends"
done
[[ $(field Recommends) == *dbus-session-bus* ]] || fail "Recommends: $(field Recommends)"
dpkg-deb -I "$deb" >"$workdir/info" || fail "dpkg-deb -I failed"
grep -q '^ Depends: .*libdbus-1-3' "$workdir/info" || fail "dpkg-deb -I shows no libdbus-1-3"

root=$workdir/root
dpkg-deb -x "$deb" "$root"

# Everything sits under /usr, as a package's files should.
outside=$(cd "$root" && find . -mindepth 1 -maxdepth 1 ! -name usr)
[[ -z $outside ]] || fail "files outside /usr: $outside"

daemon=$root/usr/bin/memsecretd
[[ -f $daemon && -x $daemon ]] || fail "usr/bin/memsecretd is missing or not executable"
[[ $(head -c 4 "$daemon" | od -An -c | tr -d ' ') == '177ELF' ]] || fail "usr/bin/memsecretd is no ELF file"

activation=$root/usr/share/dbus-1/services/memsecretd.service
for line in '[D-BUS Service]' 'Name=org.freedesktop.secrets' 'Exec=/usr/bin/memsecretd' \
  'SystemdService=memsecretd.service'; do
  expect_line "$activation" "$line"
done

unit=$root/usr/lib/systemd/user/memsecretd.service
for line in 'Type=dbus' 'BusName=org.freedesktop.secrets' 'ExecStart=/usr/bin/memsecretd'; do
  expect_line "$unit" "$line"
done

man=$root/usr/share/man/man1/memsecretd.1
[[ -f $man ]] || fail "no man page"
for line in '.SH NAME' '.SH SYNOPSIS' '.SH DESCRIPTION' '.SH ENVIRONMENT' '.SH EXIT STATUS' \
  '.SH FILES' '.SH SEE ALSO' '.I /usr/bin/memsecretd' \
  '.I /usr/share/dbus-1/services/memsecretd.service' \
  '.I /usr/lib/systemd/user/memsecretd.service'; do
  expect_line "$man" "$line"
done

copyright=$root/usr/share/doc/memsecretd/copyright
expect_line "$copyright" 'MIT License'
grep -q 'Copyright (c) 2026 The memsecretd developers' "$copyright" || fail "copyright holder missing"

# dpkg -i, into a scratch root whose package database holds only the host's
# entries for the packages the Depends line names: dpkg checks that line
# against their real versions, and the system itself is left alone.
if ((EUID == 0)); then
  dpkg_root=$workdir/dpkg-root
  admin=$dpkg_root/var/lib/dpkg
  mkdir -p "$admin/info" "$admin/updates"
  # "a (>= 1), b | c:any" -> "a b c"
  needed=$(sed 's/([^)]*)//g; s/:[a-z0-9]*//g; s/[,|]/ /g' <<<"$depends")
  # A status file is paragraphs, each starting with its Package: field.
  awk -v names="$needed" '
    BEGIN { RS = ""; ORS = "\n\n"; n = split(names, list, " "); for (i = 1; i <= n; i++) want[list[i]] = 1 }
    $1 == "Package:" && ($2 in want)
  ' /var/lib/dpkg/status >"$admin/status"
  dpkg --root="$dpkg_root" --log=/dev/null -i "$deb" >"$workdir/dpkg.log" 2>&1 ||
    fail "dpkg -i failed:"$'\n'"$(cat "$workdir/dpkg.log")"
  dpkg --root="$dpkg_root" -s memsecretd | grep -qx 'Status: install ok installed' ||
    fail "dpkg does not list memsecretd as installed"
  [[ -x $dpkg_root/usr/bin/memsecretd ]] || fail "dpkg -i installed no usr/bin/memsecretd"
else
  echo "note: not root, so dpkg -i is not tried"
fi

# The staging directories CPack installs through must leave no trace.
if leaked=$(grep -rlIF -e "$workdir" -e _CPack_Packages -e "$build_dir" "$root"); then
  fail "build paths inside the package: $leaked"
fi
echo "ok: ${deb##*/}"
