#!/bin/sh
# Installs a build into a temporary prefix and packs it as a Debian package,
# then checks the manual page, the package's fields, and that both the
# installed and the unpacked binary shift a file.
#   install_and_package.sh BUILD_DIR
set -eu
build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Shifts a small file with the given binary and checks the bytes.
check_binary() {
  printf 'A\301\000' >"$work/in"
  "$1" "$work/in" "$work/out" >/dev/null || fail "$1 exited with $?"
  [ "$(od -An -tx1 "$work/out" | tr -d ' ')" = c14180 ] || fail "$1 wrote other bytes"
  rm -f "$work/out"
}

# The manual page formats without a single warning.
warnings=$(groff -man -ww -z "$source_dir/doc/hiflip.1" 2>&1)
[ -z "$warnings" ] || fail "the manual page has warnings: $warnings"

cmake --install "$build" --prefix "$work/prefix" >/dev/null
[ -x "$work/prefix/bin/hiflip" ] || fail "no bin/hiflip under the prefix"
[ -f "$work/prefix/share/man/man1/hiflip.1" ] || fail "no share/man/man1/hiflip.1 under the prefix"
check_binary "$work/prefix/bin/hiflip"

if ! command -v dpkg-deb >/dev/null || ! command -v dpkg-shlibdeps >/dev/null; then
  echo "dpkg-deb and dpkg-shlibdeps are needed to make a Debian package; skipped"
  exit 77
fi
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null) ||
  fail "cpack could not make the package"
deb=$(ls "$work"/deb/hiflip_*.deb)
info=$(dpkg-deb -I "$deb")
for field in "Package: hiflip" "Version: " "Maintainer: " "Description: copy a file" "Depends: "; do
  printf '%s\n' "$info" | grep -q "^ $field" || fail "the package has no '$field' field"
done
dpkg-deb -x "$deb" "$work/unpacked"
[ -f "$work/unpacked/usr/share/man/man1/hiflip.1" ] || fail "the package holds no manual page"
check_binary "$work/unpacked/usr/bin/hiflip"
echo "installed and packaged: $(basename "$deb")"
