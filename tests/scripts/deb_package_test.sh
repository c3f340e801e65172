#!/usr/bin/env bash
# Builds the Debian package with scripts/package, as the README says, and
# checks it: two builds give the same bytes, the tree holds only the daemon,
# the maintainer can be set, the control fields declare what the daemon needs
# (Depends exactly the packages of the libraries the binary links, each once),
# the files sit under /usr in Debian's layout, lintian reports no error or
# warning and no hardening tag, the binary is hardened, and dpkg installs it.
# Usage: deb_package_test.sh SOURCE_DIR BUILD_DIR VERSION
set -euo pipefail
# shellcheck source=tests/scripts/testlib.sh
source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"

source_dir=$1
build_dir=$2
version=$3

make_workdir
# Inside the tree under test, so that a second run rebuilds nothing.
tree=$build_dir/package-tree
readonly maintainer='Pat Packager <pat@example.org>'

# package NAME ENV...: scripts/package with the environment given (and no
# maintainer from the caller's); the package is copied to $workdir/NAME. Two
# build jobs: the other tests that ctest runs meanwhile share the machine.
package() {
  local name=$1 deb
  shift
  deb=$(env -u MEMSECRETD_PACKAGE_MAINTAINER -u DEBEMAIL -u DEBFULLNAME \
    PACKAGE_BUILD_DIR="$tree" SOURCE_DATE_EPOCH=1767225600 JOBS=2 "$@" \
    "$source_dir/scripts/package" "$workdir/$name" 2>"$workdir/$name.log") ||
    fail "scripts/package failed:"$'\n'"$(cat "$workdir/$name.log")"
  [[ $deb == "$workdir/$name/memsecretd_${version}_$(dpkg --print-architecture).deb" ]] ||
    fail "scripts/package printed '$deb'"
  [[ -f $deb ]] || fail "$deb does not exist"
  printf '%s' "$deb"
}

deb=$(package first MEMSECRETD_PACKAGE_MAINTAINER="$maintainer")
second=$(package second MEMSECRETD_PACKAGE_MAINTAINER="$maintainer")
cmp -s "$deb" "$second" || fail "two builds of the package differ"

# The package tree holds the daemon alone: no tests, no benchmark.
for option in MEMSECRETD_TESTS MEMSECRETD_BENCH; do
  grep -qx "$option:BOOL=OFF" "$tree/CMakeCache.txt" || fail "the package tree has $option on"
done
for dir in tests bench; do
  [[ ! -e $tree/$dir ]] || fail "the package tree builds $dir/"
done

field() { dpkg-deb -f "$1" "$2"; }
[[ $(field "$deb" Maintainer) == "$maintainer" ]] || fail "Maintainer: $(field "$deb" Maintainer)"
# Where MEMSECRETD_PACKAGE_MAINTAINER is not set: Debian's variables, then a
# placeholder lintian accepts (checked below).
from_debemail=$(package debemail DEBFULLNAME='Dee Bee' DEBEMAIL=dee@example.net)
[[ $(field "$from_debemail" Maintainer) == 'Dee Bee <dee@example.net>' ]] ||
  fail "from DEBFULLNAME and DEBEMAIL, Maintainer: $(field "$from_debemail" Maintainer)"
placeholder=$(package placeholder)
[[ $(field "$placeholder" Maintainer) == *' <'*'@'*'>' ]] ||
  fail "placeholder Maintainer: $(field "$placeholder" Maintainer)"

[[ $(field "$deb" Package) == memsecretd ]] || fail "Package: $(field "$deb" Package)"
[[ $(field "$deb" Version) == "$version" ]] || fail "Version: $(field "$deb" Version)"
[[ $(field "$deb" Section) == utils ]] || fail "Section: $(field "$deb" Section)"
[[ -n $(field "$deb" Description) ]] || fail "no Description"
# What apt show prints says who can use it and who cannot.
for said in 'write-only' 'raw D-Bus' 'libsecret' 'secretstorage' 'python' 'keyring' 'pip' \
  'PYTHON_KEYRING_BACKEND=keyring.backends.null.Keyring' 'RLIMIT_MEMLOCK'; do
  grep -qF -- "$said" <<<"$(field "$deb" Description)" ||
    fail "the Description does not say '$said':"$'\n'"$(field "$deb" Description)"
done
[[ -z $(field "$deb" Provides) ]] || fail "claims to provide $(field "$deb" Provides)"
[[ $(field "$deb" Recommends) == *dbus-session-bus* ]] || fail "Recommends: $(field "$deb" Recommends)"

root=$workdir/root
dpkg-deb -x "$deb" "$root"
daemon=$root/usr/bin/memsecretd
[[ -f $daemon && -x $daemon ]] || fail "usr/bin/memsecretd is missing or not executable"
[[ $(head -c 4 "$daemon" | od -An -c | tr -d ' ') == '177ELF' ]] || fail "usr/bin/memsecretd is no ELF file"

