#!/bin/sh
# Checks what packaging/dist.sh made: the checksums, a lintian-clean and
# hardened Debian package whose binary shifts a file, a static-pie portable
# binary that shifts a file, and Windows zips of three files each.
#   check_dist.sh SOURCE_DIR
set -eu
source_dir=$(cd "$1" && pwd)
dist=$source_dir/dist
if [ ! -f "$dist/SHA256SUMS" ]; then
  echo "no dist/SHA256SUMS: run packaging/dist.sh first; skipped"
  exit 77
fi
version=$(sed -n 's/^project(hiflip VERSION \([^ )]*\).*/\1/p' "$source_dir/CMakeLists.txt")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Shifts a small file with the given binary and checks the bytes.
check_binary() {
  printf 'A\301\000' >"$work/in"
  rm -f "$work/out"
  if "$1" "$work/in" "$work/out" >/dev/null; then
    [ "$(od -An -tx1 "$work/out" | tr -d ' ')" = c14180 ] || fail "$2 wrote other bytes"
  else
    fail "$2 exited with $?"
  fi
}

(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not verify"
for name in "hiflip_${version}_amd64.deb" "hiflip-dbgsym_${version}_amd64.deb" \
            "hiflip-$version-linux-x86_64.tar.gz" "hiflip-$version-windows-x86.zip" \
            "hiflip-$version-windows-x64.zip"; do
  grep -q "  $name\$" "$dist/SHA256SUMS" || fail "SHA256SUMS does not cover $name"
done

# The Debian package.
deb=$dist/hiflip_${version}_amd64.deb
lint=$(lintian "$deb" "$dist/hiflip-dbgsym_${version}_amd64.deb" 2>&1 | grep '^[EW]:' || true)
[ -z "$lint" ] || fail "lintian: $lint"
dpkg-deb -x "$deb" "$work/deb"
for file in usr/bin/hiflip usr/share/man/man1/hiflip.1.gz usr/share/doc/hiflip/copyright \
            usr/share/doc/hiflip/changelog.gz; do
  [ -f "$work/deb/$file" ] || fail "the package holds no $file"
done
hardening=$(hardening-check "$work/deb/usr/bin/hiflip" || true)
echo "$hardening"
for verdict in "Position Independent Executable: yes" "Stack protected: yes" \
               "Read-only relocations: yes" "Immediate binding: yes"; do
  printf '%s\n' "$hardening" | grep -q "^ $verdict" || fail "hardening-check does not say '$verdict'"
done
check_binary "$work/deb/usr/bin/hiflip" "the package's hiflip"

# The portable tarball.
tar -C "$work" -xzf "$dist/hiflip-$version-linux-x86_64.tar.gz"
listing=$(tar -tzf "$dist/hiflip-$version-linux-x86_64.tar.gz" | sort | tr '\n' ' ')
expected="hiflip-$version/ hiflip-$version/LICENSE hiflip-$version/README.md hiflip-$version/hiflip hiflip-$version/hiflip.1 "
[ "$listing" = "$expected" ] || fail "the tarball holds $listing"
portable=$work/hiflip-$version/hiflip
headers=$(readelf -hld "$portable")
printf '%s\n' "$headers" | grep -q 'Type: *DYN' || fail "the portable binary is not position-independent"
printf '%s\n' "$headers" | grep -q 'INTERP\|(NEEDED)' && fail "the portable binary is linked dynamically"
printf '%s\n' "$headers" | grep -q 'GNU_RELRO' || fail "the portable binary has no RELRO segment"
printf '%s\n' "$headers" | grep -q 'Flags: NOW' || fail "the portable binary is not bound immediately"
readelf -S "$portable" | grep -q '\.symtab\|\.debug_' && fail "the portable binary is not stripped"
check_binary "$portable" "the portable hiflip"

# The Windows zips.
for arch in x86 x64; do
  # Debian's python3-pefile belongs to Debian's interpreter, whatever
  # python3 comes first on PATH.
  /usr/bin/python3 "$source_dir/tests/package/check_windows_zip.py" "$dist/hiflip-$version-windows-$arch.zip" "$version" \
    "$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -STimestamp)" ||
    fail "hiflip-$version-windows-$arch.zip"
done

[ "$failures" -eq 0 ] || { echo "$failures checks failed"; exit 1; }
echo "dist/ holds the release $version and every check passes"
