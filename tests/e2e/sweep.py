#!/usr/bin/env python3
"""Fails and cuts every system call of a run in turn, and checks the tool's
promises after each run.

Each scenario runs once under `strace -f` to list the calls that the tool
makes from its own first call on; the calls before it belong to the dynamic
loader and the C library's start-up and are left alone. Then, for every call
and occurrence (the first --per-call of each name), the scenario runs again
with one fault injected by `strace -e inject=`: the call failed with each
error it can give in practice, or a signal (SIGKILL, SIGINT, SIGTERM, SIGHUP)
delivered as the call is made. After each run the files and the console are
checked against what the README and the manual page promise:

- the input is as it was, byte for byte;
- the status is one that the tool gives, with its own message;
- 0 only with the whole shifted copy and "Succces!" (a message may be
  missing only where the fault failed the console write itself);
- a refusal (1, 2, 3) leaves both files as they were, bytes and size;
- Error 4 or 5 and a signal leave the output as it was or a shifted prefix
  (in whole blocks after a signal), nothing after it; a signal ends the
  process by that signal;
- a kill leaves the output as it was, whole, or shorter than the input with
  its start shifted;
- every run ends within 10 s.

A kill, or Error 5, while the probe of an existing output holds the input's
first block shifted in it, leaves that block new and the rest of the output
old (and, where the output is the input, the input's first block shifted):
that window is the one state outside the promises above, documented in
doc/input-protection.md. The sweep counts the runs that end there and the
calls at which they do, and never counts them as broken.

    sweep.py --tool build/release/hiflip [--static build/portable/hiflip]
             [--slice] [--scenario NAME ...] [--per-call N] [--jobs N]

--slice is the short form that CI runs: every call once, with EIO and
SIGKILL, over three scenarios. It prints "N runs, M broke a promise" and,
for each broken run, the scenario, the call, the fault and what it found;
it exits 1 when a promise broke, and 77 when the machine cannot trace.
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

BLOCK = 256 * 1024
WORKING = b"Working... this might take some time depending on the size of the file... \n"
MESSAGES = {
    0: b"Succces!\n",
    1: b"Error 1: Input file does not exist?",
    2: b"Error 2: Output file could not be opened.\n",
    3: b"Error 3: Input and output are the same file.\n",
    4: b"Error 4: Input file could not be read.\n",
    5: b"Error 5: Output file could not be written.\n",
}
SIGNALS = ["SIGKILL", "SIGINT", "SIGTERM", "SIGHUP"]
TIME_LIMIT = 10.0
# How long the call that a signal lands at is held, and how long a thread
# must stay held for the hold to be taken for it (every traced call stops
# the thread for microseconds).
HOLD_US = 150_000
HELD_FOR = 0.02

# Calls that end or replace the process, or that no fault can be given to.
UNSWEPT = {"exit", "exit_group", "execve", "rt_sigreturn", "restart_syscall"}
# The dynamic loader's and the C library's start-up: the run's first calls
# are these until the tool's own first call.
START_UP = {"brk", "arch_prctl", "mmap", "mprotect", "munmap", "access", "set_tid_address",
            "set_robust_list", "rseq", "prlimit64", "getrandom", "readlink", "uname", "futex"}
LOADER_FILE = re.compile(r'"(?:/etc/ld\.so\.(?:cache|preload)|[^"]*\.so(?:\.[0-9]+)*)"')
WRITES = {"write", "pwrite64", "writev", "pwritev", "pwritev2", "ftruncate", "fallocate",
          "fsync", "fdatasync", "copy_file_range", "sendfile", "splice"}
INTERRUPTIBLE = WRITES | {"read", "pread64", "readv", "preadv", "preadv2", "openat", "open", "poll",
                          "ppoll", "select", "pselect6", "futex", "wait4", "nanosleep",
                          "clock_nanosleep", "ioctl", "close", "rt_sigtimedwait", "epoll_wait",
                          "epoll_pwait", "fcntl"}
OPENS = {"openat", "open", "openat2", "faccessat2", "faccessat", "access"}
ALLOCATIONS = {"mmap", "brk", "mremap"}
THREADS = {"clone", "clone3"}


def errors_of(name):
    """The errors that the call can give in practice. A futex is the C
    library's and the C++ runtime's own: no error of it reaches the tool's
    code, and one that it never gives (EIO) ends the process by design."""
    if name == "futex":
        return []
    errors = ["EIO"]
    if name in WRITES:
        errors += ["ENOSPC", "EFBIG", "EDQUOT"]
    if name in INTERRUPTIBLE:
        errors.append("EINTR")
    if name in THREADS:
        errors += ["EAGAIN", "ENOMEM"]
    if name in ALLOCATIONS:
        errors.append("ENOMEM")
    if name in OPENS:
        errors += ["EACCES", "EPERM"]
    return errors


def shifted(data):
    return data.translate(bytes((b + 128) % 256 for b in range(256)))


def random_bytes(size, seed):
    # Reproducible from the seed; os.urandom would make each scenario differ.
    import random
    return random.Random(seed).randbytes(size)


class Scenario:
    """One way to run the tool: its files, its arguments and its streams.

    input_from: "file" (a named input), "stdin_file" or "stdin_pipe" ("-")
    output_to: "new", "existing" (with `old` bytes), "stdout_file" or
               "stdout_pipe" ("-")
    """

    def __init__(self, name, size, input_from="file", output_to="new", old=0, alias=False, elsewhere=False):
        self.name, self.input_from, self.output_to = name, input_from, output_to
        self.alias = alias
        # An existing output on a file system of its own (the tmpfs below
        # the overlay), which the identities cannot tell from the input
        # alone: its bytes are tested before it is emptied.
        self.elsewhere = elsewhere
        # The input under another name is refused; anything else is copied.
        self.status = 3 if alias else 0
        self.input = random_bytes(size, 1)
        self.old = random_bytes(old, 2)
        self.expected = shifted(self.input)

    def messages_on_stderr(self):
        return self.output_to.startswith("stdout")


def scenarios(size, big):
    return [
        Scenario("new", size),
        Scenario("existing of the same size", size, output_to="existing", old=size),
        Scenario("existing longer than a block", size, output_to="existing", old=BLOCK + 4096),
        Scenario("existing shorter than a block", size, output_to="existing", old=3000),
        Scenario("existing on another file system", size, output_to="existing", old=size, elsewhere=True),
        Scenario("- as the input, a file", size, input_from="stdin_file"),
        Scenario("- as the input, a pipe", size, input_from="stdin_pipe"),
        Scenario("- as the output, a file", size, output_to="stdout_file"),
        Scenario("- as the output, a pipe", size, output_to="stdout_pipe"),
        Scenario("two threads", big, output_to="existing", old=BLOCK + 4096),
        Scenario("the input through an overlay", size, output_to="existing", alias=True),
    ]


class Overlay:
    """A tmpfs holding an overlay's layers, so that a file of the upper layer
    and the same file through the merged folder are one file under two names."""

    def __init__(self, base):
        self.root = os.path.join(base, "overlay")
        self.made = []
        self.why = None
        if os.geteuid() != 0:
            self.why = "an overlay needs root"
            return
        os.makedirs(self.root)
        if not self._mount(["-t", "tmpfs", "-o", "size=512m", "hiflip-sweep", self.root]):
            return
        for folder in ("lower", "upper", "work", "merged"):
            os.makedirs(os.path.join(self.root, folder))
        options = "lowerdir={0}/lower,upperdir={0}/upper,workdir={0}/work".format(self.root)
        self._mount(["-t", "overlay", "-o", options, "overlay", os.path.join(self.root, "merged")])

    def _mount(self, args):
        result = subprocess.run(["mount"] + args, capture_output=True, text=True)
        if result.returncode != 0:
            self.why = "cannot mount: " + result.stderr.strip()
            return False
        self.made.append(args[-1])
        return True

    def usable(self):
        return self.why is None

    def remove(self):
        for point in reversed(self.made):
            subprocess.run(["umount", "-l", point], capture_output=True)
        self.made = []


class Run:
    """One run of a scenario in a folder of its own: its command, its files
    before, and what it left."""

    def __init__(self, scenario, folder, overlay):
        self.scenario, self.folder = scenario, folder
        s = scenario
        if s.alias:
            # The same file under an overlay's two names: written through the
            # merged folder, it lies in the upper layer.
            tag = os.path.basename(folder)
            merged = os.path.join(overlay.root, "merged", tag)
            with open(merged, "wb") as f:
                f.write(s.input)
            self.input_path = os.path.join(overlay.root, "upper", tag)
            self.output_path = merged
        else:
            os.makedirs(folder, exist_ok=True)
            self.input_path = os.path.join(folder, "in")
            self.output_path = os.path.join(folder, "out")
            if s.elsewhere:
                self.output_path = os.path.join(overlay.root, "elsewhere-" + os.path.basename(folder))
            with open(self.input_path, "wb") as f:
                f.write(s.input)
            if s.output_to == "existing":
                with open(self.output_path, "wb") as f:
                    f.write(s.old)
        self.args = [self.input_path, self.output_path]
        self.sent = False
        if s.input_from != "file":
            self.args[0] = "-"
        if s.output_to.startswith("stdout"):
            self.args[1] = "-"

    def output_before(self):
        s = self.scenario
        if s.alias:
            return s.input
        if s.output_to.startswith("stdout"):
            return b""  # standard output, as the run found it
        return s.old if s.output_to == "existing" else None

    def execute(self, command, send=None):
        """Runs `command` + the arguments; gives (status or -signal, console,
        data, seconds). With `send`, a signal, it is sent to the traced tool
        once a thread of it is held at the delayed call."""
        s = self.scenario
        stdin = subprocess.DEVNULL
        if s.input_from == "stdin_file":
            stdin = open(self.input_path, "rb")
        elif s.input_from == "stdin_pipe":
            stdin = subprocess.PIPE
        stdout_file = None
        if s.output_to == "stdout_file":
            stdout_file = open(os.path.join(self.folder, "stdout"), "wb")
        started = time.monotonic()
        # The tool is started with the default action of every signal, as a
        # shell starts a command in the foreground.
        process = subprocess.Popen(command + self.args, stdin=stdin,
                                   stdout=stdout_file or subprocess.PIPE, stderr=subprocess.PIPE,
                                   restore_signals=True, start_new_session=True)
        feed = s.input if s.input_from == "stdin_pipe" else None
        sender = None
        if send is not None:
            def deliver():
                self.sent = send_when_held(process.pid, send)
            sender = threading.Thread(target=deliver)
            sender.start()
        try:
            out, err = process.communicate(input=feed, timeout=TIME_LIMIT)
            status = process.returncode
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            out, err = process.communicate()
            status = None
        seconds = time.monotonic() - started
        if sender:
            sender.join()
        if stdin not in (subprocess.DEVNULL, subprocess.PIPE):
            stdin.close()
        if stdout_file:
            stdout_file.close()
            with open(os.path.join(self.folder, "stdout"), "rb") as f:
                out = f.read()
        # strace's own warnings (a delayed call's wait data) are not the tool's.
        err = b"".join(l for l in err.splitlines(keepends=True) if not l.startswith(b"strace: "))
        # With "-" as the output, standard output carries the data.
        data = out if s.messages_on_stderr() else None
        console = (b"" if s.messages_on_stderr() else out, err)
        return status, console, data, seconds

    def output_after(self, data):
        if self.scenario.output_to.startswith("stdout"):
            return data
        try:
            with open(self.output_path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def input_after(self):
        with open(self.input_path, "rb") as f:
            return f.read()


def traced_pids(strace_pid):
    """strace's children: the traced tool (and, as strace starts, a child of
    its own that tests what the kernel can do)."""
    try:
        with open("/proc/%d/task/%d/children" % (strace_pid, strace_pid)) as f:
            return [int(pid) for pid in f.read().split()]
    except OSError:
        return []


def held_calls(pid):
    """The calls at which threads of the process are stopped by the tracer,
    each as the thread and what /proc tells of its call (the call's number,
    its arguments and where it was made)."""
    held = set()
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                if f.read().rsplit(")", 1)[1].split()[0] != "t":
                    continue
            with open("/proc/%d/task/%s/syscall" % (pid, tid)) as f:
                held.add((tid, f.read()))
    except OSError:
        pass
    return held


def exiting(pid):
    try:
        with open("/proc/%d/task/%d/stat" % (pid, pid)) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


def send_when_held(strace_pid, sig):
    """Sends `sig` to the traced tool once one of its threads has stayed
    stopped at one call for HELD_FOR, which only the delayed call does;
    false when the tool ended first."""
    deadline = time.monotonic() + TIME_LIMIT
    seen = {}
    while time.monotonic() < deadline:
        if not os.path.exists("/proc/%d" % strace_pid):
            return False
        now = time.monotonic()
        held = {(pid, call) for pid in traced_pids(strace_pid) for call in held_calls(pid)}
        seen = {call: seen.get(call, now) for call in held}
        for (pid, _), since in seen.items():
            if now - since >= HELD_FOR:
                if exiting(pid):
                    # A thread held as the process exits (its main thread
                    # gone already): the run has ended, and no signal can
                    # come during it any more.
                    return False
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    return False
                return True
        time.sleep(0.002)
    return False


def check(run, status, console, data, console_failed, fault_signal):
    """What broke of the promises: a list of findings, and whether the run
    ended in the probe's window."""
    s = run.scenario
    findings = []
    window = False
    before = run.output_before()
    after = run.output_after(data)
    expected = s.expected
    in_after = run.input_after()
    first = min(len(s.input), BLOCK)

    def is_prefix(out):
        return out is not None and len(out) <= len(expected) and expected[:len(out)] == out

    def as_it_was(out):
        return out == before or (before is None and out is None)

    def in_window(out):
        # The probe's first write: the input's first block, shifted, over
        # the output's start; the rest as it was.
        if before is None or out is None or len(out) != len(before) or not before:
            return False
        n = min(first, len(before))
        return out[:n] == expected[:n] and out[n:] == before[n:]

    if in_after != s.input:
        if s.alias and in_window(in_after) and status in (5, -signal.SIGKILL):
            window = True
        else:
            findings.append("the input changed")

    if status is None:
        findings.append("did not end within %d s" % TIME_LIMIT)
        return findings, window

    texts = None
    if status is not None and status >= 0 and status in MESSAGES:
        said = MESSAGES[status]
        texts = [WORKING + said] if status == 0 else [said, WORKING + said] if status in (4, 5) else [said]
    elif status is not None and status >= 0:
        findings.append("status %d, which the tool never gives" % status)
    elif status == -signal.SIGKILL:
        # A kill may come anywhere, after the closing message too.
        texts = [WORKING + MESSAGES[0], MESSAGES[1], MESSAGES[2], MESSAGES[3],
                 WORKING + MESSAGES[4], WORKING + MESSAGES[5]]
        console_failed = True
    else:
        # A signal that comes once the closing message is written ends the
        # process all the same: the run had ended by then, as the message
        # says (the files are checked below as for any signal).
        texts = [b"", WORKING, MESSAGES[1], MESSAGES[2], MESSAGES[3]] + \
            [WORKING + MESSAGES[n] for n in (4, 5)] + ([WORKING + MESSAGES[0]] if after == expected else [])
    if texts is not None and not console_says(console, texts, console_failed, s.messages_on_stderr()):
        findings.append("status %d with the console saying %r on standard output and %r on standard error" %
                        (status, console[0][-50:], console[1][-50:]))

    if status == 0:
        if after != expected:
            findings.append("status 0 without the whole shifted copy (%s bytes)" %
                            (None if after is None else len(after)))
    elif status in (1, 2, 3):
        if not as_it_was(after):
            findings.append("a refusal (%d) changed the output" % status)
    elif status in (4, 5) or (status < 0 and status != -signal.SIGKILL):
        if not (as_it_was(after) or is_prefix(after)):
            if status == 5 and in_window(after):
                window = True
            else:
                findings.append("the output is neither as it was nor a shifted prefix")
        elif status < 0 and after is not None and not as_it_was(after) and \
                not s.output_to.startswith("stdout") and len(after) % BLOCK and len(after) != len(expected):
            findings.append("a signal left %d bytes, not whole blocks" % len(after))
    elif status == -signal.SIGKILL:
        whole = after == expected
        short = visibly_short(after, expected)
        if not (as_it_was(after) or whole or short or (before is None and after == b"")):
            if in_window(after):
                window = True
            else:
                findings.append("a kill left the output at %s bytes, neither as it was nor short with its start shifted" %
                                (None if after is None else len(after)))
    if fault_signal and fault_signal != "SIGKILL" and status is not None and status >= 0:
        findings.append("%s came and the run ended with status %d" % (fault_signal, status))
    return findings, window


