#!/usr/bin/env python3
"""The application's footprint and its detection-to-verdict time, in simulation under Xvfb.

    python3 bench/footprint.py [APP] [--runs N] [--no-update]

Each run starts the application (default build/orvane-updater) on a private Xvfb display with a
private HOME, a simulated standard device and the test automation (one update, dialogs answered
"ok"). It reports:
  - the proportional set size (PSS, /proc/PID/smaps_rollup) of every process of the application
    (the program and the web engine's processes) once the device has its first verdict and the
    page has settled, and again after the simulated update, once the device has its verdict again;
  - the time from each detection line to its verdict line, read from the application's log lines
    as they come (both sides of it go through the same pipe).
The PSS goal is a sum of at most 200 MB; the detection-to-verdict goal at most 2.05 s (the
identification's own waits are 2.0 s). Exits 1 when a goal is missed or a run did not finish.
"""

import argparse
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DETECTED = "VKT-N Detected"
VERDICTS = ("Device is up to date", "UPDATE NEEDED!", "Downgrade selected",
            "factory reset is required")
PSS_GOAL_MB = 200.0
LATENCY_GOAL_S = 2.05
SETTLE_S = 3.0  # the page's start-up work and the first paint are over by then


def free_display():
    for n in range(90, 200):
        if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
            return n
    sys.exit("no free X display")


def descendants(pid):
    """The process and all its descendants, from the ppid field of /proc/*/stat."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def pss_kb(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def process_label(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            args = f.read().split(b"\0")
    except OSError:
        return "?"
    name = os.path.basename(args[0].decode(errors="replace"))
    for a in args[1:]:
        if a.startswith(b"--type="):
            return f"{name} {a.decode()}"
    return name


def footprint(app_pid):
    rows = []
    for pid in descendants(app_pid):
        kb = pss_kb(pid)
        if kb is not None:
            rows.append((process_label(pid), pid, kb))
    return rows


def print_footprint(title, rows):
    total = sum(kb for _, _, kb in rows) / 1024
    print(f"  {title}: {len(rows)} processes, PSS {total:.1f} MB")
    for label, pid, kb in rows:
        print(f"    {kb / 1024:7.1f} MB  {label} ({pid})")
    return total


def run_once(app, update, limit):
    display = free_display()
    xvfb = subprocess.Popen(["Xvfb", f":{display}", "-screen", "0", "1024x768x24", "-nolisten",
                             "tcp"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    home = tempfile.mkdtemp(prefix="orvane-footprint-")
    proc = None
    try:
        for _ in range(200):
            if os.path.exists(f"/tmp/.X11-unix/X{display}"):
                break
            time.sleep(0.05)
        env = dict(os.environ, DISPLAY=f":{display}", HOME=home, XDG_RUNTIME_DIR=home,
                   ORVANE_SIM="1", ORVANE_SKIP_DOWNLOAD="1", ORVANE_TEE="1",
                   ORVANE_AUTODIALOG="ok")
        env.pop("ORVANE_AUTOSTART", None)
        if update:
            env["ORVANE_AUTOSTART"] = "1"
        proc = subprocess.Popen([app], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                start_new_session=True)
        lines = queue.Queue()

        def pump():
            for raw in proc.stdout:
                lines.put((time.monotonic(), raw.decode(errors="replace").rstrip("\n")))
            lines.put((time.monotonic(), None))

        threading.Thread(target=pump, daemon=True).start()

        latencies, detected_at = [], None
        after_start = after_update = None
        verdicts, completed = 0, False
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            try:
                at, line = lines.get(timeout=0.5)
            except queue.Empty:
                continue
            if line is None:
                break
            if DETECTED in line:
                detected_at = at
            elif "Update sequence completed" in line or "Update failed" in line:
                completed = "completed" in line
            elif any(v in line for v in VERDICTS) and detected_at is not None:
                latencies.append(at - detected_at)
                detected_at = None
                verdicts += 1
                if verdicts == 1:
                    time.sleep(SETTLE_S)
                    after_start = footprint(proc.pid)
                    if not update:
                        break
                elif completed:
                    time.sleep(SETTLE_S)
                    after_update = footprint(proc.pid)
                    break
        return latencies, after_start, after_update, completed
    finally:
        if proc is not None:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
                proc.wait(timeout=10)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(home, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("app", nargs="?", default=os.path.join(ROOT, "build", "orvane-updater"))
    ap.add_argument("--runs", type=int, default=3, help="application runs (default 3)")
    ap.add_argument("--no-update", action="store_true", help="start-up only, no update")
    ap.add_argument("--time-limit", type=float, default=120, help="seconds per run")
    args = ap.parse_args()

    ok = True
    all_latencies, starts, updates = [], [], []
    for n in range(args.runs):
        print(f"run {n + 1}/{args.runs}")
        latencies, after_start, after_update, completed = run_once(
            args.app, not args.no_update, args.time_limit)
        all_latencies += latencies
        if after_start is None or (not args.no_update and (after_update is None or not completed)):
            print("  the run did not reach its verdicts in time")
            ok = False
            continue
        starts.append(print_footprint("after start-up", after_start))
        if after_update is not None:
            updates.append(print_footprint("after one simulated update", after_update))
        print("  detection -> verdict: " + ", ".join(f"{s:.3f} s" for s in latencies))

    def median(xs):
        xs = sorted(xs)
        return xs[len(xs) // 2] if xs else float("nan")

    print("summary")
    if starts:
        print(f"  PSS after start-up: median {median(starts):.1f} MB (goal <= {PSS_GOAL_MB:.0f})")
        ok &= median(starts) <= PSS_GOAL_MB
    if updates:
        print(f"  PSS after one update: median {median(updates):.1f} MB "
              f"(goal <= {PSS_GOAL_MB:.0f})")
        ok &= median(updates) <= PSS_GOAL_MB
    if all_latencies:
        print(f"  detection -> verdict: median {median(all_latencies):.3f} s, "
              f"max {max(all_latencies):.3f} s over {len(all_latencies)} "
              f"(goal median <= {LATENCY_GOAL_S})")
        ok &= median(all_latencies) <= LATENCY_GOAL_S
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
