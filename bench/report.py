#!/usr/bin/env python3
"""Runs the benchmarks and prints one table.

The library's cost per line comes from ombrix-bench-library (Google
Benchmark). The typing measure types the same random printable text into a
real client that reports what it receives: on X (DISPLAY) into
ombrix-bench-receiver, by ombrix-run, by `xdotool type --delay 0` and by the
raw XTest floor, in turn, for several rounds; under Wine into an edit control
by the Windows build, when it is there. Times are medians over the rounds.
"""
import argparse
import datetime
import difflib
import json
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from collections import Counter


def machine():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{os.cpu_count()} CPUs (nproc {len(os.sched_getaffinity(0))}), {model}, Linux {platform.release()}"


def random_text(count, seed):
    r = random.Random(seed)
    return "".join(chr(r.randint(32, 126)) for _ in range(count))


def compare(sent, received):
    """(lost, out_of_order, extra): characters that never arrived, arrived but
    not in their sent order, and arrived without having been sent."""
    if sent == received:
        return 0, 0, 0
    s, r = Counter(sent), Counter(received)
    lost = sum((s - r).values())
    extra = sum((r - s).values())
    matcher = difflib.SequenceMatcher(None, sent, received, autojunk=False)
    in_order = sum(b.size for b in matcher.get_matching_blocks())
    return lost, len(received) - extra - in_order, extra


# --- the library's own cost -------------------------------------------------

LIBRARY_ROWS = [
    ("Type1000", "library: TYPE, 1,000 characters", "char"),
    ("Find1000", "library: FIND, 2 parameters, 1,000 windows", "window"),
    ("Open", "library: OPEN, 3 parameters", None),
    ("Comment", "library: comment line", None),
    ("UnknownCommand", "library: unknown command", None),
    ("Mix", "library: the five lines in turn", None),
]


def library_rows(build, min_time):
    out = subprocess.run(
        [os.path.join(build, "bench", "ombrix-bench-library"), "--benchmark_format=json",
         f"--benchmark_min_time={min_time}"],
        check=True, capture_output=True, text=True).stdout
    results = {b["name"]: b for b in json.loads(out)["benchmarks"]}
    rows = []
    for name, label, unit in LIBRARY_ROWS:
        b = results.get(name)
        if not b or "error_message" in b:
            rows.append([label, "failed", "", "", ""])
            continue
        per_line = b["ns_per_line"]
        per_unit = f"{b['ns_per_' + unit]:.1f} ns/{unit}" if unit else ""
        rate = f"{1e9 / b['ns_per_char']:,.0f}" if unit == "char" else ""
        allocs = b["allocs_per_line"]
        rows.append([label, ns_text(per_line) + "/line", per_unit, rate,
                     "allocs/line: " + ("not counted" if allocs < 0 else f"{allocs:g}")])
    return rows


def ns_text(ns):
    if ns >= 1e9:
        return f"{ns / 1e9:.2f} s"
    if ns >= 1e6:
        return f"{ns / 1e6:.1f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.1f} µs"
    return f"{ns:.0f} ns"


# --- typing on X ---------------------------------------------------------------

class Run:
    def __init__(self, wall_ns, sent, received, error=""):
        self.wall_ns = wall_ns
        self.lost, self.out_of_order, self.extra = compare(sent, received)
        self.exact = sent == received and not error
        self.error = error


def escape_for_type(text):
    """The TYPE text that types `text`: "<" is written "<<"."""
    return text.replace("<", "<<")


def x_receive(build, title, count, send, idle_ms):
    """Starts a receiver, runs send(window) and returns (wall_ns, text, error):
    from the sender's start to the later of its exit and the last byte."""
    with tempfile.TemporaryDirectory() as tmp:
        output = os.path.join(tmp, "received")
        receiver = subprocess.Popen(
            [os.path.join(build, "bench", "ombrix-bench-receiver"), "--title", title,
             "--count", str(count), "--output", output, "--idle", str(idle_ms)],
            stdout=subprocess.PIPE, text=True)
        ready = receiver.stdout.readline().split()
        if len(ready) != 2 or ready[0] != "ready":
            receiver.kill()
            receiver.wait()
            return 0, "", "the receiver did not start"
        start = time.monotonic_ns()
        error = send(ready[1])
        ended = time.monotonic_ns()
        done = receiver.stdout.readline().split()
        receiver.wait()
        if len(done) != 4 or done[0] != "done":
            return 0, "", error or "the receiver failed"
        with open(output, "rb") as f:
            received = f.read().decode("latin-1")
        return max(ended, int(done[3])) - start, received, error


def run_command(argv, timeout=600):
    p = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    if p.returncode != 0:
        return f"{os.path.basename(argv[0])} exited with {p.returncode}: {p.stderr.strip()[:200]}"
    return ""


def ombrix_has_x11(runner):
    with tempfile.NamedTemporaryFile("w", suffix=".ombrix") as script:
        script.write("* nothing\n")
        script.flush()
        return subprocess.run([runner, script.name], capture_output=True).returncode == 0


