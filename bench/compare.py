#!/usr/bin/env python3
"""Builds the optimised binary and measures it against plain copies and
one-line byte translators, side by side in one run.

Prints, as medians of paired runs on a page-cached file:
  - each contender's time over hiflip's: `dd bs=256K` (a plain copy; target
    >= 1/1.05 = 0.95), tr, perl and python one-liners (target >= 2.5 each),
  - the shift kernel's throughput over memcpy's (target >= 0.8),
  - hiflip's peak resident memory on 1 GiB over that on 1 KiB (within 1 MiB),
  - on a 1 KiB file, where starting the program is most of the cost, the
    time of the release build, of the Debian package's binary and of the
    portable static-pie binary over `dd`'s (portable: target <= 1.0); the
    last two come from dist/, made by packaging/dist.sh, and are left out
    when it has not run.

Usage: bench/compare.py [--rounds N] [--small-rounds N] [--size-mib M] [--work DIR]
"""
import argparse
import filecmp
import json
import os
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench"

TR = r"tr '\000-\377' '\200-\377\000-\177'"
PERL = (r"binmode STDIN; binmode STDOUT; $/ = \262144;"
        r" while (<STDIN>) { tr/\x00-\xff/\x80-\xff\x00-\x7f/; print }")
PYTHON = ("import sys\n"
          "table = bytes(range(128, 256)) + bytes(range(128))\n"
          "src, dst = sys.stdin.buffer, sys.stdout.buffer\n"
          "while block := src.read(262144):\n"
          "    dst.write(block.translate(table))\n")


def run(argv, stdin=None, stdout=None):
    """Runs one command; gives its wall time in seconds."""
    start = time.perf_counter()
    done = subprocess.run(argv, stdin=stdin, stdout=stdout or subprocess.DEVNULL,
                          env={**os.environ, "LC_ALL": "C"})
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"failed: {argv}")
    return elapsed


