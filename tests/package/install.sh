#!/bin/sh
# Installs a build into a temporary prefix, then checks the manual page and
# that the installed binary shifts a file.
#   install.sh BUILD_DIR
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

echo "installed: bin/hiflip and share/man/man1/hiflip.1"