def visibly_short(out, expected):
    """Whether a killed run's output is shorter than the input and holds
    nothing but the shifted input and, in at most the last four blocks
    before its end, blocks not yet written (holes, read as zeros)."""
    if out is None or len(out) >= len(expected):
        return False
    for at in range(0, len(out), BLOCK):
        piece = out[at:at + BLOCK]
        if piece == expected[at:at + len(piece)]:
            continue
        if piece.count(0) != len(piece) or at < len(out) - 4 * BLOCK:
            return False
    return True


def console_says(console, texts, console_failed, only_on_error):
    """Whether the messages are one of `texts`, whole, on standard output or
    on standard error (where the one rule of the messages sends them when
    standard output cannot take them), the other stream silent; cut short or
    missing only where the fault failed the console itself."""
    out, err = console
    for said, silent in ((err, out),) if only_on_error else ((out, err), (err, out)):
        if silent:
            continue
        if said in texts or (console_failed and any(t.startswith(said) for t in texts)):
            return True
    return False


LINE = re.compile(r"^(\d+)\s+(?:<\.\.\. )?([a-z0-9_]+)(\(| resumed>)")


def listed_calls(trace_path):
    """The calls of a traced run, per process or thread, in order, and the
    count of each name that belongs to the start-up of the first one."""
    calls = {}  # tid -> [(name, line)]
    order = []
    with open(trace_path, errors="replace") as f:
        for line in f:
            m = LINE.match(line)
            if not m or m.group(3) != "(":
                continue
            tid = int(m.group(1))
            if tid not in calls:
                calls[tid] = []
                order.append(tid)
            calls[tid].append((m.group(2), line))
    main = order[0] if order else None
    start_up = {}
    loader_fd_open = False
    for name, line in calls.get(main, []):
        if name == "execve":
            start_up[name] = start_up.get(name, 0) + 1
            continue
        if name in ("openat", "open") and LOADER_FILE.search(line):
            loader_fd_open = not line.rstrip().endswith(")") or "= -1" not in line
        elif name in ("read", "pread64", "newfstatat", "fstat", "close") and loader_fd_open:
            if name == "close":
                loader_fd_open = False
        elif name not in START_UP:
            break
        start_up[name] = start_up.get(name, 0) + 1
    return calls, main, start_up


