#!/bin/sh
# Runs packaging/dist.sh again from a copy of the sources without .git, in
# another folder whose path has a space and at another time, and checks that
# it makes the same bytes as the dist/ already made in the project root.
#   reproduce.sh SOURCE_DIR
set -eu
source_dir=$(cd "$1" && pwd)
if [ ! -f "$source_dir/dist/SHA256SUMS" ]; then
  echo "no dist/SHA256SUMS to compare with: run packaging/dist.sh first; skipped"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
copy="$work/another place/hiflip"
mkdir -p "$copy"
tar -C "$source_dir" --exclude=./build --exclude=./dist --exclude=./.git -cf - . | tar -C "$copy" -xf -
(cd "$copy" && packaging/dist.sh >/dev/null)
if ! diff -u "$source_dir/dist/SHA256SUMS" "$copy/dist/SHA256SUMS"; then
  echo "FAIL: a second dist.sh in $copy made other bytes"
  exit 1
fi
echo "a second dist.sh from a copy without .git, in a path with a space, made the same bytes"
