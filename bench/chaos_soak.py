#!/usr/bin/env python3
"""A seeded chaos soak: kestro_up against kestro_sim with faults at random.

Each run starts one simulator (examples/clean.scn: a controller image and
three outdated nodes) on a pseudo-terminal or on TCP, and one kestro_up
updating it with examples/v21.dax, with faults chosen from the run's seed:
NAK noise (damaged blocks), garbage in place of answers, a line that drops
after a number of bytes, a flood from some point on, and SIGINT, SIGTERM or
SIGHUP at a random moment. Runs go eight at a time. Every run must hold:

  1. exit status 0 only when every image the device took is exactly the
     package's and the versions read back after the update are the targets;
  2. no transfer that the device completed holds other bytes than the
     package's image for that controller or node (its trace says
     "image complete, exact" or "image complete, differs");
  3. the run ends within its bound (below);
  4. the run report (--json) holds the exit status the process ended with.

The bound is made of the limits the README documents, for what the run met
(counted from the simulator's trace): a fault-free allowance, then for each
garbled answer one drain until quiet (200 ms), one XMODEM read time-out
(3000 ms: a garbled answer to the EOT is followed by a resent EOT that a
finished receiver leaves unanswered), the cancel's drain (200 ms) and the
pause before a node's next attempt (4 s, the protocol's longest); for each
transfer, an allowance for sending it; for a fault that ends the run (a
drop, a flood, a signal) one wait for a quiet line (--wait-limit), one
XMODEM read time-out and the clean-up after a stop (about 2 s: cancel,
pause, reset). A run past it is a hang, whatever the machine.

    ninja -C build kestro_up kestro_sim
    bench/chaos_soak.py --build build --runs 1000 --jobs 8 --seed 1

Standard library only. Exit status 0 when every run held every invariant,
1 otherwise (the failing runs' folders are kept and named).
"""

import argparse
import concurrent.futures
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
from program_env import program_env  # noqa: E402
SCENARIO = os.path.join(SOURCE, "examples", "clean.scn")
PACKAGE = os.path.join(SOURCE, "examples", "v21.dax")

# The limits the runs use and the README documents (Safety in the field, Progress).
WAIT_LIMIT_MS = 2000  # --wait-limit given to every run
BYTE_LIMIT = 4096  # --byte-limit given to every run
QUIET_MS = 200  # a drain until quiet after a stray byte or a cancel
XMODEM_TIMEOUT_MS = 3000  # a read inside a transfer
LONGEST_PAUSE_MS = 4000  # the protocol's longest pause (before a node's next attempt)
CLEANUP_MS = 2000  # the clean-up after a stop: cancel, pause, reset
# A fault-free run of the example takes about 14 s, nearly all of it the
# protocol's pauses; the allowance is generous so that a slow or busy
# machine stays within it.
FAULT_FREE_MS = 45000
PER_TRANSFER_MS = 2000  # sending one image of a few KiB, retries for noise included
NODES = ("GWCa", "RLY2b", "TMPc")


def choose(rng):
    """The faults of one run, from its own random generator."""
    plan = {
        "tcp": rng.random() < 0.5,
        "noise": rng.choice([0, 0, 2, 5, 10]),
        "garbage": rng.choice([0, 1, 5, 5, 10]),
        "sim_seed": rng.randrange(1, 1 << 31),
        "fault_in": rng.choice(["any", "ctrl", "node", "GWCa", "RLY2b", "TMPc"]),
        "drop_after": None,
        "flood": None,
        "signal": None,
    }
    ending = rng.choice(["none", "none", "none", "drop", "flood", "signal"])
    if ending == "drop":
        plan["drop_after"] = rng.randrange(0, 12000)
    elif ending == "flood":
        plan["flood"] = rng.choice(
            ["console", "boot", "ctrl", "node", "ctrl:%d" % rng.randrange(1, 24),
             "node:%d" % rng.randrange(1, 40), "RLY2b:%d" % rng.randrange(1, 12)])
    elif ending == "signal":
        plan["signal"] = (rng.choice([signal.SIGINT, signal.SIGTERM, signal.SIGHUP]),
                          rng.uniform(0.0, 15.0))
    return plan