def piped(argv, src, dst):
    with open(src, "rb") as i, open(dst, "wb") as o:
        return run(argv, stdin=i, stdout=o)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--small-rounds", type=int, default=60)
    ap.add_argument("--size-mib", type=int, default=256)
    # tmpfs keeps input and outputs in the page cache with no disk writeback,
    # which otherwise adds more noise than the differences being measured.
    shm = Path("/dev/shm")
    ap.add_argument("--work", default=shm if shm.is_dir() else tempfile.gettempdir())
    args = ap.parse_args()

    subprocess.run(["cmake", "--workflow", "--preset", "bench"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    hiflip = BUILD / "hiflip"

    work = Path(tempfile.mkdtemp(prefix="hiflip-bench-", dir=args.work))
    try:
        src = work / "in.bin"
        with open(src, "wb") as f:
            for _ in range(args.size_mib):
                f.write(os.urandom(1 << 20))

        contenders = {
            "hiflip": lambda out: run([hiflip, src, out]),
            "dd": lambda out: run(["dd", f"if={src}", f"of={out}", "bs=256K", "status=none"]),
            "tr": lambda out: piped(["sh", "-c", TR], src, out),
            "perl": lambda out: piped(["perl", "-e", PERL], src, out),
            "python": lambda out: piped([sys.executable, "-c", PYTHON], src, out),
        }
        # One round first to bring the input into the page cache and check that
        # every contender writes the same bytes.
        for name, go in contenders.items():
            go(work / f"{name}.out")
        for name in contenders:
            if name not in ("hiflip", "dd") and not filecmp.cmp(work / f"{name}.out", work / "hiflip.out", shallow=False):
                sys.exit(f"{name} wrote other bytes than hiflip")

        times = {name: [] for name in contenders}
        names = list(contenders)
        for r in range(args.rounds):
            # Each round starts with another contender, so none always runs
            # right after the same neighbour.
            for name in names[r % len(names):] + names[:r % len(names)]:
                out = work / f"{name}.out"
                out.unlink(missing_ok=True)  # every contender makes a fresh file
                times[name].append(contenders[name](out))
        print(f"{args.size_mib} MiB file in {args.work}, medians of {args.rounds} paired rounds")
        print(f"  {'contender':10} {'time':>9}  time / hiflip's")
        for name, runs in times.items():
            ratio = statistics.median(t / h for t, h in zip(runs, times["hiflip"]))
            print(f"  {name:10} {statistics.median(runs) * 1000:7.1f} ms  {ratio:.3f}")

        # Paired as well: each run of the kernel benchmark times both loops.
        kernel_ratios = []
        for _ in range(args.rounds):
            kernel = subprocess.run([BUILD / "bench" / "shift_bench", "--benchmark_format=json",
                                     "--benchmark_min_time=0.2"],
                                    check=True, capture_output=True, text=True)
            speed = {b["name"]: b["bytes_per_second"] for b in json.loads(kernel.stdout)["benchmarks"]}
            kernel_ratios.append(speed["bm_shift_block"] / speed["bm_memcpy"])
        print(f"  shift kernel / memcpy throughput: {statistics.median(kernel_ratios):.2f}"
              "  (target >= 0.8, 256 KiB buffer)")

        big, tiny = work / "big.bin", work / "tiny.bin"
        with open(big, "wb") as f:
            f.truncate(1 << 30)  # sparse: the memory, not the disk, is measured
        tiny.write_bytes(os.urandom(1024))
        rss_big = peak_rss_kib([hiflip, big, work / "big.out"])
        (work / "big.out").unlink()
        rss_tiny = peak_rss_kib([hiflip, tiny, work / "tiny.out"])
        print(f"  peak RSS 1 GiB input - 1 KiB input: {rss_big - rss_tiny} KiB"
              f" ({rss_big} vs {rss_tiny} KiB; target <= 1024)")

        small_file(work, tiny, hiflip, args.small_rounds)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def released_binaries(work):
    """The binaries that users install, unpacked from dist/: the Debian
    package's and the portable tarball's; none when dist/ was not made."""
    found = {}
    dist = ROOT / "dist"
    for deb in sorted(dist.glob("hiflip_*_amd64.deb")):
        subprocess.run(["dpkg-deb", "-x", deb, work / "deb"], check=True)
        found[".deb"] = work / "deb" / "usr" / "bin" / "hiflip"
    for tarball in sorted(dist.glob("hiflip-*-linux-x86_64.tar.gz")):
        with tarfile.open(tarball) as t:
            member = next(m for m in t.getmembers() if m.name.endswith("/hiflip"))
            member.name = "hiflip"
            t.extract(member, work / "portable")
        found["portable"] = work / "portable" / "hiflip"
    return found


def small_file(work, tiny, hiflip, rounds):
    """Times each binary against `dd` on a 1 KiB file, in pairs of
    back-to-back runs, and prints the median ratio of each pair."""
    binaries = {"release": hiflip, **released_binaries(work)}
    out = work / "tiny.out"
    ratios = {name: [] for name in binaries}
    for r in range(rounds):
        for name, binary in binaries.items():
            # Alternate which of the pair goes first, so neither always
            # runs on a warmer cache.
            pair = [lambda: run(["dd", f"if={tiny}", f"of={out}", "bs=256K", "status=none"]),
                    lambda: run([binary, tiny, out])]
            if r % 2:
                pair.reverse()
            times = [go() for go in pair]
            dd_time, own_time = times if r % 2 == 0 else times[::-1]
            ratios[name].append(own_time / dd_time)
    print(f"1 KiB file, medians of {rounds} pairs (time / dd's; portable target <= 1.0)")
    for name, values in ratios.items():
        print(f"  {name:10} {statistics.median(values):.3f}")
    if len(binaries) == 1:
        print("  (no dist/: run packaging/dist.sh to compare the .deb and portable binaries)")


def peak_rss_kib(argv):
    """The command's own peak RSS: GNU time starts it from a small process,
    where a child of this script would carry the interpreter's peak."""
    done = subprocess.run(["/usr/bin/time", "-f", "%M", *map(str, argv)], check=True,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return int(done.stderr.split()[-1])


if __name__ == "__main__":
    main()
