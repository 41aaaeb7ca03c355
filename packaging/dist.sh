#!/usr/bin/env bash
# Builds every release artifact from clean build folders into dist/: the
# Debian packages and their debug symbols for amd64, arm64, armhf, s390x,
# riscv64, ppc64el, armel and i386, the portable Linux tarballs for x86-64,
# aarch64, armv7l, s390x, riscv64, ppc64le, armv5tel and i686, the Windows
# zips, and SHA256SUMS over them. Run it from the project root; it
# needs no .git, installs nothing, and gives the same bytes from any copy of
# the same sources, in any folder, at any time: every timestamp is the newest
# date of debian/changelog and every build path is mapped out of the binaries.
#   packaging/dist.sh
set -euo pipefail

fail() { echo "dist.sh: $*" >&2; exit 1; }

[ -f CMakeLists.txt ] && [ -f debian/changelog ] || fail "run me from the project root"
origin=$(pwd -P)
dist=$origin/dist

missing=()
for tool in cmake:cmake ninja:ninja-build g++:g++ dpkg-buildpackage:dpkg-dev dh:debhelper \
            zip:zip x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64-posix \
            i686-w64-mingw32-g++-posix:g++-mingw-w64-i686-posix \
            aarch64-linux-gnu-g++:g++-aarch64-linux-gnu arm-linux-gnueabihf-g++:g++-arm-linux-gnueabihf \
            s390x-linux-gnu-g++:g++-s390x-linux-gnu riscv64-linux-gnu-g++:g++-riscv64-linux-gnu \
            powerpc64le-linux-gnu-g++:g++-powerpc64le-linux-gnu arm-linux-gnueabi-g++:g++-arm-linux-gnueabi \
            i686-linux-gnu-g++:g++-i686-linux-gnu qemu-aarch64:qemu-user; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
done
# dpkg-shlibdeps finds the arm64 package's dependencies in the machine's own
# arm64 libraries, not in the cross toolchain's copies (the other foreign
# packages take them from the cross toolchain: see build_deb).
for lib in libc6:arm64 libgcc-s1:arm64 libstdc++6:arm64; do
  dpkg-query -W -f='${Status}' "$lib" 2>/dev/null | grep -q "install ok installed" || missing+=("$lib")