def sim_args(build, plan, folder):
    args = [os.path.join(build, "kestro_sim")]
    if plan["tcp"]:
        args += ["--port", "0"]
    args += ["--trace", os.path.join(folder, "trace.txt"),
             "--dump-dir", os.path.join(folder, "dump"),
             "--seed", str(plan["sim_seed"]), "--noise", str(plan["noise"]),
             "--garbage", str(plan["garbage"]), "--fault-in", plan["fault_in"]]
    if plan["drop_after"] is not None:
        args += ["--drop-after", str(plan["drop_after"])]
    if plan["flood"] is not None:
        args += ["--flood", plan["flood"]]
    return args + [SCENARIO]


def bound_ms(plan, trace):
    ms = FAULT_FREE_MS
    ms += trace.count("garbage answer to frame") * (
        QUIET_MS + XMODEM_TIMEOUT_MS + QUIET_MS + LONGEST_PAUSE_MS)
    ms += trace.count(" start\n") * PER_TRANSFER_MS
    if plan["drop_after"] is not None or plan["flood"] is not None or plan["signal"]:
        ms += WAIT_LIMIT_MS + XMODEM_TIMEOUT_MS + CLEANUP_MS
    return ms


def check(plan, status, elapsed_ms, folder, killed=False):
    """The invariants of one run; a list of what did not hold. `killed`: the
    process ended by the signal's default action, not by its own exit."""
    bad = []
    trace_path = os.path.join(folder, "trace.txt")
    trace = open(trace_path, errors="replace").read() if os.path.exists(trace_path) else ""
    if killed:
        # Only a signal that came before the program's first steps (its
        # handlers are the first thing it sets up; on a loaded machine under
        # a sanitizer the start can take a second) may end it so: it then
        # has said nothing and not opened the line.
        with open(os.path.join(folder, "stderr.txt"), errors="replace") as f:
            said = f.read()
        if said or re.search(r"(?m)^run \d+ start$", trace):
            bad.append("killed by signal %d after it began: %r" % (status - 128, said[-200:]))
        return bad
    if "image complete, differs" in trace:
        bad.append("the device completed an image with other bytes")
    limit = bound_ms(plan, trace)
    if elapsed_ms > limit:
        bad.append("took %d ms, past its bound of %d ms" % (elapsed_ms, limit))
    report = None
    try:
        with open(os.path.join(folder, "report.json")) as f:
            report = json.load(f)
    except (OSError, ValueError) as e:
        bad.append("no readable run report: %s" % e)
    if report is not None and report.get("exit_status") != status:
        bad.append("report says exit status %r, the process ended %d" %
                   (report.get("exit_status"), status))
    if status == 0:
        if "xmodem ctrl image complete, exact" not in trace:
            bad.append("exit 0 without an exact controller image")
        for node in NODES:
            if "xmodem %s image complete, exact" % node not in trace:
                bad.append("exit 0 without an exact image of %s" % node)
        for n in (report or {}).get("nodes", []):
            if n.get("target_version") and n.get("version_after") != n.get("target_version"):
                bad.append("exit 0 but %s reads back %r, not %r" %
                           (n.get("name"), n.get("version_after"), n.get("target_version")))
        if report is not None and report.get("outcome") != "done":
            bad.append("exit 0 with the outcome %r" % report.get("outcome"))
    return bad


