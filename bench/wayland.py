#!/usr/bin/env python3
"""The Wayland typing measure: prints one table.

Types the same random printable text into a real Wayland client that reports
what it receives (ombrix-bench-wlreceiver, the Wayland tests' client) on a
headless sway of its own (tests/wayland/sway.sh): by ombrix-run at TYPEDELAY
0, by wtype, and by the floor (ombrix-bench-wlfloor: the library's
virtual-keyboard requests in one loop, no pacing, one flush): the floor's
time against ombrix-run's is what the pace costs (a round trip after every
step, and waiting while the receiver is behind). Then ombrix-run into a
receiver that stops reading for 2 s after a fifth of the text, and 2,000
random characters of Cyrillic, Greek, CJK and emoji (keymaps of the library's own)
by ombrix-run and wtype. Each run says whether the text arrived exactly and
whether the compositor disconnected the receiver; then the printable text
with the receiver under CPU load (pinned to one CPU with two busy loops).
Times are medians over the rounds, from the sender's start until the
receiver has every character. The figures are never judged; exit status 1
when the measure could not run. A second table: the
same count of characters (in lines of 100) by ombrix-run into a GTK program
(mousepad, saved with Ctrl+S) on headless sway and on headless KWin (the KDE
desktop, tests/kde/kwin.sh), from the sender's start until the saved file is
exact.
Then GNOME: a headless GNOME Shell of its own (tests/gnome/gnome-shell.sh,
with Ombrix's extension and IBus), ombrix-run typing the same text into the
same client (keys through Mutter's RemoteDesktop) and into mousepad (GTK:
text through the shell's input method; in lines of 100 characters with
Enter, then saved with Ctrl+S), until the receiver has every character
(mousepad: until the saved file has them).
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TITLE = "Ombrix Bench Receiver"


def random_text(count, seed):
    r = random.Random(seed)
    return "".join(chr(r.randint(32, 126)) for _ in range(count))


def world_text(count, seed):
    """Random characters of Cyrillic, Greek, 500 CJK ideographs and some emoji, with spaces."""
    pool = ([chr(c) for c in range(0x410, 0x450)] + [chr(c) for c in range(0x3B1, 0x3CA)] +
            [chr(c) for c in range(0x4E00, 0x4E00 + 500)] + [chr(c) for c in range(0x1F600, 0x1F620)] +
            [" "] * 20)
    r = random.Random(seed)
    return "".join(r.choice(pool) for _ in range(count))


class Compositor:
    def __init__(self, source, tmp):
        out = subprocess.run([os.path.join(source, "tests", "wayland", "sway.sh"),
                              os.path.join(tmp, "sway")], check=True, capture_output=True,
                             text=True).stdout.split()
        self.socket, self.pid = out[0], int(out[1])
        self.env = dict(os.environ, WAYLAND_DISPLAY=self.socket,
                        XDG_RUNTIME_DIR=os.path.join(tmp, "xdg"))
        self.env.pop("DISPLAY", None)
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)

    def stop(self):
        try:
            os.kill(self.pid, 15)
        except ProcessLookupError:
            pass


class Kwin:
    """A headless KWin (tests/kde/kwin.sh) that admits the helper, which runs
    with its clients as KWin's user from copies in a folder that user reads."""

    def __init__(self, source, build, tmp):
        self.bin = os.path.join(tmp, "kde-bin")
        os.makedirs(self.bin, mode=0o755)
        for f in ("runner/ombrix-run", "ombrix-kde-helper"):
            shutil.copy(os.path.join(build, f), self.bin)
        helper = os.path.join(self.bin, "ombrix-kde-helper")
        dir = os.path.join(tmp, "kwin")
        out = subprocess.run([os.path.join(source, "tests", "kde", "kwin.sh"), dir, "", helper],
                             check=True, capture_output=True, text=True).stdout.split()
        self.socket, self.pid, user = out[0], int(out[1]), out[2]
        self.prefix = []
        if os.getuid() == 0:
            self.prefix = ["setpriv", f"--reuid={user}", f"--regid={user}", "--init-groups"]
        self.env = {"PATH": "/usr/bin:/bin", "HOME": os.path.join(dir, "home"),
                    "XDG_RUNTIME_DIR": os.path.join(dir, "rt"), "WAYLAND_DISPLAY": self.socket,
                    "OMBRIX_KDE_HELPER": helper}
        self.runner = os.path.join(self.bin, "ombrix-run")

    def stop(self):
        try:
            os.kill(self.pid, 15)
        except ProcessLookupError:
            pass


