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
  - small files, where starting the program is most of the cost: 1 KiB
    and 64 KiB onto a new and onto an existing output, and a loop over
    500 files of 1 to 64 KiB, each a contender's time over `dd`'s and
    `cp`'s; the contenders are the release build (linked as the Debian
    package's binary is), the portable static-pie build (built here as
    packaging/dist.sh builds it, in build/bench-portable), and, when
    dist/ holds them, the Debian package's and the portable tarball's own
    binaries (aims: the release build's 1 KiB copy and its loop <= 0.9 of
    dd's, the portable's 1 KiB copy <= 0.75).
--baseline names another build of the tool (the build before a change, as
its release build) that runs beside hiflip in every round, files, streams
and the small files alike; each table then has columns of every
contender's wall and CPU time over the baseline's. --baseline-portable
names the portable build before the change, for the small files.

--chart FILE (or --only chart) times both builds, dd, cp and the tr
one-liner on files from 1 KiB to 1 GiB and draws the time of a copy and
its throughput against the size into one SVG (python3-matplotlib).

Each round of the large files (and every tenth pair of the small one)
waits until the cores are --idle idle (0.9 by default), for a minute at
most: another's build on a shared machine takes a core from the threads.

Usage: bench/compare.py [--rounds N] [--small-rounds N] [--disk-gib G]
                        [--disk-dir DIR] [--baseline BINARY]
                        [--baseline-portable BINARY] [--deb PACKAGE] [--idle SHARE]
                        [--streams-only] [--only CASE...] [--fifo]
                        [--chart FILE]