def one_run(build, seed, index, keep_dir):
    rng = random.Random("%d/%d" % (seed, index))
    plan = choose(rng)
    folder = tempfile.mkdtemp(prefix="soak%d_" % index)
    sim = subprocess.Popen(sim_args(build, plan, folder), stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True,
                           env=program_env())
    line = sim.stdout.readline().strip()
    up = [os.path.join(build, "kestro_up")] + (["-x"] if plan["tcp"] else []) + [
        "-p", line, "--wait-limit", str(WAIT_LIMIT_MS), "--byte-limit", str(BYTE_LIMIT),
        "--json", os.path.join(folder, "report.json"), PACKAGE]
    start = time.monotonic()
    with open(os.path.join(folder, "stderr.txt"), "w") as err:
        proc = subprocess.Popen(up, cwd=folder, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err, env=program_env())
        timer = None
        if plan["signal"]:
            signum, delay = plan["signal"]
            timer = threading.Timer(delay, lambda: proc.poll() is None and proc.send_signal(signum))
            timer.start()
        hung = False
        try:
            status = proc.wait(timeout=900)
        except subprocess.TimeoutExpired:
            hung = True
            proc.kill()
            status = proc.wait()
        if timer:
            timer.cancel()
    elapsed_ms = int((time.monotonic() - start) * 1000)
    killed = status < 0
    if killed:
        status = 128 - status
    try:
        sim.wait(timeout=10)
    except subprocess.TimeoutExpired:
        sim.terminate()
        sim.wait()
    bad = check(plan, status, elapsed_ms, folder, killed)
    if hung:
        bad.append("still running after 900 s: killed")
    kept = None
    if bad and keep_dir:
        kept = os.path.join(keep_dir, "run%d" % index)
        shutil.rmtree(kept, ignore_errors=True)
        shutil.move(folder, kept)
        with open(os.path.join(kept, "plan.json"), "w") as f:
            json.dump({k: (list(v) if isinstance(v, tuple) else v) for k, v in plan.items()},
                      f, default=int)
    else:
        shutil.rmtree(folder, ignore_errors=True)
    return {"index": index, "plan": plan, "status": status, "ms": elapsed_ms, "bad": bad,
            "kept": kept}


def describe(plan):
    parts = ["tcp" if plan["tcp"] else "pty", "noise %d%%" % plan["noise"],
             "garbage %d%%" % plan["garbage"], "in " + plan["fault_in"]]
    if plan["drop_after"] is not None:
        parts.append("drop after %d" % plan["drop_after"])
    if plan["flood"]:
        parts.append("flood at " + plan["flood"])
    if plan["signal"]:
        parts.append("%s at %.1f s" % (signal.Signals(plan["signal"][0]).name, plan["signal"][1]))
    return ", ".join(parts)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(SOURCE, "build"),
                    help="folder holding kestro_up and kestro_sim")
    ap.add_argument("--runs", type=int, default=1000)
    ap.add_argument("--jobs", type=int, default=8)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--first", type=int, default=0, help="index of the first run (to rerun one)")
    ap.add_argument("--keep", default=None,
                    help="folder to keep the failing runs in (default: a new temporary one)")
    ap.add_argument("-v", "--verbose", action="store_true", help="one line per run")
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    keep = a.keep or tempfile.mkdtemp(prefix="chaos_soak_")
    os.makedirs(keep, exist_ok=True)
    began = time.monotonic()
    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=a.jobs) as pool:
        futures = [pool.submit(one_run, a.build, a.seed, i, keep)
                   for i in range(a.first, a.first + a.runs)]
        for f in concurrent.futures.as_completed(futures):
            r = f.result()
            results.append(r)
            if a.verbose or r["bad"]:
                print("run %d: exit %d, %.1f s, %s%s" % (
                    r["index"], r["status"], r["ms"] / 1000, describe(r["plan"]),
                    "".join("\n  FAILED: " + b for b in r["bad"])), flush=True)
    took = time.monotonic() - began
    by_status = {}
    for r in results:
        by_status[r["status"]] = by_status.get(r["status"], 0) + 1
    failed = [r for r in results if r["bad"]]
    longest = max(results, key=lambda r: r["ms"]) if results else None
    print("%d runs (seed %d, %d at a time) in %.0f s" % (len(results), a.seed, a.jobs, took))
    print("exit statuses: " + ", ".join("%d: %d" % (k, v) for k, v in sorted(by_status.items())))
    if longest:
        print("longest run: %.1f s (run %d)" % (longest["ms"] / 1000, longest["index"]))
    print("invariants broken: %d run(s)" % len(failed))
    for r in sorted(failed, key=lambda r: r["index"]):
        print("  run %d kept in %s" % (r["index"], r["kept"]))
    if not failed and not a.keep:
        shutil.rmtree(keep, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