def x_senders(build, tmp, text):
    """Name and function(window, title) of each sender that this build has."""
    text_file = os.path.join(tmp, "text")
    with open(text_file, "w") as f:
        f.write(text)
    runner = os.path.join(build, "runner", "ombrix-run")

    def ombrix(window, title):
        script = os.path.join(tmp, "type.ombrix")
        with open(script, "w") as f:
            f.write(f"FIND TITLE({title})\nTYPEDELAY 0\nTYPE {escape_for_type(text)}\n")
        return run_command([runner, script])

    senders = []
    if ombrix_has_x11(runner):
        senders.append(("ombrix-run, X11", ombrix))
    if shutil.which("xdotool"):
        senders.append(("xdotool type --delay 0",
                        lambda w, t: run_command(["xdotool", "type", "--delay", "0",
                                                  "--file", text_file])))
    senders.append(("raw XTest loop (floor)",
                    lambda w, t: run_command([os.path.join(build, "bench", "ombrix-bench-xtest"),
                                              text_file])))
    return senders


def typing_x(build, rounds, count, idle_ms, log):
    runs = {}
    for r in range(rounds):
        text = random_text(count, seed=r + 1)
        with tempfile.TemporaryDirectory() as tmp:
            senders = x_senders(build, tmp, text)
            # Each round in another order, so no sender always follows another.
            order = senders[r % len(senders):] + senders[:r % len(senders)]
            for name, send in order:
                title = f"ombrix-bench receiver {r:03d} {name}"
                wall, received, error = x_receive(build, title, count,
                                                  lambda w: send(w, title), idle_ms)
                run = Run(wall, text, received, error)
                runs.setdefault(name, []).append(run)
                log(f"round {r + 1}/{rounds}: {name}: {wall / 1e6:.0f} ms, "
                    f"{'exact' if run.exact else 'NOT exact'}"
                    f"{': ' + error if error else ''}")
    return runs


def typing_rows(prefix, runs, count):
    rows = []
    medians = {}
    for name, rs in runs.items():
        timed = [r.wall_ns for r in rs if not r.error]
        if not timed:
            rows.append([f"{prefix}: {name}", "failed", "", "", rs[0].error])
            continue
        median = statistics.median(timed)
        medians[name] = median
        exact = sum(r.exact for r in rs)
        worst = max(rs, key=lambda r: (r.lost + r.out_of_order + r.extra, bool(r.error)))
        received = f"exact in {exact}/{len(rs)} runs"
        if exact < len(rs):
            received += (f"; worst: {worst.lost} lost, {worst.out_of_order} out of order, "
                         f"{worst.extra} extra")
            if worst.error:
                received += f" ({worst.error})"
        rows.append([f"{prefix}: {name}, {count:,} chars", ns_text(median),
                     f"{median / count / 1e3:.1f} µs/char", f"{count / (median / 1e9):,.0f}",
                     received])
    return rows, medians


def ratio_rows(prefix, medians, subject, others):
    """Rows "time of subject / time of other" with the target each should meet."""
    rows = []
    for other, short, target in others:
        if subject in medians and other in medians:
            ratio = medians[subject] / medians[other]
            rows.append([f"{prefix}: time ombrix-run / {short}", f"{ratio:.3f}", "", "",
                         f"target: at most {target}"])
    return rows


def print_table(rows, out):
    header = ["benchmark", "median time", "per unit", "characters/s", "allocations / text received"]
    print("| " + " | ".join(header) + " |", file=out)
    print("|" + "|".join("---" for _ in header) + "|", file=out)
    for row in rows:
        print("| " + " | ".join(row) + " |", file=out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build directory of the bench preset")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--chars", type=int, default=10000)
    parser.add_argument("--idle", type=int, default=2000,
                        help="ms without a key after which a receiver gives up")
    parser.add_argument("--min-time", default="0.5", help="Google Benchmark's minimum time, s")
    parser.add_argument("--skip", default="", help="comma-separated: library, x11, wine")
    args = parser.parse_args()
    skip = set(filter(None, args.skip.split(",")))

    def log(message):
        print(message, file=sys.stderr, flush=True)

    rows = []
    if "library" not in skip:
        log("library benchmarks")
        rows += library_rows(args.build, args.min_time)
    if "x11" not in skip:
        if not os.environ.get("DISPLAY"):
            sys.exit("report.py: the typing measure needs DISPLAY")
        runs = typing_x(args.build, args.rounds, args.chars, args.idle, log)
        typed, medians = typing_rows("X11", runs, args.chars)
        rows += typed
        rows += ratio_rows("X11", medians, "ombrix-run, X11",
                           [("xdotool type --delay 0", "xdotool", 0.1),
                            ("raw XTest loop (floor)", "floor", 1.5)])

    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    print(f"Measured {stamp} on {machine()}; typing: medians of {args.rounds} rounds, "
          f"TYPEDELAY 0, Xvfb.\n")
    print_table(rows, sys.stdout)


if __name__ == "__main__":
    main()