"""
import argparse
import filecmp
import json
import os
import random
import resource
import shlex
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
    ap.add_argument("--baseline-portable", type=Path,
                    help="the portable build before the change, to run beside it on the small files")
    ap.add_argument("--deb", type=Path, help="the Debian package whose binary to time on the small files"
                                             " (default: dist/'s)")
    ap.add_argument("--chart", type=Path, help="draw the copy's time and throughput by size into this SVG")
    ap.add_argument("--loop-rounds", type=int, default=11, help="rounds of the loop over 500 small files")
    ap.add_argument("--only", nargs="+", choices=["files", "streams", "small", "disk", "chart"],
                    help="run these cases alone: the files in tmpfs, the pipeline, the kernel, memory and"
                         " small files, the disk, the chart by size")
    # tmpfs keeps input and outputs in the page cache with no disk writeback,
    # which otherwise adds more noise than the differences being measured.
    shm = Path("/dev/shm")
    ap.add_argument("--work", default=shm if shm.is_dir() else tempfile.gettempdir())
    args = ap.parse_args()
    cases = set(args.only or ["files", "streams", "small", "disk"])
    if args.streams_only:
        cases = {"streams"}
    if args.chart:
        cases.add("chart")
    if "chart" in cases and not args.chart:
        args.chart = ROOT / "doc" / "speed-by-size.svg"

    subprocess.run(["cmake", "--workflow", "--preset", "bench"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    if args.fifo:
        PRIORITY[:] = ["chrt", "-f", "10"]
    hiflip = BUILD / "hiflip"
    portable = None
    if {"small", "chart"} & cases:
        portable = build_portable()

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
            binaries = {"release": hiflip, "portable": portable,
                        **({"baseline": args.baseline.resolve()} if args.baseline else {}),
                        **({"baseline-portable": args.baseline_portable.resolve()} if args.baseline_portable else {}),
                        **released_binaries(work, args.deb)}
            small_files(work, binaries, args.small_rounds, args.loop_rounds, args.idle)
        if "chart" in cases:
            chart(work, {"hiflip (release)": hiflip, "hiflip (portable)": portable}, args.chart, args.idle)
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

def released_binaries(work, deb=None):
    """The binaries that users install, unpacked from dist/: the Debian
    package's (or that of `deb`) and the portable tarball's; none when
    dist/ was not made."""
    found = {}
    dist = ROOT / "dist"
    for deb in [deb] if deb else sorted(dist.glob("hiflip_*_amd64.deb")):
        subprocess.run(["dpkg-deb", "-x", deb, work / "deb"], check=True)
        found[".deb"] = work / "deb" / "usr" / "bin" / "hiflip"
    for tarball in sorted(dist.glob("hiflip-*-linux-x86_64.tar.gz")):
        with tarfile.open(tarball) as t:
            member = next(m for m in t.getmembers() if m.name.endswith("/hiflip"))
            member.name = "hiflip"
            t.extract(member, work / "portable")
        found["dist portable"] = work / "portable" / "hiflip"
    return found


def build_portable():
    """The portable static-pie binary, built as packaging/dist.sh builds it
    (the release preset, HIFLIP_STATIC_PIE) in a folder of its own."""
    folder = ROOT / "build" / "bench-portable"
    subprocess.run(["cmake", "--preset", "release", "-B", folder, "-DHIFLIP_STATIC_PIE=ON", "-DHIFLIP_TESTS=OFF"],
                   cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", folder], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    return folder / "hiflip"


def copiers(binaries):
    """The command of each contender that copies SRC onto OUT: each tool
    and build of hiflip, then dd and cp."""
    found = {name: (lambda b: lambda src, out: [b, src, out])(binary) for name, binary in binaries.items()}
    found["dd"] = lambda src, out: ["dd", f"if={src}", f"of={out}", "bs=256K", "status=none"]
    found["cp"] = lambda src, out: ["cp", src, out]
    return found


def small_files(work, binaries, rounds, loop_rounds, idle):
    """Each build of hiflip against dd and cp on small files, where starting
    the program is most of the cost: 1 KiB and 64 KiB onto a new output and
    onto an existing one of the same size (left by the run before, as a
    script that runs again leaves it), and a loop over 500 files of 1 to
    64 KiB onto new outputs. Every round runs each contender once, in a
    shuffled order; the ratios are medians of each round's ratio."""
    commands = copiers(binaries)
    rows = []
    for size in (1024, 64 << 10):
        src = work / f"small-{size}.bin"
        src.write_bytes(os.urandom(size))
        for existing in (False, True):
            out = work / "small.out"
            times = {name: [] for name in commands}
            names = list(commands)
            for r in range(rounds + 1):
                if r % 10 == 0:
                    wait_for_idle(idle)
                random.shuffle(names)
                for name in names:
                    if existing:
                        # Another file's bytes of the same size, as an
                        # earlier copy leaves them.
                        out.write_bytes(bytes(size))
                    else:
                        out.unlink(missing_ok=True)
                    elapsed = run(commands[name](src, out))
                    if r:
                        times[name].append(elapsed)
            label = f"{size >> 10} KiB onto {'an existing' if existing else 'a new'} output"
            rows.append((label, rounds, times))
            out.unlink(missing_ok=True)
        src.unlink()

    # The loop: one shell runs each contender over the folder, so that the
    # shell's own cost is the same for all.
    folder, outputs = work / "files", work / "files.out"
    folder.mkdir()
    sizes = random.Random(500).choices(range(1 << 10, (64 << 10) + 1), k=500)
    for i, size in enumerate(sizes):
        (folder / f"{i:03}.bin").write_bytes(os.urandom(size))
    each, into = '"$f"', '"$2/${f##*/}"'
    scripts = {}
    for name, make in commands.items():
        argv = [a if a in (each, into) else shlex.quote(str(a)) for a in make(each, into)]
        if name == "dd":
            argv = ["dd", f"if={each}", f"of={into}", "bs=256K", "status=none"]
        scripts[name] = f'for f in "$1"/*; do {" ".join(argv)} || exit 1; done'
    times = {name: [] for name in commands}
    names = list(commands)
    for r in range(loop_rounds + 1):
        wait_for_idle(idle)
        random.shuffle(names)
        for name in names:
            shutil.rmtree(outputs, ignore_errors=True)
            outputs.mkdir()
            elapsed = run(["sh", "-c", scripts[name], "sh", folder, outputs])
            if r:
                times[name].append(elapsed)
    rows.append(("a loop over 500 files of 1 to 64 KiB onto new outputs", loop_rounds, times))
    shutil.rmtree(outputs, ignore_errors=True)
    shutil.rmtree(folder, ignore_errors=True)

    print("Small files, medians of shuffled rounds (aims: release 1 KiB and loop <= 0.9 of dd's,"
          " portable 1 KiB <= 0.75)")
    tools = [n for n in commands if n not in ("dd", "cp")]
    for label, count, times in rows:
        print(f"  {label}, {count} rounds")
        columns = ["dd", "cp", *(["baseline"] if "baseline" in times else []),
                   *(["baseline-portable"] if "baseline-portable" in times else [])]
        print(f"    {'contender':18} {'wall':>9}" + "".join(f"  {'/' + c + chr(39) + 's':>19}" for c in columns))
        for name in [*tools, "dd", "cp"]:
            wall = statistics.median(t[0] for t in times[name])
            cells = "".join(f"  {statistics.median(a[0] / b[0] for a, b in zip(times[name], times[c])):19.3f}"
                            for c in columns)
            print(f"    {name:18} {wall * 1e3:6.2f} ms{cells}")


