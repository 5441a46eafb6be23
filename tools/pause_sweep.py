#!/usr/bin/env python3
"""The watcher behind tools/pause-sweep.sh: runs a command (ctest) and, while
it runs, stops each test program the command starts (SIGSTOP, then SIGCONT a
few seconds later) at a random moment of its first seconds.

A test program is a process below the command whose executable lies in the
build folder, a direct child of the command that is not a shell, or a
program a shell-script test runs. Each program's moments and lengths come
from the seed and the test's name alone, so a seed replays a failing test's
stops with -R."""

import argparse
import heapq
import os
import random
import signal
import subprocess
import sys
import time

SHELLS = {"bash", "sh", "dash"}
SCAN_PERIOD = 0.05
TICKS = os.sysconf("SC_CLK_TCK")


def say(text):
    print(f"pause-sweep: {text}", file=sys.stderr, flush=True)


def seconds_range(text):
    low, _, high = text.partition("-")
    low = float(low)
    high = float(high) if high else low
    if low < 0 or high < low:
        raise argparse.ArgumentTypeError(f"not a length or a range MIN-MAX: {text}")
    return low, high


def positive(text):
    value = float(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"not a positive number of seconds: {text}")
    return value


def since_boot():
    return time.clock_gettime(time.CLOCK_BOOTTIME)


