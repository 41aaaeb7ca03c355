#!/bin/sh
# Checks what packaging/dist.sh made: the checksums, lintian-clean and
# hardened Debian packages for amd64, arm64, armhf, s390x, riscv64, ppc64el,
# armel and i386 whose binaries shift a file (the foreign ones under QEMU,
# i386's as they are), static portable binaries for x86-64, aarch64, armv7l,
# s390x, riscv64, ppc64le, armv5tel and i686 that shift a file,
# and Windows zips of three files each. Given the native end-to-end runner, it
# also runs the whole end-to-end table against the aarch64 tarball's binary
# under qemu-aarch64.
#   check_dist.sh SOURCE_DIR [E2E_RUNNER]
set -eu
source_dir=$(cd "$1" && pwd)
runner=${2:-}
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

# Shifts a small file with the given command and checks the bytes.
#   check_binary NAME COMMAND...
check_binary() {
  name=$1; shift
  printf 'A\301\000' >"$work/in"
  rm -f "$work/out"
  if "$@" "$work/in" "$work/out" >/dev/null; then
    [ "$(od -An -tx1 "$work/out" | tr -d ' ')" = c14180 ] || fail "$name wrote other bytes"
  else
    fail "$name exited with $?"
  fi
}

# hardening-check reads only the machine's own code, so an aarch64 binary
# is checked by its headers and its code: position-independent, RELRO,
# bound immediately, and code that signs return addresses (paciasp, which
# older disassemblers print as hint #25).
#   check_aarch64_hardening NAME BINARY
check_aarch64_hardening() {
  headers=$(readelf -hld "$2")
  printf '%s\n' "$headers" | grep -q 'Type: *DYN' || fail "$1 is not position-independent"
  printf '%s\n' "$headers" | grep -q 'GNU_RELRO' || fail "$1 has no RELRO segment"
  printf '%s\n' "$headers" | grep -q 'BIND_NOW\|Flags: NOW' || fail "$1 is not bound immediately"
  aarch64-linux-gnu-objdump -d "$2" >"$work/code"
  grep -Eq 'paciasp|hint[[:space:]]+#(25|0x19)([^0-9a-fx]|$)' "$work/code" ||
    fail "$1 does not sign return addresses"
}

# The Debian architectures beside amd64, the portable tarballs' names (as
# uname -m gives them), the GNU triplets of their cross toolchains and the
# QEMU that runs their code: none for 32-bit x86, which this machine runs
# itself where its kernel allows.
foreign_debs="arm64 armhf s390x riscv64 ppc64el armel i386"
portable_targets="x86_64 aarch64 armv7l s390x riscv64 ppc64le armv5tel i686"
triplet_of() {
  case $1 in
    arm64 | aarch64) echo aarch64-linux-gnu ;;
    armhf | armv7l) echo arm-linux-gnueabihf ;;
    ppc64el | ppc64le) echo powerpc64le-linux-gnu ;;
    armel | armv5tel) echo arm-linux-gnueabi ;;
    i386 | i686) echo i686-linux-gnu ;;
    *) echo "$1-linux-gnu" ;;
  esac
}
qemu_of() {
  case $1 in
    arm64 | aarch64) echo qemu-aarch64 ;;
    armhf | armv7l | armel | armv5tel) echo qemu-arm ;;
    ppc64el | ppc64le) echo qemu-ppc64le ;;
    i386 | i686) ;;
    *) echo "qemu-$1" ;;
  esac
}
# The setting that runs the code on the oldest processor it is built for:
# the ARMv5 builds on QEMU's ARM926, where an instruction of a later ARM
# traps (none for the others).
cpu_of() {
  case $1 in
    armel | armv5tel) echo QEMU_CPU=arm926 ;;
  esac
}
# Whether the kernel starts 32-bit x86 programs: the cross toolchain's
# loader is one. Where it refuses, the i386 and i686 binaries are checked
# by their headers alone, and the run is reported skipped.
if bash -c 'exec /usr/i686-linux-gnu/lib/ld-linux.so.2 --version' >/dev/null 2>&1; then
  runs_i686=yes