def chart(work, builds, path, idle):
    """Times both builds, dd, cp and the tr one-liner on one file of each
    size from 1 KiB to 1 GiB (a fresh output each run, medians of shuffled
    rounds, fewer for the large sizes) and draws each one's time and
    throughput against the size into one SVG."""
    try:
        import matplotlib
    except ImportError:
        sys.exit("the chart needs Debian's python3-matplotlib: run this under /usr/bin/python3")
    matplotlib.use("svg")
    import matplotlib.pyplot as plt

    commands = {**copiers(builds)}
    sizes = [1 << 10, 16 << 10, 64 << 10, 256 << 10, 1 << 20, 4 << 20, 16 << 20, 64 << 20, 256 << 20, 1 << 30]
    medians = {name: [] for name in [*commands, "tr"]}
    src, out = work / "chart.bin", work / "chart.out"
    for size in sizes:
        with open(src, "wb") as f:
            for offset in range(0, size, 1 << 20):
                f.write(os.urandom(min(1 << 20, size - offset)))
        rounds = 41 if size <= 1 << 20 else 11 if size <= 64 << 20 else 5
        times = {name: [] for name in medians}
        names = list(medians)
        for r in range(rounds + 1):
            if r % 10 == 0:
                wait_for_idle(idle)
            random.shuffle(names)
            for name in names:
                out.unlink(missing_ok=True)
                elapsed = piped(["sh", "-c", TR], src, out) if name == "tr" else run(commands[name](src, out))
                if r:
                    times[name].append(elapsed[0])
        for name in medians:
            medians[name].append(statistics.median(times[name]))
        print(f"  chart: {size >> 10} KiB: " + ", ".join(f"{n} {medians[n][-1] * 1e3:.2f} ms" for n in medians))
    src.unlink(missing_ok=True)
    out.unlink(missing_ok=True)

    plt.rcParams["svg.hashsalt"] = "hiflip"  # the same ids in every drawing
    plt.rcParams["svg.fonttype"] = "none"
    figure, (by_time, by_rate) = plt.subplots(1, 2, figsize=(11, 4.4))
    styles = {"hiflip (release)": "o-", "hiflip (portable)": "s-", "dd": "^--", "cp": "v--", "tr": "x:"}
    labels = {"dd": "dd bs=256K", "cp": "cp", "tr": "tr one-liner"}
    for name, values in medians.items():
        label = labels.get(name, name)
        by_time.plot(sizes, [v * 1e3 for v in values], styles.get(name, "-"), label=label)
        by_rate.plot(sizes, [s / v / 1e6 for s, v in zip(sizes, values)], styles.get(name, "-"), label=label)
    ticks = [1 << 10, 32 << 10, 1 << 20, 32 << 20, 1 << 30]
    for axes in (by_time, by_rate):
        axes.set_xscale("log", base=2)
        axes.set_yscale("log")
        axes.set_xticks(ticks, ["1 KiB", "32 KiB", "1 MiB", "32 MiB", "1 GiB"])
        axes.set_xlabel("file size")
        axes.grid(True, which="major", alpha=0.3)
    by_time.set_ylabel("time of one copy (ms, log scale)")
    by_rate.set_ylabel("throughput (MB/s, log scale)")
    by_time.legend()
    figure.suptitle("Copying one file onto a new output in tmpfs (medians of shuffled rounds)")
    figure.tight_layout()
    figure.savefig(path, format="svg", metadata={"Date": None})
    print(f"  chart written to {path}")


def peak_rss_kib(argv):
    """The command's own peak RSS: GNU time starts it from a small process,
    where a child of this script would carry the interpreter's peak."""
    done = subprocess.run(["/usr/bin/time", "-f", "%M", *map(str, argv)], check=True,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return int(done.stderr.split()[-1])


if __name__ == "__main__":
    main()