# Depends: one entry for each package holding a library the binary links,
# and nothing else or twice. The libraries are those of the binary, so this
# holds whatever it comes to link.
depends=$(field "$deb" Depends)
mapfile -t declared < <(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends" | sed '/^$/d')
duplicates=$(printf '%s\n' "${declared[@]}" | sort | uniq -d)
[[ -z $duplicates ]] || fail "Depends names some twice ($duplicates): $depends"
needed=()
while read -r soname; do
  # The loader, which the daemon names once it links the C++ runtime in
  # (for __tls_get_addr), is listed by its path alone.
  path=$(ldd "$daemon" | awk -v so="$soname" '$1 == so && $2 == "=>" { print $3; exit }
    $1 ~ ("/" so "$") { print $1; exit }')
  [[ -n $path ]] || fail "ldd finds no $soname for the daemon"
  owner=$(dpkg -S "$(realpath "$path")" 2>/dev/null || dpkg -S "$path") ||
    fail "no package holds $path"
  needed+=("${owner%%:*}")
done < <(LC_ALL=C readelf -d "$daemon" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
((${#needed[@]} > 0)) || fail "readelf finds no linked library in the daemon"
[[ $(printf '%s\n' "${needed[@]}" | sort -u) == $(printf '%s\n' "${declared[@]}" | sort) ]] ||
  fail "Depends ($depends) is not the packages of the linked libraries (${needed[*]})"

# Everything sits under /usr, as a package's files should.
outside=$(cd "$root" && find . -mindepth 1 -maxdepth 1 ! -name usr)
[[ -z $outside ]] || fail "files outside /usr: $outside"

activation=$root/usr/share/dbus-1/services/memsecretd.service
for line in '[D-BUS Service]' 'Name=org.freedesktop.secrets' 'Exec=/usr/bin/memsecretd' \
  'SystemdService=memsecretd.service'; do
  expect_line "$activation" "$line"
done

unit=$root/usr/lib/systemd/user/memsecretd.service
for line in 'Type=dbus' 'BusName=org.freedesktop.secrets' 'ExecStart=/usr/bin/memsecretd'; do
  expect_line "$unit" "$line"
done

# The man page and the changelog are gzipped, as Debian's layout has them.
doc=$root/usr/share/doc/memsecretd
man=$root/usr/share/man/man1/memsecretd.1
[[ ! -e $man ]] || fail "the man page is not gzipped"
gzip -dc "$man.gz" >"$workdir/memsecretd.1" || fail "usr/share/man/man1/memsecretd.1.gz is no gzip file"
for line in '.SH NAME' '.SH SYNOPSIS' '.SH DESCRIPTION' '.SH OPTIONS' '.SH ENVIRONMENT' \
  '.SH EXIT STATUS' '.SH EXAMPLES' '.SH FILES' '.SH SEE ALSO' '.I /usr/bin/memsecretd' \
  '.I /usr/share/dbus-1/services/memsecretd.service' \
  '.I /usr/lib/systemd/user/memsecretd.service'; do
  expect_line "$workdir/memsecretd.1" "$line"
done
gzip -dc "$doc/changelog.gz" >"$workdir/changelog" || fail "no gzipped changelog"
[[ $(dpkg-parsechangelog -l "$workdir/changelog" -S Version) == "$version" ]] ||
  fail "the changelog's latest entry is not version $version:"$'\n'"$(cat "$workdir/changelog")"
[[ $(dpkg-parsechangelog -l "$workdir/changelog" -S Maintainer) == "$maintainer" ]] ||
  fail "the changelog is not signed by the maintainer:"$'\n'"$(cat "$workdir/changelog")"

# The README, gzipped, whose first screen says who can use it.
gzip -dc "$doc/README.md.gz" >"$workdir/README.md" || fail "no gzipped README.md in $doc"
cmp -s "$workdir/README.md" "$source_dir/README.md" || fail "the packaged README is not the tree's"
for said in '**Who can use it:**' '**Who cannot:**'; do
  head -n 30 "$workdir/README.md" | grep -qF -- "$said" ||
    fail "the README's first screen does not say '$said'"
done

copyright=$doc/copyright
expect_line "$copyright" 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/'
expect_line "$copyright" 'Copyright: 2026 The memsecretd developers'
expect_line "$copyright" 'License: Expat'

# lintian: no error and no warning, for the package with a set maintainer
# and the one with the placeholder. Informational tags are shown, not judged.
for package in "$deb" "$placeholder"; do
  lintian --fail-on error,warning --tag-display-limit 0 --display-info "$package" \
    >"$workdir/lintian.log" 2>&1 ||
    fail "lintian on ${package#"$workdir"/}:"$'\n'"$(cat "$workdir/lintian.log")"
  grep -v "^running with root privileges" "$workdir/lintian.log" | sed "s/^/lintian: /" || true
  # Not even an informational tag about hardening (hardening-no-bindnow, say).
  if grep -q 'hardening-' "$workdir/lintian.log"; then
    fail "lintian reports hardening tags:"$'\n'"$(cat "$workdir/lintian.log")"
  fi
done
# The packaged binary is hardened as the built one is.
bash "$(dirname "${BASH_SOURCE[0]}")/hardening_test.sh" "$root/usr/bin/memsecretd" ||
  fail "the packaged daemon is not hardened"

# dpkg -i, into a scratch root whose package database holds only the host's
# entries for the packages the Depends line names: dpkg checks that line
# against their real versions, and the system itself is left alone.
if ((EUID == 0)); then
  dpkg_root=$workdir/dpkg-root
  admin=$dpkg_root/var/lib/dpkg
  mkdir -p "$admin/info" "$admin/updates"
  # A status file is paragraphs, each starting with its Package: field.
  awk -v names="${declared[*]}" '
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
if leaked=$(grep -rlIF -e "$workdir" -e _CPack_Packages -e "$build_dir" -e "$source_dir" "$root"); then
  fail "build paths inside the package: $leaked"
fi
echo "ok: ${deb##*/}"
