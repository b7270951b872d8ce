#!/usr/bin/env python3
"""CPU of `kavio record` on Wayland against X11, in the same run.

    bench/wayland_bench.py [--minutes M] [--kavio build/cli/kavio]

Runs itself inside scripts/with-test-wayland and then inside
scripts/with-test-desktop. In each desktop it opens one terminal filling the
1920x1080 display (foot on Wayland, xterm on X11, the same font) and records
the main display with `kavio record --main-display --interval 2` for M
minutes (default 10) twice (a pointer nudge or a Shift key every 20 s keeps the
session from idling): a static screen, and a desktop workload where
the terminal prints a line of made-up words every 2 s. It prints the
recorder's CPU (% of one core), per captured 1080p frame (ms), the frames
stored, and the display server's share apart (Wayland: sway, the portal's
backend, PipeWire; X11: Xorg). The recorder's CPU is given over the whole
run (start-up included: opening the library, the recogniser, the first
pictures' text) and in the steady state after its first minute.
"""
import argparse, json, os, random, shutil, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TICK = os.sysconf("SC_CLK_TCK")


def cpu_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK
    except (OSError, ValueError, IndexError):
        return 0.0


def pids_named(names):
    uid = os.getuid()
    out = []
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            if os.stat("/proc/" + p).st_uid != uid:
                continue
            with open("/proc/%s/comm" % p) as f:
                comm = f.read().strip()
        except OSError:
            continue
        if any(comm.startswith(n) for n in names):
            out.append(int(p))
    return out


def server_pids(backend):
    if backend == "wayland":
        return pids_named(["sway", "xdg-desktop-por", "pipewire", "wireplumber"])
    return pids_named(["Xorg", "Xvfb"])