def plan(calls, main, start_up, per_call, slice_only):
    """The (name, occurrence) pairs to fault, each with what the baseline's
    call at that occurrence was in the first process."""
    points = {}
    for tid, seq in calls.items():
        seen = {}
        for name, line in seq:
            seen[name] = seen.get(name, 0) + 1
            if name in UNSWEPT:
                continue
            skip = start_up.get(name, 0)
            # strace counts each thread's calls of a name apart: a thread's
            # occurrence below the start-up's count would fault the start-up.
            k = seen[name]
            if k <= skip:
                continue
            if (k - skip if tid == main else k) > per_call:
                continue
            key = (name, k)
            if key not in points or tid == main:
                points[key] = line.split(" ", 1)[1].strip()[:110]
    faults = []
    for (name, k), what in sorted(points.items()):
        errors = ["EIO"] if slice_only else errors_of(name)
        signals = ["SIGKILL"] if slice_only else SIGNALS
        faults += [(name, k, "error=" + e, what) for e in errors]
        faults += [(name, k, "signal=" + sg, what) for sg in signals]
    return faults


# Calls that tell what a file is: where one fails on a standard stream, that
# stream cannot be identified, and the one rule of the messages sends none
# there (nor, when it may be the data stream, to standard error).
IDENTITY = {"statx", "fstatfs", "fstat", "newfstatat", "access", "faccessat2", "readlink",
            "readlinkat", "ioctl", "fcntl", "openat", "getdents64", "read", "lseek"}