done
((${#missing[@]} == 0)) ||
  fail "install first (arm64 packages after dpkg --add-architecture arm64): apt-get install ${missing[*]}"

version=$(sed -n 's/^project(hiflip VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
changelog_version=$(dpkg-parsechangelog -SVersion)
[ "$version" = "$changelog_version" ] ||
  fail "CMakeLists.txt says $version but debian/changelog says $changelog_version"

export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -STimestamp)
export TZ=UTC LC_ALL=C
umask 022
# Everything is built from a copy of the sources in a folder of its own
# whose path holds none of the characters that would change the bytes: dpkg
# maps the build path out of the binaries only when the path has none of
# them, and CMake splits compiler flags at spaces. So the project may sit in
# any folder. The copy goes when all went well; after a failure it stays,
# with the logs.
safe_path='^[-+.:~/_0-9A-Za-z]+$'
parent=${TMPDIR:-/tmp}
[[ $parent =~ $safe_path ]] || parent=/tmp
root=$(mktemp -d "$parent/hiflip-dist.XXXXXXXX")
[[ $root =~ $safe_path ]] || fail "no folder without odd characters for the build: $root"
trap '[ $? -eq 0 ] && rm -rf "$root"' EXIT
tar -C "$origin" --exclude=./build --exclude=./dist --exclude=./.git -cf - . | tar -C "$root" -xf -
work=$root/build/dist
# Every build folder is under the copy, so one map covers sources and objects.
prefix_map="-ffile-prefix-map=$root=."

rm -rf "$dist"
mkdir -p "$work" "$dist"

# Runs a step with its output in a log, shown only when the step fails.
logged() {
  local log=$1; shift
  "$@" >"$log" 2>&1 || { tail -n 40 "$log" >&2; fail "failed: $* (log: $log)"; }
}

# Configures and builds one preset in a fresh folder and installs it,
# stripped, into DIR/stage.
#   build_preset DIR PRESET [CMAKE_ARGS...]
build_preset() {
  local dir=$1 preset=$2; shift 2
  logged "$dir.log" cmake --preset "$preset" -B "$dir" -DHIFLIP_TESTS=OFF \
    "-DCMAKE_CXX_FLAGS=$prefix_map" "$@"
  logged "$dir.log" cmake --build "$dir"
  logged "$dir.log" cmake --install "$dir" --prefix "$dir/stage" --strip
}

# Copies files into a folder with the release's time and plain modes.
#   stage_files DEST [--crlf] FILE:NAME...
stage_files() {
  local dest=$1 crlf=; shift
  [ "$1" = --crlf ] && { crlf=1; shift; }
  mkdir -p "$dest"
  for pair in "$@"; do
    if [ -n "$crlf" ] && [[ ${pair#*:} == *.txt ]]; then
      sed 's/\r*$/\r/' "${pair%%:*}" >"$dest/${pair#*:}"
      chmod 644 "$dest/${pair#*:}"
    else
      install -m "$( [ -x "${pair%%:*}" ] && echo 755 || echo 644 )" "${pair%%:*}" "$dest/${pair#*:}"
    fi
  done
}

# The Debian package and its debug-symbols package, built by debhelper in a
# copy of the sources so that the project root stays as it was.
#   build_deb ARCH
build_deb() {
  local arch=$1 dir=$work/deb-$1
  local src=$dir/hiflip-$version
  mkdir -p "$src"
  tar -C "$root" --exclude=./build --exclude=./dist --exclude=./.git -cf - . | tar -C "$src" -xf -
  # Debian 12 has no riscv64 architecture, and its C libraries of the
  # other architectures (i386's for Wine among them), which must be of the
  # machine's own C library's version, may lag a security update behind it.
  # So every foreign package but arm64's takes its libraries from the cross
  # toolchain (debian/rules looks there when debian/shlibs.local exists)
  # and its dependencies from the toolchain's records, less the
  # architecture qualifier that only a cross build needs.
  if [ "$arch" != amd64 ] && [ "$arch" != arm64 ]; then
    for lib in libc6 libgcc-s1 libstdc++6; do
      sed "s/:$arch\b//g" "/var/lib/dpkg/info/$lib-$arch-cross.shlibs" || fail "no record of $lib-$arch-cross"
    done >"$src/debian/shlibs.local"
  fi
  local options=${DEB_BUILD_OPTIONS:-} profiles=()
  # The objects build side by side on every core, into the same bytes.
  [[ $options == *parallel=* ]] || options="parallel=$(nproc)${options:+ $options}"
  # A cross build cannot run its tests: Debian's cross and nocheck profiles
  # and the nocheck option tell every build tool so.
  if [ "$arch" != "$(dpkg --print-architecture)" ]; then
    options="nocheck $options"
    profiles=(-Pcross,nocheck)
  fi
  (cd "$src" && logged "$dir.log" env "DEB_BUILD_OPTIONS=$options" dpkg-buildpackage -b -us -uc --host-arch="$arch" \
    "${profiles[@]}")
  cp "$dir/hiflip_${version}_$arch.deb" "$dir/hiflip-dbgsym_${version}_$arch.deb" "$dist/"
}

# The static binary (static-pie where the C library allows it) with its
# manual page, README.md and LICENSE.
#   build_portable TARGET (x86_64, aarch64, armv7l, s390x, riscv64, ppc64le, armv5tel, i686)
build_portable() {
  local target=$1 dir=$work/portable-$1 toolchain=()
  case $target in
    x86_64) ;;
    aarch64) toolchain=("-DCMAKE_TOOLCHAIN_FILE=$root/cmake/aarch64-linux-gnu.cmake") ;;
    armv7l) toolchain=("-DCMAKE_TOOLCHAIN_FILE=$root/cmake/arm-linux-gnueabihf.cmake") ;;
    s390x) toolchain=("-DCMAKE_TOOLCHAIN_FILE=$root/cmake/s390x-linux-gnu.cmake") ;;
    riscv64) toolchain=("-DCMAKE_TOOLCHAIN_FILE=$root/cmake/riscv64-linux-gnu.cmake") ;;
    ppc64le) toolchain=("-DCMAKE_TOOLCHAIN_FILE=$root/cmake/powerpc64le-linux-gnu.cmake") ;;
    armv5tel) toolchain=("-DCMAKE_TOOLCHAIN_FILE=$root/cmake/arm-linux-gnueabi.cmake") ;;
    i686) toolchain=("-DCMAKE_TOOLCHAIN_FILE=$root/cmake/i686-linux-gnu.cmake") ;;
    *) fail "no portable build for $target" ;;
  esac
  build_preset "$dir" release -DHIFLIP_STATIC_PIE=ON "${toolchain[@]}"
  local name=hiflip-$version
  stage_files "$dir/pack/$name" "$dir/stage/bin/hiflip:hiflip" \
    "$dir/stage/share/man/man1/hiflip.1:hiflip.1" "$root/README.md:README.md" "$root/LICENSE:LICENSE"
  tar -C "$dir/pack" --sort=name --owner=0 --group=0 --numeric-owner --format=gnu \
    --mtime="@$SOURCE_DATE_EPOCH" -cf - "$name" | gzip -9n >"$dist/$name-linux-$target.tar.gz"
}

# hiflip.exe with README.txt and LICENSE.txt in CR LF.
#   build_windows PRESET NAME (win32 x86, win64 x64)
build_windows() {
  local preset=$1 name=$2 dir=$work/windows-$2
  build_preset "$dir" "$preset"
  stage_files "$dir/pack" --crlf "$dir/stage/bin/hiflip.exe:hiflip.exe" \
    "$root/README.md:README.txt" "$root/LICENSE:LICENSE.txt"
  touch -d "@$SOURCE_DATE_EPOCH" "$dir/pack"/*
  # zip keeps names in the order given, times in local time (TZ is UTC)
  # and, with -X, no owners or extra timestamps.
  (cd "$dir/pack" && zip -X -9 -q "$dist/hiflip-$version-windows-$name.zip" LICENSE.txt README.txt hiflip.exe)
}

# The packages build beside the other artifacts, each in its own folder:
# much of a build is a single process (configuring, packing, compressing),
# so two at a time keep both cores of a small machine busy. A package takes
# as long as two or three tarballs, so the second lane makes the last two
# packages after the tarballs and zips, and the lanes end at about the same
# time. Both lanes end before the script does, whichever fails.
(
  for arch in amd64 arm64 armhf s390x riscv64 ppc64el; do build_deb "$arch"; done
  echo "made the Debian packages but armel's and i386's"
) &
debs=$!
(
  for target in x86_64 aarch64 armv7l s390x riscv64 ppc64le armv5tel i686; do build_portable "$target"; done
  echo "made the portable Linux tarballs"
  build_windows win32 x86
  build_windows win64 x64
  echo "made the Windows zips"
  for arch in armel i386; do build_deb "$arch"; done
  echo "made armel's and i386's Debian packages"
) &
others=$!
built=0
wait "$debs" || built=$?
wait "$others" || built=$?
((built == 0)) || fail "a build failed: its log is above"

(cd "$dist" && sha256sum -- *.deb *.tar.gz *.zip >SHA256SUMS)
cat "$dist/SHA256SUMS"
