#!/usr/bin/env python3
"""Runs the benchmarks and prints one table.

The library's cost per line comes from ombrix-bench-library (Google
Benchmark). The typing measure types the same random printable text into a
real client that reports what it receives: on X (DISPLAY) into
ombrix-bench-receiver, by ombrix-run, by `xdotool type --delay 0` and by the
raw XTest floor, in turn, for several rounds; then by ombrix-run on other
keyboard layouts (setxkbmap us, de, fr), with the keymap changes counted by
the receiver; text beyond ASCII on X: 2,000 random Russian letters on a `us`
keymap by ombrix-run and by `xdotool type`, German text on `de` and French
text on `fr`, with the keymap changes counted; under Wine into an edit
control by the Windows build, when it is there. Times are medians over the rounds.
Exit status 1 when a benchmark could not run; the figures are never judged.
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
    load = ", ".join(f"{v:.1f}" for v in os.getloadavg())
    return (f"{model}, nproc {len(os.sched_getaffinity(0))}, Linux {platform.release()}, "
            f"load average {load} at the start")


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
    ("TypeUtf8_1000", "library: TYPE, 1,000 characters beyond ASCII (UTF-8)", "char"),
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
    per_char = None
    for name, label, unit in LIBRARY_ROWS:
        b = results.get(name)
        if not b or "error_message" in b:
            failures.append(f"{name}: {b['error_message'] if b else 'did not run'}")
            rows.append([label, "failed", "", "", "", ""])
            continue
        if unit == "char":
            per_char = b["ns_per_char"]
        per_line = b["ns_per_line"]
        per_unit = f"{b['ns_per_' + unit]:.1f} ns/{unit}" if unit else ""
        rate = f"{1e9 / b['ns_per_char']:,.0f}" if unit == "char" else ""
        allocs = b["allocs_per_line"]
        rows.append([label, ns_text(per_line) + "/line", per_unit, rate, "",
                     "allocs/line: " + ("not counted" if allocs < 0 else f"{allocs:g}")])
    return rows, per_char


def ns_text(ns):
    if ns >= 1e9:
        return f"{ns / 1e9:.2f} s"
    if ns >= 1e6:
        return f"{ns / 1e6:.1f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.1f} µs"
    return f"{ns:.0f} ns"


# --- typing on X ---------------------------------------------------------------

# Runs that failed (a program that did not start or exited with an error):
# they make the exit status 1. Lost characters are figures, not failures.
failures = []
# The keymap changes each X run caused, as its receiver counted them.
keymap_changes = []


class Run:
    def __init__(self, timing, sent, received, error=""):
        if error:
            failures.append(error)
        self.wall_ns, self.sender_ns = timing
        self.lost, self.out_of_order, self.extra = compare(sent, received)
        self.exact = sent == received and not error
        self.error = error


def escape_for_type(text):
    """The TYPE text that types `text`: "<" is written "<<"."""
    return text.replace("<", "<<")


def wait_ready(receiver):
    """The window a receiver reports once it is ready, or None (it is ended)."""
    ready = receiver.stdout.readline().split()
    if len(ready) != 2 or ready[0] != "ready":
        receiver.kill()
        receiver.wait()
        return None
    return ready[1]


def read_received(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", errors="replace")


def x_receive(build, title, count, send, idle_ms):
    """Starts a receiver, runs send(window) and returns (wall_ns, text, error):
    from the sender's start to the later of its exit and the last byte."""
    with tempfile.TemporaryDirectory() as tmp:
        output = os.path.join(tmp, "received")
        receiver = subprocess.Popen(
            [os.path.join(build, "bench", "ombrix-bench-receiver"), "--title", title,
             "--count", str(count), "--output", output, "--idle", str(idle_ms)],
            stdout=subprocess.PIPE, text=True)
        window = wait_ready(receiver)
        if window is None:
            return (0, 0), "", "the receiver did not start"
        start = time.monotonic_ns()
        error = send(window)
        ended = time.monotonic_ns()
        done = receiver.stdout.readline().split()
        receiver.wait()
        if len(done) != 5 or done[0] != "done":
            return (0, 0), "", error or "the receiver failed"
        received = read_received(output)
        keymap_changes.append(int(done[4]))
        return (max(ended, int(done[3])) - start, ended - start), received, error