def nudge(backend):
    if backend == "wayland":
        cmd = ["wtype", "-k", "Shift_L"]
    else:
        cmd = ["xdotool", "mousemove_relative", "--", "1", "0", "mousemove_relative", "--", "-1", "0"]
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def inside(args):
    backend = "wayland" if os.environ.get("WAYLAND_DISPLAY") else "x11"
    feed = tempfile.NamedTemporaryFile(prefix="bench-feed", delete=False).name
    font = "DejaVu Sans Mono"
    if backend == "wayland":
        term = subprocess.Popen(["foot", "--app-id=bench", "--font=%s:size=14" % font, "sh", "-c",
                                 "exec tail -n 200 -F " + feed], stderr=subprocess.DEVNULL)
        time.sleep(2)
        subprocess.run(["swaymsg", "-q", '[app_id="bench"] move container to output HEADLESS-1; [app_id="bench"] focus'])
    else:
        term = subprocess.Popen(["xterm", "-fa", font, "-fs", "14", "-geometry", "200x60+0+0", "-e",
                                 "tail -n 200 -F " + feed], stderr=subprocess.DEVNULL)
        time.sleep(2)
    rng = random.Random(7)
    words = "alpha budget cursor delta engine filter graph harbor index jacket kernel ledger matrix".split()
    results = {}
    try:
        for workload in ("static", "desktop"):
            home = tempfile.mkdtemp(prefix="bench-home")
            with open(feed, "a") as f:
                f.write("\n".join(" ".join(rng.choice(words) for _ in range(10)) for _ in range(60)) + "\n")
            nudge(backend)
            time.sleep(1)
            servers = {p: cpu_of(p) for p in server_pids(backend)}
            env = dict(os.environ, KAVIO_HOME=home)
            t0 = time.monotonic()
            rec = subprocess.Popen([args.kavio, "record", "--main-display", "--interval", "2", "--json",
                                    "--for", "%ds" % int(args.minutes * 60)], env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            last = 0.0
            # The steady state: from the end of the first minute (a fifth
            # of a short run) to the last reading.
            warm_after = min(60.0, args.minutes * 60 * 0.2)
            warm = None
            last_t = t0
            nudged = time.monotonic()
            while rec.poll() is None:
                time.sleep(2)
                # A person at the machine: real input now and then keeps the
                # session from counting as idle (capture pauses when it is).
                if time.monotonic() - nudged >= 20:
                    nudge(backend)
                    nudged = time.monotonic()
                if workload == "desktop":
                    with open(feed, "a") as f:
                        f.write(" ".join(rng.choice(words) for _ in range(12)) + "\n")
                now_cpu = cpu_of(rec.pid)
                if now_cpu > 0:
                    last, last_t = max(last, now_cpu), time.monotonic()
                    if warm is None and last_t - t0 >= warm_after:
                        warm = (last, last_t)
            out, _ = rec.communicate()
            wall = time.monotonic() - t0
            ru = os.wait4 if False else None
            usage = __import__("resource").getrusage(__import__("resource").RUSAGE_CHILDREN)
            events = [json.loads(l) for l in out.splitlines() if l.startswith("{")]
            status = [e for e in events if e.get("event") == "status"]
            stored = status[-1]["framesStored"] if status else 0
            skipped = status[-1]["duplicatesSkipped"] if status else 0
            cycles = stored + skipped
            server_cpu = sum(cpu_of(p) - c for p, c in servers.items())
            results[workload] = {"wall": wall, "childrenCpu": usage.ru_utime + usage.ru_stime,
                                 "framesStored": stored, "duplicatesSkipped": skipped, "frames": cycles,
                                 "serverCpu": server_cpu,
                                 "steady": (last - warm[0]) / (last_t - warm[1]) if warm and last_t > warm[1] else None}
            shutil.rmtree(home, ignore_errors=True)
    finally:
        term.terminate()
        os.unlink(feed)
    # RUSAGE_CHILDREN is cumulative: the second run's own share is the difference.
    results["desktop"]["childrenCpu"] -= results["static"]["childrenCpu"]
    print(json.dumps({"backend": backend, "results": results}))


def report(runs):
    print("%-8s %-8s %10s %10s %12s %8s %14s" % ("backend", "workload", "kavio %", "steady %", "ms/frame", "stored",
                                                 "server %"))
    for run in runs:
        for workload, r in run["results"].items():
            cpu = r["childrenCpu"]
            steady = r.get("steady")
            print("%-8s %-8s %10.2f %10s %12.2f %8d %14.2f" % (
                run["backend"], workload, 100 * cpu / r["wall"], "%.2f" % (100 * steady) if steady is not None else "-",
                1000 * cpu / max(r["frames"], 1),
                r["framesStored"], 100 * r["serverCpu"] / r["wall"]))
    if len(runs) == 2:
        w, x = runs[0]["results"]["desktop"], runs[1]["results"]["desktop"]
        ratio = (w["childrenCpu"] / w["wall"]) / max(x["childrenCpu"] / x["wall"], 1e-9)
        print("Wayland/X11 recorder CPU on the desktop workload: %.2fx (goal: within 1.2x)" % ratio)
        s = runs[0]["results"]["static"]
        print("Wayland static screen: %.2f%% of a core over the run, %s in the steady state (goal: <= 0.5%%)" % (
            100 * s["childrenCpu"] / s["wall"], "%.2f%%" % (100 * s["steady"]) if s.get("steady") is not None else "-"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--kavio", default=os.path.join(ROOT, "build/cli/kavio"))
    ap.add_argument("--inside", action="store_true")
    args = ap.parse_args()
    args.kavio = os.path.abspath(args.kavio)
    if args.inside:
        return inside(args)
    runs = []
    for wrapper in ("with-test-wayland", "with-test-desktop"):
        # The system's python: the desktop's user may not reach this one's.
        r = subprocess.run([os.path.join(ROOT, "scripts", wrapper), "/usr/bin/python3", os.path.abspath(__file__),
                            "--inside", "--minutes", str(args.minutes), "--kavio", args.kavio],
                           stdout=subprocess.PIPE, text=True)
        lines = [l for l in r.stdout.splitlines() if l.startswith("{")]
        if r.returncode != 0 or not lines:
            sys.exit("%s run failed (%d)" % (wrapper, r.returncode))
        runs.append(json.loads(lines[-1]))
    report(runs)


if __name__ == "__main__":
    main()