def gtk_run(desktop, runner, prefix, env, tmp, text, log):
    """(seconds or None, exact, disconnected) of ombrix-run typing `text` in
    lines of 100 into mousepad, timed until the saved file is exact."""
    work = os.path.join(tmp, "gtk-" + desktop)
    os.makedirs(work, exist_ok=True)
    os.chmod(work, 0o777)
    path = os.path.join(work, "text.txt")
    open(path, "w").close()
    os.chmod(path, 0o666)
    lines = [text[i:i + 100] for i in range(0, len(text), 100)]
    expected = "".join(line + "\n" for line in lines)
    script = os.path.join(work, "type.ombrix")
    with open(script, "w") as f:
        f.write(f"FIND TITLE({path} - Mousepad)\nTYPEDELAY 0\nTYPE "
                + "".join(line.replace("<", "<<") + "<ENTER>" for line in lines)
                + "\nTYPE <CTRL s>\n")
    os.chmod(script, 0o644)
    editor_env = dict(env, GDK_BACKEND="wayland", NO_AT_BRIDGE="1",
                      XDG_CONFIG_HOME=os.path.join(work, "config"),
                      XDG_DATA_HOME=os.path.join(work, "data"),
                      XDG_CACHE_HOME=os.path.join(work, "cache"))
    editor = subprocess.Popen(prefix + ["mousepad", path], env=editor_env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        start = time.monotonic()
        sender = subprocess.run(prefix + [runner, script], env=env, capture_output=True,
                                text=True, timeout=600)
        if sender.returncode != 0:
            log(f"{desktop}: ombrix-run: {sender.stderr.strip()[:200]}")
        done = None
        while time.monotonic() - start < 600:
            with open(path) as f:
                if f.read() == expected:
                    done = time.monotonic() - start
                    break
            if editor.poll() is not None:
                break
            time.sleep(0.05)
        time.sleep(0.3)
        with open(path) as f:
            exact = f.read() == expected
        if not exact:
            log(f"{desktop}: the saved text differs")
        return done, exact, editor.poll() is not None
    finally:
        if editor.poll() is None:
            editor.terminate()
            editor.wait()


def one_run(build, comp, tmp, text, sender, load, log, receiver_options=()):
    """(seconds or None, exact, disconnected) of one run of `sender`."""
    out_path = os.path.join(tmp, "received")
    prefix, hogs = [], []
    if load:
        cpu = sorted(os.sched_getaffinity(0))[-1]
        prefix = ["taskset", "-c", str(cpu)]
        hogs = [subprocess.Popen(prefix + ["sh", "-c", "while :; do :; done"]) for _ in range(2)]
    with open(out_path, "wb") as out, open(os.path.join(tmp, "receiver.err"), "wb") as err:
        receiver = subprocess.Popen(prefix + [os.path.join(build, "bench",
                                                           "ombrix-bench-wlreceiver"),
                                              *receiver_options, TITLE],
                                    stdout=out, stderr=err, env=comp.env)
    runner = os.path.join(build, "runner", "ombrix-run")
    try:
        show = os.path.join(tmp, "show.ombrix")
        with open(show, "w") as f:
            f.write(f"FIND TITLE({TITLE})\nSHOW\n")
        subprocess.run([runner, show], env=comp.env, check=True, capture_output=True, timeout=30)
        script = os.path.join(tmp, "type.ombrix")
        with open(script, "w", encoding="utf-8") as f:
            f.write(f"FIND TITLE({TITLE})\nTYPEDELAY 0\nTYPE {text.replace('<', '<<')}\n")
        textfile = os.path.join(tmp, "text.txt")
        with open(textfile, "w", encoding="utf-8") as f:
            f.write(text)
        argv = {"ombrix-run": [runner, script],
                "wtype": ["wtype", "--", text],
                "floor": [os.path.join(build, "bench", "ombrix-bench-wlfloor"), textfile]}[sender]
        start = time.monotonic()
        proc = subprocess.Popen(argv, env=comp.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        size, last_change, done = -1, time.monotonic(), None
        while True:
            now = time.monotonic()
            got = os.path.getsize(out_path)
            if got != size:
                size, last_change = got, now
            if got >= len(text.encode()):
                break
            if receiver.poll() is not None or (proc.poll() is not None and now - last_change > 3):
                break
            if now - last_change > 60:
                break
            time.sleep(0.005)
        done = last_change - start  # when the last character arrived
        try:
            proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            log(f"{sender}: still running after 120 s, stopped")
            proc.kill()
            proc.wait()
        time.sleep(0.3)
        disconnected = receiver.poll() is not None
        with open(out_path, "rb") as f:
            received = f.read()
        exact = received == text.encode()
        if not exact:
            want = text.encode()
            log(f"{sender}: {len(received)} of {len(want)} bytes, first difference at "
                f"{next((i for i, (a, b) in enumerate(zip(received, want)) if a != b), min(len(received), len(want)))}")
        return done, exact, disconnected
    finally:
        if receiver.poll() is None:
            receiver.terminate()
            receiver.wait()
        for h in hogs:
            h.terminate()
            h.wait()


class Gnome:
    """A headless GNOME Shell with a runner holding the seat's keyboard."""

    def __init__(self, build, source, tmp):
        out = subprocess.run([os.path.join(source, "tests", "gnome", "gnome-shell.sh"),
                              os.path.join(tmp, "gnome")], check=True, capture_output=True,
                             text=True).stdout.split()
        self.dir = os.path.join(tmp, "gnome")
        self.env = dict(os.environ, WAYLAND_DISPLAY=out[0], DBUS_SESSION_BUS_ADDRESS=out[1],
                        XDG_CURRENT_DESKTOP="GNOME", XDG_SESSION_TYPE="wayland",
                        XDG_RUNTIME_DIR=os.path.join(tmp, "xdg"), GDK_BACKEND="wayland",
                        NO_AT_BRIDGE="1")
        self.env.pop("DISPLAY", None)
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        self.runner = os.path.join(build, "runner", "ombrix-run")
        hold = os.path.join(tmp, "hold.ombrix")
        with open(hold, "w") as f:
            f.write("WAIT 86400000\n")
        self.holder = subprocess.Popen([self.runner, hold], env=self.env)
        time.sleep(1)

    def run(self, tmp, name, text):
        script = os.path.join(tmp, name + ".ombrix")
        with open(script, "w") as f:
            f.write(text)
        return subprocess.run([self.runner, script], env=self.env, capture_output=True,
                              timeout=600)

    def stop(self):
        self.holder.terminate()
        self.holder.wait()
        with open(os.path.join(self.dir, "pids")) as f:
            for pid in f.read().split():
                try:
                    os.kill(int(pid), 15)
                except ProcessLookupError:
                    pass


def gnome_client_run(build, gnome, tmp, text, log):
    """(seconds or None, exact, disconnected): ombrix-run into the client on GNOME."""
    out_path = os.path.join(tmp, "gnome-received")
    with open(out_path, "wb") as out:
        receiver = subprocess.Popen([os.path.join(build, "bench", "ombrix-bench-wlreceiver"),
                                     TITLE], stdout=out, stderr=subprocess.DEVNULL, env=gnome.env)
    try:
        gnome.run(tmp, "show", f"FIND TITLE({TITLE})\nSHOW\n")
        start = time.monotonic()
        gnome.run(tmp, "type", f"FIND TITLE({TITLE})\nTYPEDELAY 0\nTYPE {text.replace('<', '<<')}\n")
        end = time.monotonic() + 60
        while os.path.getsize(out_path) < len(text) and time.monotonic() < end and \
                receiver.poll() is None:
            time.sleep(0.005)
        took = time.monotonic() - start
        time.sleep(0.3)
        with open(out_path, "rb") as f:
            exact = f.read() == text.encode()
        if not exact:
            log("GNOME client: the text differs")
        return took, exact, receiver.poll() is not None
    finally:
        if receiver.poll() is None:
            receiver.terminate()
            receiver.wait()


def gnome_gtk_run(gnome, tmp, text, serial, log):
    """(seconds or None, exact, disconnected): ombrix-run into mousepad on GNOME."""
    path = os.path.join(tmp, f"gtk{serial}.txt")
    open(path, "w").close()
    home = os.path.join(tmp, f"mousepad{serial}")
    env = dict(gnome.env, XDG_CONFIG_HOME=home + "/config", XDG_DATA_HOME=home + "/data",
               XDG_CACHE_HOME=home + "/cache")
    editor = subprocess.Popen(["mousepad", "--disable-server", path], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        gnome.run(tmp, "find", f"FIND TITLE({path} - Mousepad)\n")
        lines, expected = "", ""
        for i in range(0, len(text), 100):
            lines += text[i:i + 100].replace("<", "<<") + "<ENTER>"
            expected += text[i:i + 100] + "\n"
        start = time.monotonic()
        gnome.run(tmp, "gtk", f"FIND TITLE({path} - Mousepad)\nTYPEDELAY 0\nTYPE {lines}\n"
                              "TYPE <CTRL s>\n")
        end = time.monotonic() + 60
        while time.monotonic() < end and editor.poll() is None:
            with open(path) as f:
                if f.read() == expected:
                    break
            time.sleep(0.05)
        took = time.monotonic() - start
        with open(path) as f:
            exact = f.read() == expected
        if not exact:
            log("GNOME mousepad: the saved text differs")
        return took, exact, editor.poll() is not None
    finally:
        if editor.poll() is None:
            editor.terminate()
            editor.wait()


def gnome_rows(build, source, tmp, text, rounds, log):
    gnome = Gnome(build, source, tmp)
    try:
        client = [gnome_client_run(build, gnome, tmp, text, log) for _ in range(rounds)]
        gtk = [gnome_gtk_run(gnome, tmp, text, r, log) for r in range(rounds)]
    finally:
        gnome.stop()
    return [("ombrix-run, GNOME", False, client), ("ombrix-run, GNOME, GTK", False, gtk)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build directory of the bench preset")
    parser.add_argument("--source", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--load-rounds", type=int, default=2)
    parser.add_argument("--chars", type=int, default=10000)
    parser.add_argument("--gtk-rounds", type=int, default=1)
    parser.add_argument("--skip", default="",
                        help="comma-separated senders: ombrix-run, wtype, floor, gtk, kde, gnome")
    args = parser.parse_args()
    log = lambda m: print(f"wayland bench: {m}", file=sys.stderr, flush=True)
    senders = [s for s in ("ombrix-run", "wtype", "floor") if s not in args.skip.split(",")]
    text = random_text(args.chars, 15)
    world = world_text(min(2000, args.chars), 16)
    stall = ("--stall-after", str(args.chars // 5), "2000")
    # (row name, sender, text, under load, receiver options, rounds)
    plan = [(s + (" (no pacing)" if s == "floor" else ""), s, text, False, (), args.rounds)
            for s in senders]
    if "ombrix-run" in senders:
        plan.append(("ombrix-run, receiver stalls 2 s", "ombrix-run", text, False, stall, args.rounds))
    plan += [(s + f", {len(world):,} beyond ASCII", s, world, False, (), args.rounds)
             for s in senders if s != "floor"]
    plan += [(s + (" (no pacing)" if s == "floor" else "") + ", CPU load", s, text, True, (),
              args.load_rounds) for s in senders]
    with tempfile.TemporaryDirectory(prefix="ombrix-wlbench-") as tmp:
        os.chmod(tmp, 0o755)
        comp = Compositor(args.source, tmp)
        rows = []
        try:
            for name, sender, words, load, options, rounds in plan:
                runs = []
                for r in range(rounds):
                    log(f"{name}, round {r + 1}/{rounds}")
                    runs.append(one_run(args.build, comp, tmp, words, sender, load, log, options))
                rows.append((name, len(words), runs))
            gtk_rows = []
            skip = args.skip.split(",")
            if "gtk" not in skip and shutil.which("mousepad"):
                runner = os.path.join(args.build, "runner", "ombrix-run")
                runs = []
                for r in range(args.gtk_rounds):
                    log(f"mousepad on sway, round {r + 1}/{args.gtk_rounds}")
                    runs.append(gtk_run("sway", runner, [], comp.env, tmp, text, log))
                gtk_rows.append(("sway (wayland)", runs))
                helper = os.path.join(args.build, "ombrix-kde-helper")
                if "kde" not in skip and os.path.exists(helper) and shutil.which("kwin_wayland"):
                    kwin = Kwin(args.source, args.build, tmp)
                    try:
                        runs = []
                        for r in range(args.gtk_rounds):
                            log(f"mousepad on KWin, round {r + 1}/{args.gtk_rounds}")
                            runs.append(gtk_run("kde", kwin.runner, kwin.prefix, kwin.env, tmp,
                                                text, log))
                        gtk_rows.append(("KWin (kde)", runs))
                    finally:
                        kwin.stop()
        finally:
            comp.stop()
        if "gnome" not in args.skip.split(",") and shutil.which("gnome-shell"):
            log("GNOME")
            rows += [(name, len(text), runs)
                     for name, _, runs in gnome_rows(args.build, args.source, tmp, text,
                                                     args.rounds, log)]
    print(f"Wayland typing: {args.chars:,} random printable characters (or as the row says) at "
          f"TYPEDELAY 0 into ombrix-bench-wlreceiver on headless sway; median over the runs")
    print(f"{'sender':<38}{'time':>10}{'chars/s':>10}{'exact':>8}{'receiver lost':>15}")
    for name, count, runs in rows:
        times = [t for t, _, _ in runs if t is not None]
        median = statistics.median(times) if times else None
        shown = f"{median:.2f} s" if median is not None else "-"
        rate = f"{count / median:,.0f}" if median else "-"
        exact = sum(1 for _, e, _ in runs if e)
        lost = sum(1 for _, _, d in runs if d)
        print(f"{name:<38}{shown:>10}{rate:>10}{f'{exact}/{len(runs)}':>8}{f'{lost}/{len(runs)}':>15}")
    if gtk_rows:
        print()
        print(f"Into a GTK program: {args.chars:,} random printable characters at TYPEDELAY 0 in "
              f"lines of 100 by ombrix-run into mousepad, until the saved file is exact; median")
        print(f"{'desktop':<28}{'time':>10}{'chars/s':>10}{'exact':>8}{'receiver lost':>15}")
        for name, runs in gtk_rows:
            times = [t for t, _, _ in runs if t is not None]
            median = statistics.median(times) if times else None
            shown = f"{median:.2f} s" if median is not None else "-"
            rate = f"{args.chars / median:,.0f}" if median else "-"
            exact = sum(1 for _, e, _ in runs if e)
            lost = sum(1 for _, _, d in runs if d)
            print(f"{name:<28}{shown:>10}{rate:>10}{f'{exact}/{len(runs)}':>8}"
                  f"{f'{lost}/{len(runs)}':>15}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
