#!/bin/sh
# Fails and cuts every system call of a run in turn (tests/e2e/sweep.py, the
# slice: every call, with EIO and SIGKILL, over three scenarios) on the two
# native binaries that packaging/dist.sh made: the amd64 package's and the
# portable x86-64 tarball's, which no preloaded library could reach.
#   sweep_dist.sh SOURCE_DIR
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
dpkg-deb -x "$dist/hiflip_${version}_amd64.deb" "$work/deb"
tar -xzf "$dist/hiflip-$version-linux-x86_64.tar.gz" -C "$work"
exec python3 "$source_dir/tests/e2e/sweep.py" --slice \
  --tool "$work/deb/usr/bin/hiflip" --static "$work/hiflip-$version/hiflip"
