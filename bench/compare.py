#!/usr/bin/env python3
"""Builds the optimised binary and measures it against plain copies and
one-line byte translators, side by side in one run. Every run of every
contender writes a fresh output: an existing one would spare the page cache
the allocation of new pages, which a copy onto a new file pays.

Prints, as medians of paired rounds that shuffle the contenders' order,
each contender's wall and CPU time, its slowest run, and its ratios:
  - hiflip against `dd bs=256K` (a plain copy) and against the write side
    alone (bench/write_side: a fresh file of the same size written from
    one ready block, the limit of any copy onto a new file), on 256 MiB
    and 1 GiB files in tmpfs (page cache, no disk writeback; aims: wall
    <= 0.85 of dd's and <= 1.10 of the write side's, CPU <= 1.25 of
    dd's), and on a file of --disk-gib GiB on the machine's disk (in
    --disk-dir), synced before each run, then right after as much again
    was written, its writeback running (aim: no run slower than dd's
    slowest),
  - the tr, perl and python one-liners' time over hiflip's on 256 MiB,
  - `hiflip - -` as the middle of a pipeline `cat IN | X | cat > OUT` on
    1 GiB, against `cat`, `dd bs=256K` and the tr one-liner in the same
    place (aim <= 0.4 of tr's),
  - the shift kernel's throughput over memcpy's (aim >= 0.8),
  - hiflip's peak resident memory on 1 GiB over that on 1 KiB (within 2 MiB),
  - on a 1 KiB file, where starting the program is most of the cost, the
    time of the release build, of the Debian package's binary and of the
    portable static-pie binary over `dd`'s (portable: aim <= 1.0); the
    last two come from dist/, made by packaging/dist.sh, and are left out
    when it has not run.
--baseline names another build of the tool (the build before a change, as
its release build) that runs beside hiflip in every round, files, streams
and the small file alike; each table then has columns of every
contender's wall and CPU time over the baseline's.

Each round of the large files (and every tenth pair of the small one)
waits until the cores are --idle idle (0.9 by default), for a minute at
most: another's build on a shared machine takes a core from the threads.

Usage: bench/compare.py [--rounds N] [--small-rounds N] [--disk-gib G]
                        [--disk-dir DIR] [--baseline BINARY] [--idle SHARE]
                        [--streams-only] [--only CASE...] [--fifo]
"""
import argparse
import filecmp
import json
import os
import random
import resource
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


# A command prefix for every timed run (see --fifo).
PRIORITY = []


def run(argv, stdin=None, stdout=None):
    """Runs one command; gives its wall time and CPU time (user and system,
    its children's included) in seconds."""
    argv = [*PRIORITY, *map(str, argv)]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    done = subprocess.run(argv, stdin=stdin, stdout=stdout or subprocess.DEVNULL,
                          env={**os.environ, "LC_ALL": "C"})
    elapsed = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != 0:
        sys.exit(f"failed: {argv}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return elapsed, cpu


def fresh(out, argv):
    """Runs a copy onto `out` made anew: the file is removed first."""
    out.unlink(missing_ok=True)
    return run(argv)


def piped(argv, src, dst):
    with open(src, "rb") as i, open(dst, "wb") as o:
        return run(argv, stdin=i, stdout=o)


def random_file(path, mib):
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(1 << 20))


def idle_share(seconds=1.0):
    """The share of all cores' time that went idle over `seconds`."""
    def sample():
        with open("/proc/stat") as f:
            ticks = [int(t) for t in f.readline().split()[1:]]
        return ticks[3] + ticks[4], sum(ticks)  # idle and waiting for I/O
    idle, total = sample()
    time.sleep(seconds)
    idle_after, total_after = sample()
    return (idle_after - idle) / max(1, total_after - total)


def wait_for_idle(share):
    """On a shared machine another's build would take a core from the
    threads: a round starts only once the cores have been idle for a
    second, or after a minute of waiting."""
    if share <= 0 or not Path("/proc/stat").exists():
        return
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and idle_share() < share:
        pass