else
  runs_i686=
  echo "skipped: this machine's kernel refuses 32-bit programs, so the i386 and i686 binaries are not run"
fi

# A dynamic binary of another architecture, which hardening-check cannot
# read, by its headers and the functions it takes from the C library:
# position-independent, RELRO, bound immediately, stack protected, with
# fortified calls.
#   check_foreign_hardening NAME BINARY
check_foreign_hardening() {
  headers=$(readelf -hldW --dyn-syms "$2")
  printf '%s\n' "$headers" | grep -q 'Type: *DYN' || fail "$1 is not position-independent"
  printf '%s\n' "$headers" | grep -q 'GNU_RELRO' || fail "$1 has no RELRO segment"
  printf '%s\n' "$headers" | grep -q 'BIND_NOW\|Flags: NOW' || fail "$1 is not bound immediately"
  printf '%s\n' "$headers" | grep -q ' UND __stack_chk_fail' || fail "$1 is not stack protected"
  printf '%s\n' "$headers" | grep -q ' UND __[a-z0-9_]*_chk@' || fail "$1 calls no fortified function"
}

(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not verify"
for name in "hiflip-$version-windows-x86.zip" "hiflip-$version-windows-x64.zip"; do
  grep -q "  $name\$" "$dist/SHA256SUMS" || fail "SHA256SUMS does not cover $name"
done
for arch in amd64 $foreign_debs; do
  for name in "hiflip_${version}_$arch.deb" "hiflip-dbgsym_${version}_$arch.deb"; do
    grep -q "  $name\$" "$dist/SHA256SUMS" || fail "SHA256SUMS does not cover $name"
  done
done
for target in $portable_targets; do
  grep -q "  hiflip-$version-linux-$target.tar.gz\$" "$dist/SHA256SUMS" ||
    fail "SHA256SUMS does not cover hiflip-$version-linux-$target.tar.gz"
done

# The Debian packages.
for arch in amd64 $foreign_debs; do
  deb=$dist/hiflip_${version}_$arch.deb
  lint=$(lintian "$deb" "$dist/hiflip-dbgsym_${version}_$arch.deb" 2>&1 | grep '^[EW]:' || true)
  [ -z "$lint" ] || fail "lintian: $lint"
  dpkg-deb -x "$deb" "$work/deb-$arch"
  for file in usr/bin/hiflip usr/share/man/man1/hiflip.1.gz usr/share/doc/hiflip/copyright \
              usr/share/doc/hiflip/changelog.gz; do
    [ -f "$work/deb-$arch/$file" ] || fail "the $arch package holds no $file"
  done
  # The C++ runtime is linked into the tool: the C library is all it needs.
  depends=$(dpkg-deb -f "$deb" Depends)
  case $depends in
    *libstdc++6* | *libgcc-s1*) fail "the $arch package depends on $depends: the C++ runtime belongs in the tool" ;;
    *libc6*) ;;
    *) fail "the $arch package depends on $depends, not on the C library" ;;
  esac
  case $depends in *:*) fail "the $arch package names an architecture in its dependencies: $depends" ;; esac
done
binary=$work/deb-amd64/usr/bin/hiflip
hardening=$(hardening-check "$binary" || true)
echo "$hardening"
for verdict in "Position Independent Executable: yes" "Stack protected: yes" \
               "Read-only relocations: yes" "Immediate binding: yes"; do
  printf '%s\n' "$hardening" | grep -q "^ $verdict" || fail "hardening-check does not say '$verdict'"