def run_command(argv, timeout=600, env=None, name=None):
    """"" when argv succeeds, else what went wrong, named after `name` or argv[0]."""
    p = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=env)
    if p.returncode != 0:
        name = name or os.path.basename(argv[0])
        return f"{name} exited with {p.returncode}: {p.stderr.strip()[:200]}"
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
        return run_command([runner, script_for(tmp, title, text)])

    senders = []
    if ombrix_has_x11(runner):
        senders.append(("ombrix-run", ombrix))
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
                timing, received, error = x_receive(build, title, count,
                                                    lambda w: send(w, title), idle_ms)
                run = Run(timing, text, received, error)
                runs.setdefault(name, []).append(run)
                log(f"round {r + 1}/{rounds}: {name}: {run.wall_ns / 1e6:.0f} ms "
                    f"(sender {run.sender_ns / 1e6:.0f} ms), "
                    f"{'exact' if run.exact else 'NOT exact'}"
                    f"{': ' + error if error else ''}")
    return runs


def set_layout(layout):
    subprocess.run(["setxkbmap", layout], check=True)


def typing_layouts(build, rounds, count, idle_ms, layouts, log):
    """ombrix-run on each layout (setxkbmap) in turn, every round with a new
    text: {layout: ([Run], [keymap changes per run])}."""
    runner = os.path.join(build, "runner", "ombrix-run")
    results = {layout: ([], []) for layout in layouts}
    # A bare X server resets its keymap when its last client leaves: one
    # client stays connected while the layouts are set.
    keeper = subprocess.Popen(["xprop", "-root", "-spy"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        for r in range(rounds):
            text = random_text(count, seed=100 + r)
            for layout in layouts[r % len(layouts):] + layouts[:r % len(layouts)]:
                set_layout(layout)
                with tempfile.TemporaryDirectory() as tmp:
                    title = f"ombrix-bench receiver {r:03d} layout {layout}"
                    timing, received, error = x_receive(
                        build, title, count,
                        lambda w: run_command([runner, script_for(tmp, title, text)]), idle_ms)
                run = Run(timing, text, received, error)
                results[layout][0].append(run)
                results[layout][1].append(keymap_changes[-1] if keymap_changes and not error
                                          else -1)
                log(f"round {r + 1}/{rounds}: layout {layout}: {run.wall_ns / 1e6:.0f} ms, "
                    f"{'exact' if run.exact else 'NOT exact'}, "
                    f"{results[layout][1][-1]} keymap changes{': ' + error if error else ''}")
    finally:
        set_layout("us")
        keeper.kill()
        keeper.wait()
    return results


def layout_rows(results, count):
    rows, medians = [], {}
    for layout, (runs, changes) in results.items():
        typed, m, _ = typing_rows(f"X11 {layout}", {"ombrix-run": runs}, count)
        typed[0][-1] += f"; keymap changes per run: {max(changes)} at most"
        rows += typed
        if "ombrix-run" in m:
            medians[layout] = m["ombrix-run"]
    for layout in medians:
        if layout != "us" and "us" in medians:
            rows.append([f"X11: time on {layout} / on us", f"{medians[layout] / medians['us']:.3f}",
                         "", "", "", "target: at most 1.5"])
    return rows


# --- text beyond ASCII on X ----------------------------------------------------

RUSSIAN = "абвгдеёжзийклмнопрстуфхцчшщъыьэюяАБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ"
GERMAN_WORDS = ("Grüße aus Köln, Äpfel und Öl; Übermaß an Größe! Straße, Fähre, fährt, "
                "Bär, Käse, süß, 5 € für Müller & Söhne (groß) – „Zitat“ @ {Klammer} | ~").split()
FRENCH_WORDS = ("Où est l'élève ? Ça coûte 5 € à la gare ; Noël, être, forêt, août, naïf, "
                "île, hôtel, château, garçon, déjà, très, où, après, cœur, « guillemets » !").split()
# What fr gives on dead keys only: such characters take spare keycodes.
FRENCH_DEAD = set("âêîôûëïüÿÂÊÎÔÛËÏÜŸ")


def words_text(words, count, seed):
    r = random.Random(seed)
    text = ""
    while len(text) < count:
        text += r.choice(words) + " "
    return text[:count].rstrip() or words[0]


def typing_texts(build, rounds, count, log):
    """{label: (layout, [Run], [keymap changes], characters)} for the texts
    beyond ASCII, `count` characters each; the Russian text also by xdotool."""
    runner = os.path.join(build, "runner", "ombrix-run")
    results = {}
    keeper = subprocess.Popen(["xprop", "-root", "-spy"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)

    def measure(label, layout, text, sender, tmp, r):
        set_layout(layout)
        title = f"ombrix-bench receiver {r:03d} {label}"
        count = len(text)
        timing, received, error = x_receive(build, title, count,
                                            lambda w: sender(tmp, title, text), 2000)
        run = Run(timing, text, received, error)
        entry = results.setdefault(label, (layout, [], [], count))
        entry[1].append(run)
        entry[2].append(keymap_changes[-1] if keymap_changes and not error else -1)
        log(f"round {r + 1}/{rounds}: {label}: {run.wall_ns / 1e6:.0f} ms, "
            f"{'exact' if run.exact else f'NOT exact ({run.lost} lost)'}, "
            f"{entry[2][-1]} keymap changes{': ' + error if error else ''}")

    def ombrix(tmp, title, text):
        return run_command([runner, script_for(tmp, title, text)])

    def xdotool(tmp, title, text):
        path = os.path.join(tmp, "text")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return run_command(["xdotool", "type", "--delay", "0", "--file", path])

    try:
        for r in range(rounds):
            rng = random.Random(200 + r)
            russian = "".join(rng.choice(RUSSIAN) for _ in range(count))
            with tempfile.TemporaryDirectory() as tmp:
                measure("Russian on us: ombrix-run", "us", russian, ombrix, tmp, r)
                if shutil.which("xdotool"):
                    measure("Russian on us: xdotool type --delay 0", "us", russian, xdotool,
                            tmp, r)
                measure("German on de: ombrix-run", "de",
                        words_text(GERMAN_WORDS, count, 300 + r), ombrix, tmp, r)
                measure("French on fr: ombrix-run", "fr",
                        words_text(FRENCH_WORDS, count, 400 + r), ombrix, tmp, r)
    finally:
        set_layout("us")
        keeper.kill()
        keeper.wait()
    return results


def text_rows(results):
    rows, medians = [], {}
    for label, (layout, runs, changes, count) in results.items():
        prefix, sender = label.split(": ")
        typed, m, _ = typing_rows(f"X11 {prefix}", {sender: runs}, count)
        most = max(changes)
        note = f"; keymap changes per run: {most} at most"
        if prefix.startswith("Russian") and sender == "ombrix-run":
            note += f" (target: 1 per 20 chars at most, so {count // 20})"
        if prefix.startswith("French"):
            note += (" (characters fr has on dead keys only: " +
                     " ".join(sorted(FRENCH_DEAD & set("".join(FRENCH_WORDS)))) + ")")
        if prefix.startswith("German"):
            note += " (target: 0)"
        typed[0][-1] += note
        rows += typed
        medians.update({label: m[sender]} if sender in m else {})
    ours = medians.get("Russian on us: ombrix-run")
    theirs = medians.get("Russian on us: xdotool type --delay 0")
    if ours and theirs:
        rows.append(["X11 Russian on us: time ombrix-run / xdotool", f"{ours / theirs:.3f}", "",
                     "", "", "target: below 1"])
    return rows


def wine_version():
    try:
        return subprocess.run(["wine", "--version"], capture_output=True, text=True,
                              timeout=30).stdout.strip()
    except OSError:
        return ""


# --- typing under Wine --------------------------------------------------------

def wine_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine_env(prefix):
    """The environment of a Wine prefix of our own, booted once (later runs
    reuse it), with one wineserver kept for the whole measure."""
    env = dict(os.environ, WINEPREFIX=os.path.abspath(prefix), WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=")
    os.makedirs(prefix, exist_ok=True)
    subprocess.run(["wineserver", "-p"], env=env)  # 2: one runs already
    if not os.path.isdir(os.path.join(prefix, "drive_c")):
        # Not a pipe: the services that wineboot starts would hold it open.
        subprocess.run(["wineboot", "--init"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
    return env


def wine_receive(build, env, title, count, send, idle_ms):
    """As x_receive, into the edit control of ombrix-bench-edit.exe; the end is
    when its "done" line arrives, the clocks of Wine being its own."""
    with tempfile.TemporaryDirectory() as tmp:
        output = os.path.join(tmp, "received")
        receiver = subprocess.Popen(
            ["wine", os.path.join(build, "bench", "ombrix-bench-edit.exe"), title, str(count),
             wine_path(output), str(idle_ms), "60000"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        window = wait_ready(receiver)
        if window is None:
            return (0, 0), "", "the receiver did not start"
        start = time.monotonic_ns()
        error = send()
        ended = time.monotonic_ns()
        if error:
            receiver.kill()
            receiver.wait()
            return (0, 0), "", error
        done = receiver.stdout.readline().split()
        if os.environ.get("OMBRIX_BENCH_DEBUG"):
            print(f"sender {(ended - start) / 1e6:.0f} ms, receiver {done}", file=sys.stderr)
        finished = time.monotonic_ns()
        receiver.wait()
        if len(done) < 2 or done[0] != "done":
            return (0, 0), "", error or "the receiver failed"
        received = read_received(output)
        return (max(ended, finished) - start, ended - start), received, error


def typing_wine(build, rounds, count, idle_ms, log):
    env = wine_env(os.path.join(build, "wine"))
    runs = {}

    def wine_command(argv):
        return run_command(["wine"] + argv, env=env, name=os.path.basename(argv[0]))

    try:
        for r in range(rounds):
            wine_round(build, env, r, rounds, count, idle_ms, runs, wine_command, log)
    finally:
        subprocess.run(["wineserver", "-k"], env=env)
    return runs


def wine_round(build, env, r, rounds, count, idle_ms, runs, wine_command, log):
    text = random_text(count, seed=r + 1)
    with tempfile.TemporaryDirectory() as tmp:
        text_file = os.path.join(tmp, "text")
        with open(text_file, "w") as f:
            f.write(text)
        senders = [
            ("ombrix-run.exe", lambda t: [os.path.join(build, "runner", "ombrix-run.exe"),
                                          wine_path(script_for(tmp, t, text))]),
            ("raw keybd_event loop (floor)",
             lambda t: [os.path.join(build, "bench", "ombrix-bench-keybd.exe"), t,
                        wine_path(text_file)]),
        ]
        order = senders[r % len(senders):] + senders[:r % len(senders)]
        for name, argv in order:
            title = f"ombrix-bench receiver {r:03d} {name}"
            timing, received, error = wine_receive(
                build, env, title, count, lambda: wine_command(argv(title)), idle_ms)
            run = Run(timing, text, received, error)
            runs.setdefault(name, []).append(run)
            log(f"round {r + 1}/{rounds}: Wine: {name}: {run.wall_ns / 1e6:.0f} ms "
                f"(sender {run.sender_ns / 1e6:.0f} ms), "
                f"{'exact' if run.exact else 'NOT exact'}{': ' + error if error else ''}")


def script_for(tmp, title, text):
    script = os.path.join(tmp, "type.ombrix")
    with open(script, "w", encoding="utf-8") as f:
        f.write(f"FIND TITLE({title})\nTYPEDELAY 0\nTYPE {escape_for_type(text)}\n")
    return script


def typing_rows(prefix, runs, count):
    rows = []
    medians, senders = {}, {}
    for name, rs in runs.items():
        timed = [r.wall_ns for r in rs if not r.error]
        if not timed:
            rows.append([f"{prefix}: {name}", "failed", "", "", "", rs[0].error])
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
        sender = statistics.median(r.sender_ns for r in rs if not r.error)
        senders[name] = sender
        rows.append([f"{prefix}: {name}, {count:,} chars", ns_text(median),
                     f"{median / count / 1e3:.1f} µs/char", f"{count / (median / 1e9):,.0f}",
                     ns_text(sender), received])
    return rows, medians, senders


def ratio_rows(prefix, medians, subject, others):
    """Rows "time of subject / time of other" with the target each should meet."""
    rows = []
    for other, short, target in others:
        if subject in medians and other in medians:
            ratio = medians[subject] / medians[other]
            rows.append([f"{prefix}: time ombrix-run / {short}", f"{ratio:.3f}", "", "", "",
                         f"target: at most {target}" if target else ""])
    return rows


def print_table(rows, out):
    header = ["benchmark", "median time", "per unit", "characters/s", "sender's own time",
              "allocations / text received"]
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
    parser.add_argument("--wine-build", default="build/bench-win32",
                        help="the build directory of the bench-win32 preset")
    parser.add_argument("--wine-rounds", type=int, default=3)
    parser.add_argument("--wine-chars", type=int, default=10000)
    parser.add_argument("--layouts", default="us,de,fr",
                        help="comma-separated keyboard layouts for the layouts measure")
    parser.add_argument("--skip", default="",
                        help="comma-separated: library, x11, text, layouts, wine")
    args = parser.parse_args()
    skip = set(filter(None, args.skip.split(",")))

    def log(message):
        print(message, file=sys.stderr, flush=True)

    where = machine()
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    wine_ran = False
    library_per_char = None
    rows = []
    if "library" not in skip:
        log("library benchmarks")
        library, library_per_char = library_rows(args.build, args.min_time)
        rows += library
    if "x11" not in skip:
        if not os.environ.get("DISPLAY"):
            sys.exit("report.py: the typing measure needs DISPLAY")
        runs = typing_x(args.build, args.rounds, args.chars, args.idle, log)
        typed, medians, _ = typing_rows("X11", runs, args.chars)
        rows += typed
        rows += ratio_rows("X11", medians, "ombrix-run",
                           [("xdotool type --delay 0", "xdotool", 0.1),
                            ("raw XTest loop (floor)", "floor", 1.2)])
        if library_per_char and "ombrix-run" in medians:
            share = library_per_char / (medians["ombrix-run"] / args.chars)
            rows.append(["X11: library's own time per char / ombrix-run's", f"{share:.4f}",
                         "", "", "", "the rest is Xlib, the kernel and the X server"])
    if "text" not in skip and shutil.which("setxkbmap"):
        if not os.environ.get("DISPLAY"):
            sys.exit("report.py: the text measure needs DISPLAY")
        # 2,000 characters with the default 10,000 of the ASCII measure.
        count = max(20, min(2000, args.chars // 5))
        rows += text_rows(typing_texts(args.build, args.rounds, count, log))
    if "layouts" not in skip and shutil.which("setxkbmap"):
        if not os.environ.get("DISPLAY"):
            sys.exit("report.py: the layouts measure needs DISPLAY")
        results = typing_layouts(args.build, args.rounds, args.chars, args.idle,
                                 args.layouts.split(","), log)
        rows += layout_rows(results, args.chars)
    if "wine" not in skip:
        if not os.path.exists(os.path.join(args.wine_build, "runner", "ombrix-run.exe")):
            log(f"no Windows build in {args.wine_build}: no typing under Wine")
        else:
            runs = typing_wine(args.wine_build, args.wine_rounds, args.wine_chars, args.idle, log)
            wine_ran = True
            typed, medians, senders = typing_rows("Wine", runs, args.wine_chars)
            rows += typed
            rows += ratio_rows("Wine", medians, "ombrix-run.exe",
                               [("raw keybd_event loop (floor)", "floor", None)])
            floor = senders.get("raw keybd_event loop (floor)")
            if floor and "ombrix-run.exe" in senders:
                rows.append(["Wine: sender's own time, ombrix-run.exe / floor",
                             f"{senders['ombrix-run.exe'] / floor:.3f}", "", "", "",
                             "the receiver's edit control under Wine sets the pace"])

    parts = []
    if "x11" not in skip:
        parts.append(f"{args.rounds} rounds on Xvfb")
    if wine_ran:
        parts.append(f"{args.wine_rounds} rounds under {wine_version()}")
    typing = f" Typing at TYPEDELAY 0, medians of {' and '.join(parts)}." if parts else ""
    print(f"Measured {stamp} on {where}.{typing}\n")
    print_table(rows, sys.stdout)
    for failure in failures:
        log(f"report.py: failed: {failure}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