def compare(label, src, work, contenders, rounds, settle=None, idle=0.0, reference="dd"):
    """Runs every contender once per round, in a new shuffled order each
    round, each onto a fresh output, and prints each one's median wall and
    CPU time and the medians of its per-round ratios to `reference`'s (a
    plain copy: dd's, or cat's in a pipeline) and hiflip's.
    `settle`, when set, runs untimed before each run; with `idle`, a round
    waits for the cores to be that idle (see wait_for_idle). The first round only
    warms the caches and checks that the translators agree with hiflip."""
    times = {name: [] for name in contenders}
    names = list(contenders)
    for r in range(rounds + 1):
        random.shuffle(names)
        wait_for_idle(idle)
        for name in names:
            out = work / f"{name}.out"
            out.unlink(missing_ok=True)  # every contender makes a fresh file
            if settle:
                settle()
            result = contenders[name](src, out)
            if r:
                times[name].append(result)
        if r == 0:
            for name in names:
                if name not in ("dd", "cat", "write-side") and not filecmp.cmp(work / f"{name}.out", work / "hiflip.out", shallow=False):
                    sys.exit(f"{name} wrote other bytes than hiflip")
    for name in names:
        (work / f"{name}.out").unlink(missing_ok=True)

    def ratio(name, to, what):
        return statistics.median(a[what] / b[what] for a, b in zip(times[name], times[to]))

    print(f"{label}, medians of {rounds} shuffled rounds, each onto a fresh output")
    ref = f"{reference}'s"
    # Each column: its heading, and the contender it divides by (with the
    # measure: 0 the wall time, 1 the CPU time) where that one ran.
    columns = [(f"wall/{ref}", reference, 0), (f"CPU/{ref}", reference, 1),
               ("wall/write side's", "write-side", 0), ("wall/hiflip's", "hiflip", 0),
               ("wall/baseline's", "baseline", 0), ("CPU/baseline's", "baseline", 1)]
    columns = [c for c in columns if c[1] in contenders]
    print(f"  {'contender':10} {'wall':>9} {'CPU':>9} {'slowest':>9}" + "".join(f"  {c[0]:>13}" for c in columns))
    for name in contenders:
        wall = statistics.median(t[0] for t in times[name])
        cpu = statistics.median(t[1] for t in times[name])
        slowest = max(t[0] for t in times[name])
        print(f"  {name:10} {wall * 1000:6.0f} ms {cpu * 1000:6.0f} ms {slowest * 1000:6.0f} ms"
              + "".join(f"  {ratio(name, c[1], c[2]):13.3f}" for c in columns))

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=11)
    ap.add_argument("--small-rounds", type=int, default=60)
    ap.add_argument("--disk-gib", type=int, default=4, help="0 leaves the disk out")
    ap.add_argument("--disk-dir", default=ROOT / "build", help="a folder on the machine's disk")
    ap.add_argument("--baseline", type=Path, help="another build of the tool to run beside it")
    ap.add_argument("--idle", type=float, default=0.9,
                    help="the share of idle core time a round waits for (0: none)")
    ap.add_argument("--fifo", action="store_true",
                    help="run every timed command under SCHED_FIFO (chrt -f 10, as root): on a machine that"
                         " others keep busy, each run then has the cores as an idle machine would give them")
    ap.add_argument("--streams-only", action="store_true", help="run the pipeline cases alone (--only streams)")
    ap.add_argument("--only", nargs="+", choices=["files", "streams", "small", "disk"],
                    help="run these cases alone: the files in tmpfs, the pipeline, the kernel, memory and"
                         " small file, the disk")
    # tmpfs keeps input and outputs in the page cache with no disk writeback,
    # which otherwise adds more noise than the differences being measured.
    shm = Path("/dev/shm")
    ap.add_argument("--work", default=shm if shm.is_dir() else tempfile.gettempdir())
    args = ap.parse_args()
    cases = set(args.only or ["files", "streams", "small", "disk"])
    if args.streams_only:
        cases = {"streams"}

    subprocess.run(["cmake", "--workflow", "--preset", "bench"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    if args.fifo:
        PRIORITY[:] = ["chrt", "-f", "10"]
    hiflip = BUILD / "hiflip"

    def tool(binary):
        return lambda src, out: run([binary, src, out])

    copies = {"hiflip": tool(hiflip), "dd": lambda src, out: run(["dd", f"if={src}", f"of={out}", "bs=256K",
                                                                   "status=none"]),
              # The limit: a fresh file of the same size written from one
              # ready block, with nothing read.
              "write-side": lambda src, out: run([BUILD / "bench" / "write_side", str(src.stat().st_size), out])}
    if args.baseline:
        copies["baseline"] = tool(args.baseline.resolve())
    translators = {
        "tr": lambda src, out: piped(["sh", "-c", TR], src, out),
        "perl": lambda src, out: piped(["perl", "-e", PERL], src, out),
        "python": lambda src, out: piped([sys.executable, "-c", PYTHON], src, out),
    }

    # The same pipes around each contender: a reader of the file and a
    # writer of the output, so that only the middle of the pipeline differs.
    def stream(middle):
        return lambda src, out: run(["sh", "-c", f'cat "$1" | {middle} | cat > "$2"', "sh", src, out])

    streams = {"hiflip": stream(f"'{hiflip}' - - 2>/dev/null"), "cat": stream("cat"),
               "dd": stream("dd bs=256K status=none"), "tr": stream(TR)}
    if args.baseline:
        streams["baseline"] = stream(f"'{args.baseline.resolve()}' - - 2>/dev/null")

    work = Path(tempfile.mkdtemp(prefix="hiflip-bench-", dir=args.work))
    try:
        src = work / "in.bin"
        if "files" in cases:
            random_file(src, 256)
            compare(f"256 MiB file in {args.work}", src, work, {**copies, **translators}, args.rounds,
                    idle=args.idle)
        if {"files", "streams"} & cases:
            random_file(src, 1024)
        if "files" in cases:
            compare(f"1 GiB file in {args.work}", src, work, copies, args.rounds, idle=args.idle)
        if "streams" in cases:
            compare(f"1 GiB stream through pipes in {args.work}", src, work, streams, args.rounds,
                    idle=args.idle, reference="cat")
        src.unlink(missing_ok=True)
        if "small" in cases:
            kernel_and_memory(work, hiflip, args.rounds)
            small_file(work, hiflip, args.small_rounds, args.baseline, args.idle)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    if args.disk_gib and "disk" in cases:
        disk = Path(tempfile.mkdtemp(prefix="hiflip-bench-", dir=args.disk_dir))
        try:
            src = disk / "in.bin"
            random_file(src, args.disk_gib << 10)
            os.sync()
            rounds = max(3, args.rounds // 2)
            # Every run starts with no dirty page left by the one before, so
            # none pays for another's writeback.
            compare(f"{args.disk_gib} GiB file in {args.disk_dir} (disk; synced before each run)", src, disk,
                    copies, rounds, settle=os.sync, idle=args.idle)
            # Every run starts right after another program wrote as much
            # again, whose writeback then runs beside it.
            load = disk / "load.bin"

            def write_load():
                load.unlink(missing_ok=True)
                os.sync()
                subprocess.run(["dd", "if=/dev/zero", f"of={load}", "bs=1M", f"count={args.disk_gib << 10}",
                                "status=none"], check=True)

            compare(f"{args.disk_gib} GiB file in {args.disk_dir} (disk; right after {args.disk_gib} GiB more"
                    " were written, their writeback running)", src, disk, copies, rounds, settle=write_load,
                    idle=args.idle)
        finally:
            shutil.rmtree(disk, ignore_errors=True)


def kernel_and_memory(work, hiflip, rounds):
    """The shift kernel against memcpy, and the peak memory on a large
    input against a small one's."""
    # Paired as well: each run of the kernel benchmark times both loops.
    kernel_ratios = []
    for _ in range(rounds):
        kernel = subprocess.run([BUILD / "bench" / "shift_bench", "--benchmark_format=json",
                                 "--benchmark_min_time=0.2"],
                                check=True, capture_output=True, text=True)
        speed = {b["name"]: b["bytes_per_second"] for b in json.loads(kernel.stdout)["benchmarks"]}
        kernel_ratios.append(speed["bm_shift_block"] / speed["bm_memcpy"])
    print(f"  shift kernel / memcpy throughput: {statistics.median(kernel_ratios):.2f}"
          "  (aim >= 0.8, 256 KiB buffer)")

    big, tiny = work / "big.bin", work / "tiny.bin"
    with open(big, "wb") as f:
        f.truncate(1 << 30)  # sparse: the memory, not the disk, is measured
    tiny.write_bytes(os.urandom(1024))
    rss_big = peak_rss_kib([hiflip, big, work / "big.out"])
    (work / "big.out").unlink()
    rss_tiny = peak_rss_kib([hiflip, tiny, work / "tiny.out"])
    print(f"  peak RSS 1 GiB input - 1 KiB input: {rss_big - rss_tiny} KiB"
          f" ({rss_big} vs {rss_tiny} KiB; aim <= 2048)")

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


def small_file(work, hiflip, rounds, baseline, idle):
    """Times each binary against `dd` on a 1 KiB file, in pairs of
    back-to-back runs, and prints the median ratio of each pair."""
    binaries = {"release": hiflip, **({"baseline": baseline.resolve()} if baseline else {}),
                **released_binaries(work)}
    tiny, out = work / "tiny.bin", work / "tiny.out"
    ratios = {name: [] for name in binaries}
    for r in range(rounds):
        if r % 10 == 0:
            wait_for_idle(idle)
        for name, binary in binaries.items():
            # Alternate which of the pair goes first, so neither always
            # runs on a warmer cache.
            pair = [lambda: fresh(out, ["dd", f"if={tiny}", f"of={out}", "bs=256K", "status=none"]),
                    lambda: fresh(out, [binary, tiny, out])]
            if r % 2:
                pair.reverse()
            times = [go()[0] for go in pair]
            dd_time, own_time = times if r % 2 == 0 else times[::-1]
            ratios[name].append(own_time / dd_time)
    print(f"1 KiB file, medians of {rounds} pairs, each onto a fresh output (time / dd's; portable aim <= 1.0)")
    for name, values in ratios.items():
        over_baseline = ""
        if "baseline" in ratios:
            paired = statistics.median(a / b for a, b in zip(values, ratios["baseline"]))
            over_baseline = f"  ({paired:.3f} of the baseline's)"
        print(f"  {name:10} {statistics.median(values):.3f}{over_baseline}")
    if not {".deb", "portable"} & binaries.keys():
        print("  (no dist/: run packaging/dist.sh to compare the .deb and portable binaries)")


def peak_rss_kib(argv):
    """The command's own peak RSS: GNU time starts it from a small process,
    where a child of this script would carry the interpreter's peak."""
    done = subprocess.run(["/usr/bin/time", "-f", "%M", *map(str, argv)], check=True,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return int(done.stderr.split()[-1])


if __name__ == "__main__":
    main()