done
check_binary "the amd64 package's hiflip" "$binary"
binary=$work/deb-arm64/usr/bin/hiflip
check_aarch64_hardening "the arm64 package's hiflip" "$binary"
grep -q '<__stack_chk_fail@plt>' "$work/code" || fail "the arm64 package's hiflip is not stack protected"
# The package's binary is dynamic and needs the C library of the arm64
# packages that the package depends on. QEMU's -L with the cross sysroot
# would take the loader from the cross toolchain but the libraries from the
# machine's arm64 packages (through /etc/ld.so.cache), two builds of the C
# library that do not mix; -L / takes both from the machine's arm64 packages.
check_binary "the arm64 package's hiflip" qemu-aarch64 -L / "$binary"
# The other foreign packages are built against the cross toolchain's
# libraries (see packaging/dist.sh), which their binaries run on here: the
# loader from the cross sysroot looks in its /lib before the machine's cache
# of libraries.
for arch in armhf s390x riscv64 ppc64el armel; do
  binary=$work/deb-$arch/usr/bin/hiflip
  triplet=$(triplet_of "$arch")
  check_foreign_hardening "the $arch package's hiflip" "$binary"
  # shellcheck disable=SC2046 # no setting, or one word
  check_binary "the $arch package's hiflip" env $(cpu_of "$arch") "$(qemu_of "$arch")" -L "/usr/$triplet" \
    -E LD_LIBRARY_PATH=/lib "$binary"
done
# The i386 one runs as it is, on the same libraries through their loader.
binary=$work/deb-i386/usr/bin/hiflip
check_foreign_hardening "the i386 package's hiflip" "$binary"
[ -z "$runs_i686" ] || check_binary "the i386 package's hiflip" /usr/i686-linux-gnu/lib/ld-linux.so.2 \
  --library-path /usr/i686-linux-gnu/lib "$binary"

# The portable tarballs: static-pie where the toolchain's C library has its
# start file (rcrt1.o), static at a fixed address elsewhere (Debian 12's
# armhf, s390x, riscv64, ppc64el and armel), where nothing is bound at run
# time.
for target in $portable_targets; do
  tarball=$dist/hiflip-$version-linux-$target.tar.gz
  mkdir "$work/$target"
  tar -C "$work/$target" -xzf "$tarball"
  listing=$(tar -tzf "$tarball" | sort | tr '\n' ' ')
  expected="hiflip-$version/ hiflip-$version/LICENSE hiflip-$version/README.md hiflip-$version/hiflip hiflip-$version/hiflip.1 "
  [ "$listing" = "$expected" ] || fail "the $target tarball holds $listing"
  portable=$work/$target/hiflip-$version/hiflip
  headers=$(readelf -hld "$portable")
  printf '%s\n' "$headers" | grep -q 'INTERP\|(NEEDED)' && fail "the $target portable binary is linked dynamically"
  printf '%s\n' "$headers" | grep -q 'GNU_RELRO' || fail "the $target portable binary has no RELRO segment"
  if [ "$target" = x86_64 ] || [ -f "/usr/$(triplet_of "$target")/lib/rcrt1.o" ]; then
    printf '%s\n' "$headers" | grep -q 'Type: *DYN' || fail "the $target portable binary is not position-independent"
    printf '%s\n' "$headers" | grep -q 'Flags: NOW' || fail "the $target portable binary is not bound immediately"
  else
    printf '%s\n' "$headers" | grep -q 'Type: *EXEC' || fail "the $target portable binary is not a static executable"
  fi
  readelf -S "$portable" | grep -q '\.symtab\|\.debug_' && fail "the $target portable binary is not stripped"
  # Static: QEMU needs no library folder.
  case $target in
    x86_64) check_binary "the $target portable hiflip" "$portable" ;;
    i686) [ -z "$runs_i686" ] || check_binary "the $target portable hiflip" "$portable" ;;
    *)
      # shellcheck disable=SC2046 # no setting, or one word
      check_binary "the $target portable hiflip" env $(cpu_of "$target") "$(qemu_of "$target")" "$portable" ;;
  esac
done
portable=$work/aarch64/hiflip-$version/hiflip
check_aarch64_hardening "the aarch64 portable binary" "$portable"
if [ -n "$runner" ]; then
  # The privilege-dropped rows start the tool as another user, who must
  # reach it through the temporary folder.
  chmod go+rx "$work"
  if "$runner" -- "$(command -v qemu-aarch64)" "$portable" >"$work/e2e.log" 2>&1; then
    grep '^\[  PASSED  \]\|^\[  SKIPPED \]' "$work/e2e.log" | grep -v ' ms)$' | sed 's/^/the aarch64 portable binary under QEMU: /'
  else
    tail -n 60 "$work/e2e.log"
    fail "the aarch64 portable binary fails the end-to-end table under qemu-aarch64"
  fi
fi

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