def console_fault(name, fault, line, data_on_output):
    """Whether the fault failed the console itself: a message write that
    failed (not one that a signal interrupted, which is written again), or
    a question about a standard stream (with "-" as the output, about the
    copy of standard output that the data goes to, too)."""
    if fault == "error=EINTR":
        return False
    if name in ("write", "writev"):
        return re.search(r"\((1|2),", line) is not None
    streams = "0|1|2|3|4" if data_on_output else "0|1|2"
    return name in IDENTITY and re.search(r"\((%s)," % streams, line) is not None


def sweep_one(label, tool, scenario, base, overlay, per_call, slice_only, jobs, report, only=None):
    folder = tempfile.mkdtemp(prefix="baseline-", dir=base)
    baseline = Run(scenario, folder, overlay)
    trace = os.path.join(folder, "trace")
    status, console, data, _ = baseline.execute(["strace", "-f", "-qq", "-o", trace, "--"] + tool)
    findings, _ = check(baseline, status, console, data, False, None)
    if status != scenario.status or findings:
        report.broken.append((label + scenario.name, "no fault", "-", "; ".join(findings) or "status %s" % status))
        report.runs += 1
        return
    calls, main, start_up = listed_calls(trace)
    faults = plan(calls, main, start_up, per_call, slice_only)
    if only:
        faults = [f for f in faults if any(t in f[2] for t in only)]
    shutil.rmtree(folder, ignore_errors=True)
    if scenario.alias or scenario.elsewhere:
        os.remove(baseline.output_path)

    def one(index_fault):
        index, (name, k, fault, what) = index_fault
        run_folder = os.path.join(base, "r%d" % index)
        run = Run(scenario, run_folder, overlay)
        trace = os.path.join(run_folder if not scenario.alias else base, "t%d" % index)
        os.makedirs(os.path.dirname(trace), exist_ok=True)
        send = None
        injection = fault
        if fault.startswith("signal=") and fault != "signal=SIGKILL":
            # strace would send the signal to the thread that makes the call,
            # which blocks it as every thread of the tool does: it would wait
            # there unseen until the run's end. A signal from a terminal or
            # from kill goes to the process: the call is held, and the
            # signal sent to the process meanwhile.
            injection = "delay_enter=%d" % HOLD_US
            send = getattr(signal, fault.split("=", 1)[1])
        command = ["strace", "-f", "-qq", "-o", trace, "-e", "trace=" + name,
                   "-e", "inject=%s:%s:when=%d" % (name, injection, k), "--"] + tool
        status, console, data, seconds = run.execute(command, send)
        injected_console = False
        landed = True
        try:
            with open(trace, errors="replace") as f:
                text = f.read()
            if fault.startswith("error="):
                hit = [l for l in text.splitlines() if "(INJECTED)" in l]
                landed = bool(hit)
                injected_console = any(console_fault(name, fault, l, scenario.messages_on_stderr()) for l in hit)
            elif send is not None:
                landed = run.sent
        except FileNotFoundError:
            pass
        signal_name = fault.split("=", 1)[1] if fault.startswith("signal=") else None
        if not landed:
            findings, window = check(run, status, console, data, False, None)
        else:
            findings, window = check(run, status, console, data, injected_console, signal_name)
        shutil.rmtree(run_folder, ignore_errors=True)
        if scenario.alias or scenario.elsewhere:
            # Through the merged folder only, which removes the upper file.
            for path in (run.output_path, trace):
                try:
                    os.remove(path)
                except OSError:
                    pass
        return name, k, fault, what, status, findings, window, landed

    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for name, k, fault, what, status, findings, window, landed in pool.map(one, enumerate(faults)):
            report.runs += 1
            if not landed:
                report.unreached += 1
            if window:
                report.window.setdefault(label + scenario.name, set()).add((name, k))
            if findings:
                report.broken.append((label + scenario.name, "%s #%d  %s" % (name, k, what), fault,
                                      "status %s: %s" % (status, "; ".join(findings))))