def read_stat(pid):
    """(parent pid, start in seconds since boot, state) or None once gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rindex(b")") + 2:].split()
    return int(fields[1]), int(fields[19]) / TICKS, fields[0].decode()


def executable(pid):
    try:
        path = os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None
    return path.removesuffix(" (deleted)")


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
    except OSError:
        return []


class Program:
    def __init__(self, pid, start, test, name, rng):
        self.pid = pid
        self.start = start
        self.test = test
        self.name = name
        self.rng = rng
        self.stopped = False
        self.stops = 0

    def label(self):
        return self.test if self.name == self.test else f"{self.test} ({self.name})"

    def alive(self):
        stat = read_stat(self.pid)
        return stat is not None and stat[1] == self.start and stat[2] not in ("Z", "X")


class Sweep:
    def __init__(self, options, command_pid):
        self.options = options
        self.command_pid = command_pid
        self.build = options.build.rstrip("/") + "/"
        self.begin = time.monotonic()
        self.processes = {}   # pid -> (parent, start)
        self.decided = set()  # (pid, start) seen and judged
        self.programs = []
        self.occurrences = {}
        self.events = []
        self.sequence = 0
        self.winding_down = False

    def stamp(self):
        now = time.time()
        return (f"+{time.monotonic() - self.begin:.3f}s "
                f"{time.strftime('%H:%M:%S', time.gmtime(now))}.{int(now % 1 * 1000):03d}")

    def schedule(self, when, action, program):
        self.sequence += 1
        heapq.heappush(self.events, (when, self.sequence, action, program))

    def scan(self):
        pids = {int(p) for p in os.listdir("/proc") if p.isdigit()}
        for pid in list(self.processes):
            if pid not in pids:
                del self.processes[pid]
        for pid in pids:
            if pid not in self.processes:
                stat = read_stat(pid)
                if stat:
                    self.processes[pid] = stat[:2]
        children = {}
        for pid, (parent, _) in self.processes.items():
            children.setdefault(parent, []).append(pid)
        # Below the command, each process with the test (the command's child) it belongs to.
        pending = [(child, child) for child in children.get(self.command_pid, [])]
        while pending:
            pid, top = pending.pop()
            pending.extend((child, top) for child in children.get(pid, []))
            self.judge(pid, top)

    def judge(self, pid, top):
        start = self.processes[pid][1]
        if (pid, start) in self.decided:
            return
        path = executable(pid)
        top_path = executable(top)
        if path is None or top_path is None:
            return
        name = os.path.basename(path)
        top_is_script = os.path.basename(top_path) in SHELLS
        if path.startswith(self.build):
            chosen = True
        elif name in SHELLS or path == executable(self.command_pid):
            # A shell, or ctest's child before its exec: may still become a
            # program, look again at the next scan.
            return
        else:
            chosen = pid == top or top_is_script
        self.decided.add((pid, start))
        if not chosen:
            return
        # A script test is named after its script, the interpreter's first operand.
        args = command_line(top) or [top_path]
        operands = [a for a in args[1:] if not a.startswith("-")] if top_is_script else []
        test = os.path.basename((operands or args)[0])
        key = (test, name)
        occurrence = self.occurrences.get(key, 0)
        self.occurrences[key] = occurrence + 1
        rng = random.Random(f"{self.options.seed}/{test}/{name}/{occurrence}")
        program = Program(pid, start, test, name, rng)
        self.programs.append(program)
        moment = rng.uniform(0, self.options.within)
        age = since_boot() - start
        self.schedule(time.monotonic() + max(moment - age, 0), "stop", program)

    def stop(self, program):
        if self.winding_down or not program.alive():
            return
        length = program.rng.uniform(*self.options.pause)
        age = since_boot() - program.start
        try:
            os.kill(program.pid, signal.SIGSTOP)
        except ProcessLookupError:
            return
        program.stopped = True
        program.stops += 1
        say(f"{self.stamp()} stop pid {program.pid} at {age:.2f}s of its life "
            f"for {length:.2f}s: {program.label()}")
        self.schedule(time.monotonic() + length, "cont", program)

    def resume(self, program, quiet=False):
        if not program.stopped:
            return
        program.stopped = False
        if program.alive():
            try:
                os.kill(program.pid, signal.SIGCONT)
            except ProcessLookupError:
                return
            if not quiet:
                say(f"{self.stamp()} cont pid {program.pid}: {program.label()}")
            if self.options.every and not self.winding_down:
                self.schedule(time.monotonic() + program.rng.uniform(0, self.options.every),
                              "stop", program)

    def resume_all(self):
        for program in self.programs:
            if program.stopped:
                self.resume(program)

    def run_due(self):
        now = time.monotonic()
        while self.events and self.events[0][0] <= now:
            _, _, action, program = heapq.heappop(self.events)
            if action == "stop":
                self.stop(program)
            else:
                self.resume(program)

    def wait(self):
        delay = SCAN_PERIOD
        if self.events:
            delay = min(delay, max(self.events[0][0] - time.monotonic(), 0))
        time.sleep(delay)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="folder whose programs are test programs")
    parser.add_argument("--within", type=positive, default=8.0)
    parser.add_argument("--pause", type=seconds_range, default=(3.0, 5.0))
    parser.add_argument("--every", type=positive, default=None)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    command = options.command[1:] if options.command[:1] == ["--"] else options.command
    if not command:
        parser.error("no command to run")
    if options.seed is None:
        options.seed = random.SystemRandom().randrange(1, 2**31)
    options.build = os.path.realpath(options.build)
    low, high = options.pause
    how = f"again and again, 0-{options.every:g}s apart" if options.every else \
        f"once within its first {options.within:g}s"
    say(f"seed {options.seed}: each test program stopped {how}, for "
        f"{low:g}{'' if low == high else f'-{high:g}'}s (replay: --seed {options.seed})")

    # A group of its own under this one: the kernel hangs up a process group
    # left orphaned (as the run's own is when started in the background) once
    # one of its processes ends while another is stopped.
    child = subprocess.Popen(command, process_group=0)
    sweep = Sweep(options, child.pid)

    def wind_down(signum, _frame):
        sweep.winding_down = True
        sweep.resume_all()
        try:
            child.send_signal(signum)
        except ProcessLookupError:
            pass

    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, wind_down)
    try:
        while child.poll() is None:
            if not sweep.winding_down:
                sweep.scan()
            sweep.run_due()
            sweep.wait()
    finally:
        sweep.winding_down = True
        sweep.resume_all()
        status = child.wait()
    stopped = [p for p in sweep.programs if p.stops]
    say(f"seed {options.seed}: {len(stopped)} of {len(sweep.programs)} test programs "
        f"stopped, {sum(p.stops for p in stopped)} stops; ctest exit status {status}")
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main())