class Report:
    def __init__(self):
        self.runs = 0
        self.unreached = 0
        self.broken = []
        self.window = {}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", required=True, help="the tool to sweep (a native build)")
    parser.add_argument("--static", help="a static build of the tool, swept over the same scenarios")
    parser.add_argument("--slice", action="store_true", help="CI's slice: every call once, EIO and SIGKILL, three scenarios")
    parser.add_argument("--scenario", action="append", help="only the scenarios whose names hold this text")
    parser.add_argument("--fault", action="append", help="only the faults whose names hold this text (EINTR, signal, ...)")
    parser.add_argument("--per-call", type=int, default=None, help="occurrences of each call to fault (default 25)")
    parser.add_argument("--size", type=int, default=3_000_000, help="the input's size")
    parser.add_argument("--big", type=int, default=40_000_000, help="the input's size for two threads")
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    args = parser.parse_args()

    if shutil.which("strace") is None:
        print("no strace on this machine; skipped")
        return 77
    probe = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "--", "true"], capture_output=True)
    if probe.returncode != 0:
        print("strace cannot trace here (%s); skipped" % probe.stderr.decode(errors="replace").strip())
        return 77

    per_call = args.per_call or 25
    chosen = scenarios(min(args.size, 600_000) if args.slice else args.size, args.big)
    if args.slice:
        chosen = [c for c in chosen if c.name in ("new", "existing longer than a block", "- as the output, a pipe")]
    if args.scenario:
        chosen = [c for c in chosen if any(t in c.name for t in args.scenario)]
    tools = [("", [os.path.abspath(args.tool)])]
    if args.static:
        tools.append(("static ", [os.path.abspath(args.static)]))

    report = Report()
    base = tempfile.mkdtemp(prefix="hiflip-sweep-")
    overlay = None
    try:
        if any(c.alias or c.elsewhere for c in chosen):
            overlay = Overlay(base)
            if not overlay.usable():
                for c in chosen:
                    if c.alias or c.elsewhere:
                        print("skipped %s: %s" % (c.name, overlay.why))
                chosen = [c for c in chosen if not (c.alias or c.elsewhere)]
        for label, tool in tools:
            for scenario in chosen:
                started = time.monotonic()
                runs_before, broken_before = report.runs, len(report.broken)
                sweep_one(label, tool, scenario, base, overlay, per_call, args.slice, args.jobs, report, args.fault)
                print("%s%s: %d runs, %d broke a promise (%.0f s)" %
                      (label, scenario.name, report.runs - runs_before,
                       len(report.broken) - broken_before, time.monotonic() - started), flush=True)
    finally:
        if overlay:
            overlay.remove()
        shutil.rmtree(base, ignore_errors=True)

    for scenario, where, fault, found in report.broken:
        print("BROKEN  %s | %s | %s | %s" % (scenario, where, fault, found))
    for scenario, points in sorted(report.window.items()):
        print("window  %s: %d calls end in the probe's window: %s" %
              (scenario, len(points), ", ".join("%s#%d" % p for p in sorted(points))))
    print("%d runs, %d broke a promise" % (report.runs, len(report.broken)))
    if report.unreached:
        print("(%d faults fell on a call that the run did not make that time)" % report.unreached)
    return 1 if report.broken else 0


if __name__ == "__main__":
    sys.exit(main())
