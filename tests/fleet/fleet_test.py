"""kestro-fleet against virtual gateways: the inventory check, a dry run,
sixteen gateways at once (a busy one, one that drops its line mid-image,
retries and --resume), a Ctrl-C in the middle of the transfers, the staged
rollout's rules (canaries, the failure budget, the limit per device server)
and the live view, off a terminal and on one; sixteen gateways each. The
durations a fleet shows while the wall clock is set back or forward. And
runs that leave hostile files behind, and what the fleet says of folders
it cannot write.

Run one class at a time (CTest does, each as its own test):
    python3 -m unittest fleet_test.FleetSixteen
"""
import calendar
import itertools
import json
import os
import re
import select
import shlex
import signal
import shutil
import stat
import subprocess
import termios
import threading
import time
import unittest
from pathlib import Path

from fleet_support import (FAKETIME, KESTRO_UP, LIMIT_S, PACKAGE, FleetCase, csv_line,
                           most_at_once, read_until, sessions, spans_ms, table_causes,
                           table_counts, table_rows)


EXAMPLE_FLEET = Path(__file__).resolve().parent.parent / "data" / "fleet-example"


def fleet_summary(stdout):
    return next(l for l in stdout.splitlines() if l.startswith("--- Fleet: "))


class FleetInventory(FleetCase):
    """What kestro-fleet refuses before it runs anything, and what a dry run shows."""

    def test_every_problem_listed_and_nothing_run(self):
        self.add_sims([("live", "clean.scn", True, ["--runs", "0"])])
        live = self.sims["live"].line
        (self.dir / "folder.dax").mkdir()
        inv = self.write_inventory("bad.csv", [
            "# a comment, then a blank line\n",
            "\n",
            csv_line("gw1", "telnet", live, PACKAGE, "u", "north"),
            csv_line("gw1", "serial", "dev/ttyUSB0", PACKAGE, "i", "north"),
            csv_line("gw 3", "tcp", "127.0.0.1:10001", "missing.dax", "x", "south"),
            csv_line("gw4", "telnet", "127.0.0.1:99999", "folder.dax", "v", "south"),
            csv_line("gw5", "telnet", "::1", PACKAGE, "", "east"),
            csv_line("GW1", "telnet", live, PACKAGE, "interactive", "east"),
            "gw7,telnet,127.0.0.1:1,v21.dax,u,west,extra\n",
            '"gw8,telnet,127.0.0.1:2,' + str(PACKAGE) + ',u,west\n',
            "fleet.json,serial,/dev/ttyS0," + str(PACKAGE) + ",s,west\n",
        ], header="name,link,address,package,mode,site")
        run = self.fleet("--out", "out", inv)
        self.assertEqual(run.status, 2, run)
        problems = [l for l in run.err.splitlines() if l.startswith(str(inv) + ":")]
        self.assertEqual([p[len(str(inv)) + 1:] for p in problems], [
            "5: name 'gw1' is already used on line 4",
            "5: address 'dev/ttyUSB0': a serial device is an absolute path",
            "5: mode 'i': the interactive menu needs an operator at the keyboard; use u, v, r or s",
            "6: name 'gw 3': use 1 to 64 letters, digits, '.', '_' or '-', starting with a "
            "letter or digit (not fleet.json)",
            "6: link 'tcp': use serial, telnet or rfc2217",
            "6: package 'missing.dax' does not exist",
            "6: mode 'x': use u (update), v (view), r (reset) or s (stop)",
            "7: address '127.0.0.1:99999': port '99999' is not 1 to 65535",
            "7: package 'folder.dax' is not a regular file",
            "9: name 'GW1' is already used on line 4",
            f"9: address '{live}' is already used on line 4",
            "9: mode 'interactive': the interactive menu needs an operator at the keyboard; "
            "use u, v, r or s",
            "10: 7 fields, but the header has 6",
            # The quote opened on line 11 is never closed: the rest of the
            # file is that one field.
            "11: not CSV: a quoted field is not closed",
        ])
        self.assertIn("kestro-fleet: 14 problems in the inventory; nothing was run", run.err)
        self.assertEqual(run.out, "")
        self.assertFalse((self.dir / "out").exists())
        self.assertEqual(self.sims["live"].trace(), "")

    def test_one_device_named_twice(self):
        # A link to a device and the device, and an IPv4 address written as
        # IPv6: the later record of each pair is refused, naming both lines.
        (self.dir / "by-id").symlink_to("/dev/null")
        inv = self.write_inventory("twice.csv", [
            csv_line("gw1", "serial", self.dir / "by-id", PACKAGE, "v"),
            csv_line("gw2", "telnet", "127.0.0.1:10001", PACKAGE, "v"),
            csv_line("gw3", "serial", "/dev/./null", PACKAGE, "v"),
            csv_line("gw4", "rfc2217", "[::ffff:127.0.0.1]:10001", PACKAGE, "v"),
            csv_line("gw5", "telnet", "127.0.0.1:10002", PACKAGE, "v"),
        ])
        run = self.fleet("--out", "out", inv)
        self.assertEqual(run.status, 2, run)
        self.assertEqual([l[len(str(inv)) + 1:] for l in run.err.splitlines()
                          if l.startswith(str(inv) + ":")], [
            f"4: address '/dev/./null' is already used on line 2, as '{self.dir / 'by-id'}' "
            "(both are /dev/null)",
            "5: address '[::ffff:127.0.0.1]:10001' is already used on line 3, as "
            "'127.0.0.1:10001' (both reach 127.0.0.1:10001)",
        ])
        self.assertFalse((self.dir / "out").exists())

    def test_inventory_texts_shown_escaped(self):
        # A C1 control (U+009B, the one-character CSI) in a cell reaches the
        # terminal escaped in the problem that names it.
        inv = self.dir / "c1.csv"
        inv.write_text("name,link,address,package,mode\n"
                       + csv_line("gw1", "tel\u009bnet", "127.0.0.1:1", PACKAGE, "u"),
                       encoding="utf-8")
        run = self.fleet("--out", "out", inv)
        self.assertEqual(run.status, 2, run)
        self.assertIn(f"{inv}:2: link 'tel\\xC2\\x9Bnet': use serial, telnet or rfc2217\n",
                      run.err)
        self.assertNotIn("\u009b", run.err)

    def test_refused_signature_or_broken_package_runs_nothing(self):
        self.add_sims([("tcp", "clean.scn", True, ["--runs", "0"])])
        shutil.copy(PACKAGE, self.dir / "v21.dax")
        for name in ("release", "other"):
            subprocess.run(["minisign", "-G", "-W", "-p", self.dir / f"{name}.pub",
                            "-s", self.dir / f"{name}.sec"], check=True, capture_output=True)
        subprocess.run(["minisign", "-S", "-m", self.dir / "v21.dax", "-s", self.dir / "other.sec"],
                       check=True, capture_output=True)
        inv = self.write_inventory("site.csv", [
            csv_line("gw1", "telnet", self.sims["tcp"].line, "v21.dax", "u")])
        run = self.fleet("--trusted-key", self.dir / "release.pub", "--out", "out", inv)
        self.assertEqual(run.status, 8, run)
        self.assertIn(f"kestro-fleet: {self.dir / 'v21.dax'}: package signature: ", run.err)
        self.assertEqual(run.out, "")
        self.assertFalse((self.dir / "out").exists())
        # The host's policy file, as kestro_up reads it: signatures required
        # and no key refuses every package; a named file that is missing is a
        # setting error.
        policy = self.dir / "site.toml"
        policy.write_text("require_signature = true\n")
        run = self.fleet("--config", policy, "--out", "out", inv)
        self.assertEqual(run.status, 8, run)
        self.assertIn("signatures are required", run.err)
        self.assertFalse((self.dir / "out").exists())
        run = self.fleet("--config", self.dir / "missing.toml", "--out", "out", inv)
        self.assertEqual(run.status, 2, run)
        self.assertIn("missing.toml", run.err)
        # A file that is no package: a problem of the inventory's line.
        (self.dir / "broken.dax").write_bytes(b"not a package\n")
        inv = self.write_inventory("broken.csv", [
            csv_line("gw1", "telnet", self.sims["tcp"].line, "broken.dax", "u")])
        run = self.fleet("--out", "out", inv)
        self.assertEqual(run.status, 2, run)
        self.assertIn(f"{inv}:2: package 'broken.dax' is not a valid package: ", run.err)
        self.assertFalse((self.dir / "out").exists())
        self.assertEqual(self.sims["tcp"].trace(), "")

    def test_header_problems(self):
        cases = [
            ("", ["1: no header line (name,link,address,package,mode)"]),
            ("# only a comment\n", ["1: no header line (name,link,address,package,mode)"]),
            ("name,link,address,package,mode\n", ["1: no gateways"]),
            ("name,link,where,package,mode,link\ngw1,serial,/dev/x,p,u,serial\n",
             ["1: the header has no column 'address'", "1: the header names the column 'link' twice"]),
        ]
        for i, (text, expected) in enumerate(cases):
            with self.subTest(text=text):
                inv = self.dir / f"h{i}.csv"
                inv.write_text(text)
                run = self.fleet(inv)
                self.assertEqual(run.status, 2, run)
                got = [l[len(str(inv)) + 1:] for l in run.err.splitlines()
                       if l.startswith(str(inv) + ":")]
                self.assertEqual(got, expected)

    def test_usage_errors(self):
        inv = self.write_inventory("ok.csv", [csv_line("gw1", "serial", "/dev/null", PACKAGE, "v")])
        cases = [
            ([], "no inventory given"),
            ([inv, inv], "one inventory only"),
            (["--jobs", "0", inv], "--jobs '0': a number of at least 1"),
            (["--retries", "x", inv], "--retries 'x': a number"),
            (["--retry-delay", "1.5", inv], "--retry-delay '1.5': whole seconds"),
            (["--frobnicate", inv], "unknown option '--frobnicate'"),
            (["--kestro-up", self.dir / "none", inv], "kestro_up '" + str(self.dir / "none")
             + "' is not an executable file"),
            (["--trusted-key", self.dir / "none.pub", inv],
             "trusted key '" + str(self.dir / "none.pub") + "' is not a readable file"),
            ([self.dir / "missing.csv"], "No such file or directory"),
            (["--out"], "--out needs a value"),
            (["--out", inv, inv], f"--out '{inv}' is not a folder"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                run = self.fleet(*args)
                self.assertEqual(run.status, 2, run)
                self.assertIn(message, run.err)
                self.assertEqual(run.out, "")
        self.assertFalse(any(self.dir.glob("*.out")))

    def test_event_stream_into_a_fifo_without_a_reader(self):
        # Opened without waiting: no reader is a setup error at once, and
        # the FIFO stays a FIFO.
        inv = self.write_inventory("ok.csv", [csv_line("gw1", "serial", "/dev/null", PACKAGE, "v")])
        fifo = self.dir / "events.fifo"
        os.mkfifo(fifo)
        run = self.fleet("--out", "out", "--events", fifo, inv)
        self.assertEqual(run.status, 2, run)
        self.assertIn(f"kestro-fleet: cannot write the event stream '{fifo}': "
                      "a FIFO without a reader\n", run.err)
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        self.assertFalse((self.dir / "out" / "gw1").exists())

    def test_version_and_help(self):
        run = self.fleet("--version")
        self.assertEqual((run.status, run.out), (0, f"kestro-fleet {os.environ['KESTRO_VERSION']}\n"))
        run = self.fleet("--help")
        self.assertEqual(run.status, 0)
        for option in ("--jobs", "--out", "--retries", "--resume", "--dry-run", "--kestro-up",
                       "--trusted-key"):
            self.assertIn(option, run.out)

    def test_dry_run_lists_the_commands_and_runs_nothing(self):
        self.add_sims([("tcp", "clean.scn", True, ["--runs", "0"]),
                       ("pty", "clean.scn", False, ["--runs", "0"])])
        (self.dir / "pkg").mkdir()
        shutil.copy(PACKAGE, self.dir / "pkg" / "v21.dax")
        # The package's signature is checked before anything is listed.
        key = self.dir / "release.pub"
        subprocess.run(["minisign", "-G", "-W", "-p", key, "-s", self.dir / "release.sec"],
                       check=True, capture_output=True)
        subprocess.run(["minisign", "-S", "-m", self.dir / "pkg" / "v21.dax",
                        "-s", self.dir / "release.sec"], check=True, capture_output=True)
        inv = self.write_inventory("site.csv", [
            csv_line("north", "telnet", self.sims["tcp"].line, "pkg/v21.dax", "v"),
            csv_line("south", "serial", self.sims["pty"].line, "pkg/v21.dax", ""),
        ])
        run = self.fleet("--dry-run", "--trusted-key", "release.pub", inv)
        self.assertEqual(run.status, 0, run)
        lines = run.out.splitlines()
        out = self.dir / "site.out"
        self.assertEqual(lines[0], f"kestro-fleet: 2 gateways, 2 to run; results would go to {out}")
        pkg = str(self.dir / "pkg" / "v21.dax")
        expected = {
            "north": ["--telnet", "--address", self.sims["tcp"].line, "--mode", "v"],
            "south": ["--serial", "--address", self.sims["pty"].line, "--mode", "u"],
        }
        for line in lines[1:]:
            name, _, rest = line.partition(": in ")
            folder, _, command = rest.partition(": ")
            self.assertEqual(shlex.split(folder), [str(out / name)])
            self.assertEqual(shlex.split(command),
                             [os.path.realpath(KESTRO_UP), *expected.pop(name), "--log", "--json", "report.json",
                              "--events", "events.jsonl", "--trusted-key", str(key), pkg])
        self.assertEqual(expected, {})
        self.assertFalse(out.exists())
        self.assertEqual(self.sims["tcp"].trace() + self.sims["pty"].trace(), "")

    def test_fields_reach_kestro_up_without_a_shell(self):
        # A package file name and a device path full of shell syntax: the
        # package arrives as it is (the update is done), the device is not
        # found (and nothing it says is run).
        self.add_sims([("tcp", "current.scn", True, [])])
        odd = self.dir / "v21 $(touch INJECTED) `touch INJECTED2`; 'q' \"dq\".dax"
        shutil.copy(PACKAGE, odd)
        device = "/dev/nonexistent $(touch INJECTED3);touch INJECTED4"
        inv = self.write_inventory("odd.csv", [
            csv_line("odd-package", "telnet", self.sims["tcp"].line, odd.name, "u"),
            csv_line("odd-device", "serial", device, odd.name, "v"),
        ])
        run = self.fleet("--out", "out", inv)
        self.assertEqual(run.status, 1, run)
        rows = table_rows(run.out)
        self.assertEqual(rows["odd-package"], ("done", "0", "1", "0", "3", "0"))
        self.assertEqual(rows["odd-device"][1], "1")
        report = self.fleet_report(self.dir / "out" / "fleet.json")
        first, second = report["gateways"]
        self.assertEqual(first["report"]["package"]["path"], str(odd))
        self.assertEqual(second["report"]["link"]["address"], device)
        self.assertEqual(sorted(p.name for p in self.dir.rglob("INJECTED*")), [])


# Sixteen gateways: eight on TCP, eight on pseudo-terminals; one busy console,
# one TCP line that drops in the middle of the first node's image and then
# serves a healthy second run.
SIXTEEN = [
    # name, scenario, tcp, simulator options
    ("gw01", "clean.scn", True, []),
    ("gw02", "current.scn", False, []),
    ("gw03", "clean.scn", False, []),
    ("gw04", "current.scn", True, []),
    ("gw05", "clean.scn", True, []),
    ("gw06", "clean.scn", False, []),
    ("gw07", "clean.scn", True, ["--runs", "2", "--drop-after", "1000", "--fault-in", "GWCa"]),
    ("gw08", "current.scn", False, []),
    ("gw09", "clean.scn", True, []),
    ("gw10", "current.scn", True, []),
    ("gw11", "clean.scn", False, []),
    ("gw12", "current.scn", False, []),
    ("gw13", "clean.scn", True, []),
    ("gw14", "current.scn", True, []),
    ("gw15", "busy.scn", False, ["--runs", "2"]),
    ("gw16", "clean.scn", False, []),
]


class FleetSixteen(FleetCase):
    def test_sixteen_gateways_retry_and_resume(self):
        sims = self.add_sims(SIXTEEN)
        (self.dir / "site").mkdir()
        shutil.copy(PACKAGE, self.dir / "site" / "v21.dax")
        inv = self.write_inventory("site/site-a.csv", [
            "# site A: sixteen gateways\n",
            *[csv_line(name, sims[name].link, sims[name].line, "v21.dax", "u", f"rack {i}")
              for i, (name, *_) in enumerate(SIXTEEN, 1)],
        ], header="name,link,address,package,mode,location")
        out = self.dir / "out"

        run = self.fleet("--retries", "1", "--retry-delay", "0", "--out", "out", inv)
        self.assertEqual(run.status, 1, run)
        self.assertIn("kestro-fleet: 16 gateways, 16 to run, 16 at a time", run.err)
        self.assertIn("kestro-fleet: gw07: link unusable (exit status 7), attempt 2 of 2 in 0 s",
                      run.err)
        self.assertEqual(run.err.count("link unusable (exit status 7), attempt"), 1, run.err)

        expected = {}
        for name, scenario, *_ in SIXTEEN:
            expected[name] = {"clean.scn": ("done", "0", "1", "3", "0", "0"),
                              "current.scn": ("done", "0", "1", "0", "3", "0"),
                              "busy.scn": ("failed", "2", "1", "0", "0", "0")}[scenario]
        expected["gw07"] = ("done", "0", "2", "3", "0", "0")
        self.assertEqual(table_rows(run.out), expected)
        self.assertIn("gw15: exit status 2: console_busy: initial communication broken, giving up.", run.out)
        self.assertTrue(fleet_summary(run.out).startswith(
            "--- Fleet: failed (exit status 1): 16 gateways, 15 succeeded, 1 failed, 0 stopped, "
            "0 not started, 0 done earlier; nodes 27 updated, 18 current, 0 outdated, 0 failed, "
            "0 held back, 0 skipped, 0 unknown, 0 in an unknown state; "), run.out)

        report = self.fleet_report(out / "fleet.json")
        self.assertEqual((report["outcome"], report["exit_status"], report["signal"]),
                         ("failed", 1, None))
        self.assertEqual((report["jobs"], report["retries"], report["resume"]), (16, 1, False))
        self.assertEqual(report["totals"], {
            "gateways": 16, "succeeded": 15, "failed": 1, "stopped": 0, "not_started": 0,
            "resumed": 0,
            "nodes": {"updated": 27, "current": 18, "failed": 0, "unknown": 0, "skipped": 0,
                      "outdated": 0, "held_back": 0, "state_unknown": 0}})
        by_name = {g["name"]: g for g in report["gateways"]}
        self.assertEqual(list(by_name), [s[0] for s in SIXTEEN])
        for name, g in by_name.items():
            with self.subTest(gateway=name):
                self.assertEqual(g["state"], "ran")
                self.assertEqual(g["report"]["link"]["address"], sims[name].line)
                self.assertEqual(g["exit_status"], g["report"]["exit_status"])
                self.assertEqual(g["package"]["sha256"], g["report"]["package"]["sha256"])
                # Each gateway's folder holds its own log, naming its own line only.
                folder = out / name
                logs = list(folder.glob("log_*.txt"))
                self.assertEqual(len(logs), 1)
                log = logs[0].read_text(errors="replace")
                self.assertIn(f"'{sims[name].line}'", log)
                others = [s.line for n, s in sims.items() if n != name and f"'{s.line}'" in log]
                self.assertEqual(others, [])
                self.assertIn("--- Summary: ", (folder / "stderr.txt").read_text())

        # Only the lost line was tried again, on its simulator's second run.
        dropped = by_name["gw07"]
        self.assertEqual(dropped["attempts"], 2)
        self.assertEqual(len(dropped["earlier_attempts"]), 1)
        first = dropped["earlier_attempts"][0]
        self.assertEqual(first["dir"], "gw07/attempt-1")
        self.assertEqual((first["report"]["exit_status"], first["report"]["outcome"]),
                         (7, "link unusable"))
        self.assertEqual(len(list((out / "gw07" / "attempt-1").glob("log_*.txt"))), 1)
        self.assertIn("link lost", (out / "gw07" / "attempt-1" / "stderr.txt").read_text())
        self.assertEqual(len(sessions(sims["gw07"].trace())), 2)
        self.assertIn("drop after 1000 bytes", sessions(sims["gw07"].trace())[0])
        busy = by_name["gw15"]
        self.assertEqual((busy["attempts"], busy["earlier_attempts"]), (1, []))
        self.assertEqual(len(sessions(sims["gw15"].trace())), 1)
        for name, _, tcp, extra in SIXTEEN:
            if name not in ("gw07", "gw15"):
                self.assertFalse((out / name / "attempt-1").exists(), name)

        # A dry run with --resume shows what is left: the busy gateway.
        dry = self.fleet("--dry-run", "--resume", "--out", "out", inv)
        self.assertEqual(dry.status, 0, dry)
        self.assertIn("16 gateways, 1 to run", dry.out)
        skipped = [l.split(":")[0] for l in dry.out.splitlines() if ": skip (done at " in l]
        self.assertEqual(skipped, [s[0] for s in SIXTEEN if s[0] != "gw15"])

        # Another package (other bytes) or another mode:
        # no earlier report counts.
        for change, package, mode in (("package", "v21-other.dax", "u"),
                                      ("mode", "v21.dax", "v")):
            with self.subTest(change=change):
                (self.dir / "site" / "v21-other.dax").write_bytes(PACKAGE.read_bytes() + b"#\n")
                changed = self.write_inventory(f"site/changed-{change}.csv", [
                    csv_line(name, sims[name].link, sims[name].line, package, mode)
                    for name, *_ in SIXTEEN])
                dry = self.fleet("--dry-run", "--resume", "--out", "out", changed)
                self.assertIn("16 gateways, 16 to run", dry.out)

        traces = {name: s.trace() for name, s in sims.items()}
        again = self.fleet("--resume", "--retries", "1", "--retry-delay", "0", "--out", "out", inv)
        self.assertEqual(again.status, 1, again)
        rows = table_rows(again.out)
        self.assertEqual(rows.pop("gw15"), ("failed", "2", "1", "0", "0", "0"))
        for name, row in rows.items():
            self.assertEqual(row[:2], ("done earlier", "0"), name)
            self.assertEqual(row[2], "-", name)
        self.assertIn("15 done earlier; nodes 0 updated, 0 current", fleet_summary(again.out))
        report = self.fleet_report(out / "fleet.json")
        self.assertTrue(report["resume"])
        self.assertEqual(report["totals"]["resumed"], 15)
        self.assertEqual([g["name"] for g in report["gateways"] if g["state"] == "ran"], ["gw15"])
        for name, s in sims.items():
            if name != "gw15":
                self.assertEqual(s.trace(), traces[name], name)
        self.assertEqual(len(sessions(sims["gw15"].trace())), 2)
        # The busy gateway's first report was kept aside.
        self.assertEqual(
            (out / "gw15" / "attempt-1" / "report.json").read_text().count('"exit_status": 2'), 1)
        self.assertEqual(len(list((out / "gw15").glob("log_*.txt"))), 1)


# Each simulator damages some controller blocks (so that its events show
# frames arriving) and answers each block 200 ms late, so that the transfer
# is still going when the fleet is stopped.
SLOW = ["--noise", "25", "--seed", "1", "--fault-in", "ctrl", "--turnaround", "200"]


def mixed(names, scenario, extra=(), verbose=False):
    """Simulator specs for `names`, every other one on a pseudo-terminal."""
    return [(name, scenario, i % 2 == 0, list(extra), verbose) for i, name in enumerate(names)]


class FleetInterrupt(FleetCase):
    def test_ctrl_c_mid_transfer(self):
        # Twelve at a time: the first twelve gateways are in the middle of
        # their controller transfers when Ctrl-C comes, the last four have
        # not started.
        slow = [f"gw{i:02}" for i in range(1, 13)]
        waiting = [f"gw{i:02}" for i in range(13, 17)]
        sims = self.add_sims(mixed(slow, "clean.scn", SLOW, verbose=True)
                             + mixed(waiting, "clean.scn"))
        inv = self.write_inventory("site.csv", [
            csv_line(name, s.link, s.line, PACKAGE, "u") for name, s in sims.items()])
        fleet = self.start_fleet("--jobs", "12", "--out", "out", inv)
        try:
            for name in slow:
                sims[name].wait_event("xmodem ctrl NAK frame")
        except AssertionError as e:
            fleet.send_signal(signal.SIGTERM)
            out, err = fleet.communicate(timeout=LIMIT_S)
            logs = {p.parent.name: p.read_text() for p in (self.dir / "out").glob("*/stderr.txt")}
            raise AssertionError(f"{e}\n--- kestro-fleet\n{out}{err}\n{logs}") from None
        # Ctrl-C: SIGINT to the foreground process group, the fleet's.
        # Its runs have process groups of their own, so it is the fleet
        # that passes one SIGTERM to each.
        os.killpg(fleet.pid, signal.SIGINT)
        out, err = fleet.communicate(timeout=LIMIT_S)
        self.assertEqual(fleet.returncode, 130, err)
        self.assertEqual(self.left_behind(), [])
        self.assertIn("kestro-fleet: SIGINT: stopping; every running kestro_up gets one SIGTERM", err)
        self.assertTrue(fleet_summary(out).startswith(
            "--- Fleet: stopped (exit status 130): 16 gateways, 0 succeeded, 0 failed, "
            "12 stopped, 4 not started"), out)

        report = self.fleet_report(self.dir / "out" / "fleet.json")
        self.assertEqual((report["outcome"], report["exit_status"], report["signal"]),
                         ("stopped", 130, "SIGINT"))
        by_name = {g["name"]: g for g in report["gateways"]}
        for name in slow:
            with self.subTest(gateway=name):
                g = by_name[name]
                self.assertEqual((g["state"], g["exit_status"], g["attempts"]), ("ran", 143, 1))
                self.assertEqual(g["report"]["outcome"], "stopped")
                self.assertEqual(g["report"]["error"], "interrupted by SIGTERM, stopping.")
                # One SIGTERM, and all the time it needed: the transfer was
                # cancelled, then the controller reset.
                stderr = (self.dir / "out" / name / "stderr.txt").read_text()
                self.assertEqual(stderr.count("interrupted by"), 1, stderr)
                self.assertIn("--- Exit via reset", stderr)
                trace = sims[name].trace()
                self.assertEqual(len(sessions(trace)), 1)
                cancel = trace.find("xmodem ctrl cancelled by the sender (CAN CAN)")
                self.assertGreater(cancel, 0, trace)
                self.assertIn("\ncmd r\n", trace[cancel:])
        for name in waiting:
            g = by_name[name]
            self.assertEqual((g["state"], g["outcome"], g["report"], g["note"]),
                             ("not_started", "not started", None, "the fleet was stopped"))
            self.assertEqual(sims[name].trace(), "")
            self.assertFalse((self.dir / "out" / name).exists())
            self.assertIn(f"\n{name}: not started: the fleet was stopped\n", out)


class FleetLimits(FleetCase):
    def test_jobs_above_the_machine_limit_run_at_that_limit(self):
        # With 80 open files a fleet allows (80 - 64) / 4 = 4 runs at once:
        # --jobs 6 for 5 gateways is cut to 4, 4 running together and never
        # more.
        sims = self.add_sims([(f"gw{i}", "current.scn", True, []) for i in range(1, 6)])
        inv = self.write_inventory("site.csv", [
            csv_line(name, s.link, s.line, PACKAGE, "v") for name, s in sims.items()])
        run = self.fleet("--jobs", "6", "--out", "out", inv,
                         wrapper=("/usr/bin/prlimit", "--nofile=80:"))
        self.assertEqual(run.status, 0, run)
        self.assertIn("kestro-fleet: --jobs 6 is more than this machine allows; using 4", run.err)
        self.assertIn("kestro-fleet: 5 gateways, 5 to run, 4 at a time (limit here 4: open files 80",
                      run.err)
        report = self.fleet_report(self.dir / "out" / "fleet.json")
        self.assertEqual(report["jobs"], 4)
        spans = list(spans_ms(report["gateways"]).values())
        self.assertEqual(len(spans), 5)
        self.assertEqual(most_at_once(spans), 4, spans)  # the runs take seconds: 4 overlap
        self.assertEqual([g["exit_status"] for g in report["gateways"]], [0] * 5)


class FleetStopWhileWaitingToRetry(FleetCase):
    def test_stop_cancels_the_retry_and_keeps_finished_runs(self):
        # One gateway loses its link and waits ten minutes for its retry; the
        # other has ended well. Ctrl-C then ends the fleet at once: the retry
        # is cancelled and counts as stopped (exit status 143, as a run ended
        # by the fleet's SIGTERM), the finished run keeps its own exit status 0.
        sims = self.add_sims([
            ("lost", "clean.scn", True, ["--runs", "2", "--drop-after", "1000",
                                         "--fault-in", "GWCa"]),
            ("fine", "current.scn", True, []),
        ])
        inv = self.write_inventory("site.csv", [
            csv_line(name, s.link, s.line, PACKAGE, "u") for name, s in sims.items()])
        fleet = self.start_fleet("--retries", "1", "--retry-delay", "600", "--out", "out", inv)
        # The retry is announced on standard error, the finished run on the
        # live view (standard output).
        out_fd, err_fd = fleet.stdout.fileno(), fleet.stderr.fileno()
        wanted = {err_fd:
                  "kestro-fleet: lost: link unusable (exit status 7), attempt 2 of 2 in 600 s\n",
                  out_fd: "\nfine: done (exit status 0)"}
        seen = {fd: b"\n" for fd in wanted}
        deadline = time.monotonic() + LIMIT_S
        while not all(w.encode() in seen[fd] for fd, w in wanted.items()):
            ready, _, _ = select.select(list(wanted), [], [], deadline - time.monotonic())
            chunks = {fd: os.read(fd, 4096) for fd in ready}
            if not ready or not all(chunks.values()):
                fleet.kill()
                fleet.communicate()
                self.fail(f"the fleet never got there: {seen}")
            for fd, chunk in chunks.items():
                seen[fd] += chunk
        os.killpg(fleet.pid, signal.SIGINT)
        out, rest = fleet.communicate(timeout=LIMIT_S)
        out = seen[out_fd].decode() + out
        err = seen[err_fd].decode() + rest
        self.assertEqual(fleet.returncode, 130, err)
        self.assertEqual(self.left_behind(), [])
        self.assertTrue(fleet_summary(out).startswith(
            "--- Fleet: stopped (exit status 130): 2 gateways, 1 succeeded, 0 failed, "
            "1 stopped, 0 not started"), out)
        # The cancelled retry's result line, from the report of the attempt
        # that lost the link.
        self.assertIn("\nlost: link unusable (exit status 143), nodes ", out)
        report = self.fleet_report(self.dir / "out" / "fleet.json")
        by_name = {g["name"]: g for g in report["gateways"]}
        lost, fine = by_name["lost"], by_name["fine"]
        self.assertEqual((lost["state"], lost["exit_status"], lost["attempts"]), ("ran", 143, 1))
        self.assertEqual(lost["earlier_attempts"], [])
        self.assertEqual((lost["report"]["exit_status"], lost["report"]["outcome"]),
                         (7, "link unusable"))
        self.assertEqual(len(sessions(sims["lost"].trace())), 1)
        self.assertEqual((fine["state"], fine["exit_status"], fine["outcome"]), ("ran", 0, "done"))


class FleetCanary(FleetCase):
    def test_canaries_go_first_and_a_failed_one_holds_the_rest_back(self):
        # Seventeen gateways: a busy one, then sixteen healthy ones (gw01 to
        # gw16) that serve two runs each.
        names = [f"gw{i:02}" for i in range(1, 17)]
        sims = self.add_sims([("busy", "busy.scn", True, [])]
                             + mixed(names, "current.scn", ["--runs", "2"]))

        # Two canaries of sixteen: the busy gateway and gw01. The busy one
        # fails; once both have ended, none of the fourteen others starts.
        first = ["busy"] + names[:15]
        inv = self.write_inventory("site.csv", [
            csv_line(name, sims[name].link, sims[name].line, PACKAGE, "u") for name in first])
        run = self.fleet("--canary", "2", "--out", "out", inv)
        self.assertEqual(run.status, 1, run)
        rows = table_rows(run.out)
        self.assertEqual(rows["busy"][:2], ("failed", "2"))
        self.assertEqual(rows["gw01"][:2], ("done", "0"))
        self.assertEqual(len(sessions(sims["gw01"].trace())), 1)
        why = "canary busy ended with exit status 2"
        report = self.fleet_report(self.dir / "out" / "fleet.json")
        by_name = {g["name"]: g for g in report["gateways"]}
        for name in first[2:]:
            with self.subTest(gateway=name):
                self.assertEqual(rows[name][:2], ("not started", "-"))
                self.assertIn(f"\n{name}: not started: {why}\n", run.out)
                self.assertEqual((by_name[name]["state"], by_name[name]["note"]),
                                 ("not_started", why))
                self.assertEqual(sims[name].trace(), "")
        self.assertEqual(report["totals"]["not_started"], 14)
        self.assertTrue(fleet_summary(run.out).startswith(
            "--- Fleet: failed (exit status 1): 16 gateways, 1 succeeded, 1 failed, 0 stopped, "
            "14 not started"), run.out)

        # Canaries that end well let the others go, once both have ended.
        good = self.write_inventory("good.csv", [
            csv_line(name, sims[name].link, sims[name].line, PACKAGE, "v") for name in names])
        run = self.fleet("--canary", "2", "--out", "good", good)
        self.assertEqual(run.status, 0, run)
        report = self.fleet_report(self.dir / "good" / "fleet.json")
        spans = spans_ms(report["gateways"])
        self.assertEqual(sorted(spans), names)
        canaries_end = max(spans[name][1] for name in names[:2])
        for name in names[2:]:
            self.assertGreaterEqual(spans[name][0], canaries_end - 2, spans)
        # The two canaries ran together, as did the others after them.
        self.assertEqual(most_at_once([spans[name] for name in names[:2]]), 2, spans)
        self.assertGreater(most_at_once([spans[name] for name in names[2:]]), 1, spans)


class FleetFailureBudget(FleetCase):
    def test_once_the_budget_is_spent_no_more_start(self):
        # Sixteen gateways, one at a time; gw01, gw02 and gw04 are busy and
        # fail at once (gw03 runs seconds, and ends well). Each simulator
        # serves both fleet runs.
        names = [f"gw{i:02}" for i in range(1, 17)]
        busy = {"gw01", "gw02", "gw04"}
        sims = self.add_sims([(name, "busy.scn" if name in busy else "current.scn", i % 2 == 0,
                               ["--runs", "2"]) for i, name in enumerate(names)])
        inv = self.write_inventory("site.csv", [
            csv_line(name, s.link, s.line, PACKAGE, "v") for name, s in sims.items()])
        cases = [
            # 10 % of 16 gateways, rounded up: two failures spend it.
            ("10%", "pct", 2, 2),
            # A count: the third failure spends it; a success does not count.
            ("3", "count", 4, 3),
        ]
        ran_before = dict.fromkeys(names, 0)
        for budget, out, ran, failed in cases:
            with self.subTest(budget=budget):
                run = self.fleet("--jobs", "1", "--max-failures", budget, "--out", out, inv)
                self.assertEqual(run.status, 1, run)
                report = self.fleet_report(self.dir / out / "fleet.json")
                note = f"failure budget spent: {failed} failed"
                self.assertEqual(
                    [(g["name"], g["state"], g.get("note")) for g in report["gateways"]],
                    [(name, "ran", None) for name in names[:ran]]
                    + [(name, "not_started", note) for name in names[ran:]])
                self.assertTrue(fleet_summary(run.out).startswith(
                    f"--- Fleet: failed (exit status 1): 16 gateways, {ran - failed} succeeded, "
                    f"{failed} failed, 0 stopped, {16 - ran} not started"), run.out)
                for i, name in enumerate(names):
                    if i >= ran:
                        self.assertIn(f"\n{name}: not started: {note}\n", run.out)
                    else:
                        ran_before[name] += 1
                    self.assertEqual(len(sessions(sims[name].trace())), ran_before[name], name)


class FleetPerHost(FleetCase):
    def test_each_device_server_limited_and_serial_lines_not_held(self):
        # Three device servers (kestro_sim listens on 127.0.0.1, .2 and .3:
        # all of 127/8 is loopback), four gateways each, two runs at once
        # per server; and four serial gateways, each its own device.
        hosts = ["127.0.0.1", "127.0.0.2", "127.0.0.3"]
        specs = [(f"h{h}gw{i}", "clean.scn", True, ["--listen", host])
                 for h, host in enumerate(hosts, 1) for i in range(1, 5)]
        specs += [(f"serial{i}", "current.scn", False, []) for i in range(1, 5)]
        sims = self.add_sims(specs)
        for h, host in enumerate(hosts, 1):
            self.assertTrue(sims[f"h{h}gw1"].line.startswith(host + ":"), sims[f"h{h}gw1"].line)
        inv = self.write_inventory("site.csv", [
            csv_line(name, s.link, s.line, PACKAGE, "v") for name, s in sims.items()])
        run = self.fleet("--per-host", "2", "--out", "out", inv)
        self.assertEqual(run.status, 0, run)
        report = self.fleet_report(self.dir / "out" / "fleet.json")
        spans = spans_ms(report["gateways"])
        self.assertEqual(len(spans), 16)
        tcp = [name for name in spans if not name.startswith("serial")]
        for h in range(1, len(hosts) + 1):
            mine = [spans[name] for name in tcp if name.startswith(f"h{h}gw")]
            # Two at a time, and never more: the runs take seconds.
            self.assertEqual(most_at_once(mine), 2, spans)
        # Each server's limit is its own: all three ran two at once together.
        self.assertEqual(most_at_once([spans[name] for name in tcp]), 6, spans)
        # The serial gateways started before any device server's run had
        # ended: the servers' limit did not hold them back.
        first_end = min(spans[name][1] for name in tcp)
        for i in range(1, 5):
            self.assertLess(spans[f"serial{i}"][0], first_end, spans)
        self.assertEqual(report["totals"]["nodes"]["outdated"], 36)
        counts = table_counts(run.out)
        self.assertEqual(counts["h1gw1"], ("0", "0", "3", "0", "0"))
        self.assertEqual(counts["serial1"], ("0", "3", "0", "0", "0"))


class FleetLiveView(FleetCase):
    def test_lines_arrive_while_running_and_events_are_written(self):
        # Off a terminal: one line per phase change and one per finished
        # gateway, each as it happens. Four gateways (each block answered
        # late) are still sending their images when the twelve others have
        # ended.
        slow = [f"slow{i}" for i in range(1, 5)]
        quick = [f"quick{i:02}" for i in range(1, 13)]
        sims = self.add_sims(mixed(slow, "clean.scn", SLOW, verbose=True)
                             + mixed(quick, "current.scn"))
        inv = self.write_inventory("site.csv", [
            csv_line(name, s.link, s.line, PACKAGE, "u") for name, s in sims.items()])
        events = self.dir / "events.jsonl"
        fleet = self.start_fleet("--events", events, "--out", "out", inv)
        wanted = ([f"\n{name}: node_update".encode() for name in slow]
                  + [f"\n{name}: done (exit status 0)".encode() for name in quick])
        try:
            seen = read_until(fleet.stdout.fileno(), lambda b: all(w in b for w in wanted), b"\n")
            for name in slow:
                sims[name].wait_event("xmodem ctrl NAK frame")
        except AssertionError:
            fleet.kill()
            fleet.communicate()
            raise
        # The slow gateways' phase lines came while their runs go on.
        self.assertIsNone(fleet.poll())
        shown = seen.decode()
        for name in quick:
            # Its first line is a phase change, before its result line.
            first = shown.find(f"\n{name}: ")
            self.assertLess(first, shown.find(f"\n{name}: done (exit status 0)"), shown)
        os.killpg(fleet.pid, signal.SIGINT)
        out, err = fleet.communicate(timeout=LIMIT_S)
        out = shown + out
        self.assertEqual(fleet.returncode, 130, err)
        self.assertEqual(self.left_behind(), [])
        for name in quick:
            self.assertIn(f"\n{name}: done (exit status 0), nodes 0 updated, 3 current, 0 failed; ",
                          out)
        for name in slow:
            self.assertIn(f"\n{name}: stopped (exit status 143)", out)
        lines = [json.loads(l) for l in events.read_text().splitlines()]
        self.assertEqual(lines[0]["type"], "fleet_start")
        self.assertEqual((lines[-1]["type"], lines[-1]["exit_status"]), ("fleet_end", 130))
        self.assertEqual((lines[-1]["totals"]["stopped"], lines[-1]["totals"]["succeeded"]),
                         (4, 12))
        self.assertIn({"type": "fleet_stop", "signal": "SIGINT"},
                      [{k: l[k] for k in ("type", "signal")} for l in lines if "signal" in l])
        for name in slow + quick:
            mine = [l for l in lines if l.get("gateway") == name]
            kinds = [l["type"] for l in mine]
            self.assertEqual(kinds[0], "gateway_start")
            self.assertEqual(kinds[1], "start")  # kestro_up's own stream follows
            self.assertEqual(kinds[-2:], ["end", "gateway_end"])
        # kestro_up's stream is also kept in the gateway's folder.
        self.assertIn('"type":"end"', (self.dir / "out" / "quick01" / "events.jsonl").read_text())


# On a terminal the view is redrawn in place. What it writes:
#   an erase: "\r\x1b[J" the first time, then "\r\x1b[NA\r\x1b[J" (up N lines,
#   to the block's top, then clear to the end of the screen);
#   the result lines of the gateways that ended since;
#   one row per running gateway, indented by two spaces;
#   the totals line.
ERASE = re.compile(r"\r(?:\x1b\[(\d+)A\r)?\x1b\[J")
TOTALS = re.compile(r"--- running (\d+), succeeded (\d+), failed (\d+), not started (\d+), "
                    r"waiting to retry (\d+)$")
RESULT = re.compile(r"(\S+): (.+?) \(exit status (\d+)\)(.*); \d+\.\d s$")
ROW = re.compile(r"  (\S+) +(\S.*?)? +\d+\.\d s$")


class TerminalReader(threading.Thread):
    """Reads the master side of a pseudo-terminal to its end, so that the
    program writing to it never waits; the main thread waits for text."""

    def __init__(self, fd):
        super().__init__(daemon=True)
        self.fd, self.data, self.ended = fd, b"", False
        self.changed = threading.Condition()

    def run(self):
        while True:
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:  # EIO: the last writer closed the terminal
                chunk = b""
            with self.changed:
                self.data += chunk
                self.ended = not chunk
                self.changed.notify_all()
            if not chunk:
                return

    def wait_for(self, done, timeout=LIMIT_S):
        with self.changed:
            if not self.changed.wait_for(lambda: self.ended or done(self.data), timeout):
                raise AssertionError(f"not there within {timeout} s:\n{self.data!r}")
            if not done(self.data):
                raise AssertionError(f"the output ended first:\n{self.data!r}")


class FleetTerminalView(FleetCase):
    def test_block_redrawn_in_place_with_results_above(self):
        # Sixteen gateways with the fleet's standard output on a
        # pseudo-terminal: fourteen that end well, a busy one that fails, and
        # one that loses its link and then waits ten minutes for its retry,
        # which keeps the fleet going until the test stops it.
        names = [f"gw{i:02}" for i in range(1, 15)]
        sims = self.add_sims(
            mixed(names, "current.scn")
            + [("busy", "busy.scn", False, []),
               ("lost", "clean.scn", True, ["--drop-after", "1000", "--fault-in", "GWCa"])])
        inv = self.write_inventory("site.csv", [
            csv_line(name, s.link, s.line, PACKAGE, "u" if name == "lost" else "v")
            for name, s in sims.items()])
        master, slave = os.openpty()
        # No output processing (a newline stays a newline): the bytes read
        # are the program's own.
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~termios.OPOST
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        with open(self.dir / "stderr.txt", "w") as err:
            fleet = self.start_fleet("--retries", "1", "--retry-delay", "600", "--out", "out",
                                     inv, stdout=slave, stderr=err)
        os.close(slave)
        self.addCleanup(os.close, master)
        reader = TerminalReader(master)
        reader.start()
        try:
            reader.wait_for(lambda b: b"\n--- running 0, succeeded 14, failed 1, not started 0, "
                            b"waiting to retry 1\n" in b)
        except AssertionError:
            fleet.kill()
            fleet.wait()
            raise
        os.killpg(fleet.pid, signal.SIGINT)
        self.assertEqual(fleet.wait(timeout=LIMIT_S), 130, (self.dir / "stderr.txt").read_text())
        reader.join(timeout=LIMIT_S)
        self.assertTrue(reader.ended)
        self.assertEqual(self.left_behind(), [])

        text = reader.data.decode()
        parts = ERASE.split(text)
        self.assertEqual(parts[0], "", repr(text))  # nothing before the first block
        frames = list(zip(parts[1::2], parts[2::2]))
        results = {}  # name: exit status
        shown = set()  # every gateway that had a row
        block = None  # the lines of the block last drawn
        all_there = False
        results_above_rows = False
        for up, frame in frames[:-1]:
            # Each redraw goes up to the top of the block drawn before it.
            self.assertEqual(up, None if block is None else str(block), repr(frame))
            self.assertTrue(frame.endswith("\n"), repr(frame))
            lines = frame[:-1].split("\n")
            totals = TOTALS.match(lines[-1])
            self.assertTrue(totals, repr(frame))
            body = lines[:-1]
            # The result lines first, then one row per running gateway.
            scrolled = list(itertools.takewhile(lambda l: not l.startswith("  "), body))
            rows = body[len(scrolled):]
            for line in scrolled:
                m = RESULT.match(line)
                self.assertTrue(m, repr(frame))
                self.assertNotIn(m.group(1), results)
                results[m.group(1)] = int(m.group(3))
            running = []
            for row in rows:
                m = ROW.match(row)
                self.assertTrue(m, repr(frame))
                running.append(m.group(1))
            self.assertEqual(len(running), int(totals.group(1)), repr(frame))
            self.assertEqual(len(set(running)), len(running), repr(frame))
            self.assertFalse(set(running) & set(results), repr(frame))
            shown |= set(running)
            # A gateway gone from the block without a result waits for its retry.
            waiting = shown - set(running) - set(results)
            ok = sum(1 for s in results.values() if s == 0)
            self.assertEqual(totals.group(2, 3, 4, 5),
                             (str(ok), str(len(results) - ok), "0", str(len(waiting))),
                             repr(frame))
            block = len(running) + 1
            all_there |= set(running) | set(results) == set(sims)
            results_above_rows |= bool(scrolled and rows)
        # Once, every gateway had either a row or its result line (the busy
        # one may end before it ever has a row).
        self.assertTrue(all_there)
        self.assertTrue(results_above_rows)
        self.assertGreaterEqual(shown, set(names) | {"lost"})

        # Last, the block taken away, then the closing table.
        up, frame = frames[-1]
        self.assertEqual(up, str(block))
        self.assertTrue(frame.startswith("GATEWAY "), repr(frame))
        self.assertEqual(results, {**dict.fromkeys(names, 0), "busy": 2, "lost": 143})
        # The cancelled retry: a result line from the report of the attempt
        # that lost the link.
        self.assertIn("\x1b[Jlost: link unusable (exit status 143), nodes 0 updated, 0 current, "
                      "0 failed: link lost", text)
        self.assertEqual(list(table_rows(frame)), list(sims))
        self.assertTrue(fleet_summary(frame).startswith(
            "--- Fleet: stopped (exit status 130): 16 gateways, 14 succeeded, 1 failed, "
            "1 stopped, 0 not started"), frame)


class FleetReportNotWritten(FleetCase):
    def test_table_and_statuses_kept_when_the_report_cannot_be_written(self):
        sims = self.add_sims([("gw1", "current.scn", True, [])])
        inv = self.write_inventory("site.csv", [
            csv_line("gw1", "telnet", sims["gw1"].line, PACKAGE, "v")])
        # A folder where fleet.json goes: the report cannot be put in place.
        (self.dir / "out" / "fleet.json" / "x").mkdir(parents=True)
        run = self.fleet("--out", "out", inv)
        self.assertEqual(run.status, 1, run)
        self.assertEqual(table_rows(run.out)["gw1"][:2], ("done", "0"))
        self.assertIn("kestro-fleet: the fleet report " + str(self.dir / "out" / "fleet.json")
                      + " was not written: ", run.err)
        self.assertIn("; 1 of 1 gateway left a run report in its folder\n", run.err)
        self.assertEqual(sorted(p.name for p in (self.dir / "out").iterdir()),
                         [".lock", "fleet.json", "gw1"])
        self.assertEqual(json.loads((self.dir / "out" / "gw1" / "report.json").read_text())
                         ["exit_status"], 0)


# A kestro_up that leaves behind what its gateway's folder name says, made
# from what the real kestro_up left in the example fleet's results
# (tests/data/fleet-example): "good" leaves depot-north's events and report.
HOSTILE_UP = """#!/usr/bin/env python3
import json, os, shutil, sys
example = {example!r}
name = os.path.basename(os.getcwd())
fleet = json.load(open(os.path.join(example, "fleet.json")))
report = next(g["report"] for g in fleet["gateways"] if g["name"] == "depot-north")
events = open(os.path.join(example, "depot-north", "events.jsonl")).read()
if name == "good":
    open("events.jsonl", "a").write(events)
    open("report.json", "w").write(json.dumps(report))
elif name == "wrongtype":
    report["mode"] = ["u"]
    open("report.json", "w").write(json.dumps(report))
elif name == "deep":
    open("report.json", "w").write("[" * 100000 + "]" * 100000)
elif name == "noreport":
    event = json.loads(next(l for l in events.splitlines() if '"type":"progress"' in l))
    event["bytes"] = 2 ** 63 - 1
    with open("events.jsonl", "a") as f:
        f.write("x" * (1 << 20) + "\\n" + json.dumps(event) + "\\n")
elif name == "nostderr":
    os.unlink("stderr.txt")
sys.exit(0)
"""


class FleetHostileRuns(FleetCase):
    def hostile_up(self):
        path = self.dir / "kestro_up"
        path.write_text(HOSTILE_UP.format(example=str(EXAMPLE_FLEET)))
        path.chmod(0o755)
        return path

    def test_runs_without_a_readable_report_fail_and_the_report_is_written(self):
        names = ["good", "wrongtype", "deep", "noreport", "nostderr"]
        inv = self.write_inventory("site.csv", [
            csv_line(n, "telnet", f"127.0.0.1:{i}", PACKAGE, "u")
            for i, n in enumerate(names, 1)])
        run = self.fleet("--kestro-up", self.hostile_up(), "--out", "out", inv)
        self.assertEqual(run.status, 1, run)
        # Every gateway has its row, the ones without a report as failed.
        self.assertEqual(table_causes(run.out), {"good": "-", **dict.fromkeys(names[1:],
                                                                              "no_report")})
        self.assertTrue(fleet_summary(run.out).startswith(
            "--- Fleet: failed (exit status 1): 5 gateways, 1 succeeded, 4 failed, "), run.out)
        self.assertIn("wrongtype: exit status 0: no_report: no run report (report.json: mode",
                      run.out)
        # The stream's hostile lines are passed over, each said once.
        self.assertIn("kestro-fleet: noreport: events.jsonl line 1: longer than 64 KiB, "
                      "passed over\n", run.err)
        self.assertRegex(run.err, r"kestro-fleet: noreport: events.jsonl line 2: bytes")
        self.assertNotIn("kestro-fleet: good:", run.err)

        report = self.fleet_report(self.dir / "out" / "fleet.json")
        gateways = {g["name"]: g for g in report["gateways"]}
        self.assertEqual((gateways["good"]["outcome"], gateways["good"]["cause"]), ("done", None))
        for name in names[1:]:
            g = gateways[name]
            self.assertEqual((g["exit_status"], g["outcome"], g["cause"], g["report"]),
                             (0, "no report", "no_report", None), name)
        message = {n: gateways[n]["message"] for n in names[1:]}
        self.assertTrue(message["wrongtype"].startswith("no run report (report.json: mode"),
                        message)
        self.assertTrue(message["deep"].startswith("no run report (report.json: "), message)
        self.assertEqual(message["noreport"], "no run report (report.json does not exist); "
                                              "see noreport/stderr.txt")
        # Its stderr.txt is gone: nothing points there.
        self.assertEqual(message["nostderr"], "no run report (report.json does not exist)")
        self.assertEqual({k: report["totals"][k] for k in ("succeeded", "failed")},
                         {"succeeded": 1, "failed": 4})
        page = (self.dir / "out" / "fleet.html").read_text()
        self.assertIn("see noreport/stderr.txt", page)

    def test_a_report_not_written_claims_no_reports_that_are_not_there(self):
        inv = self.write_inventory("site.csv", [
            csv_line(n, "telnet", f"127.0.0.1:{i}", PACKAGE, "v")
            for i, n in enumerate(["deep", "nostderr"], 1)])
        (self.dir / "out" / "fleet.json" / "x").mkdir(parents=True)
        run = self.fleet("--kestro-up", self.hostile_up(), "--out", "out", inv)
        self.assertEqual(run.status, 1, run)
        self.assertIn("kestro-fleet: the fleet report " + str(self.dir / "out" / "fleet.json")
                      + " was not written: ", run.err)
        self.assertIn("; no gateway left a run report in its folder\n", run.err)
        self.assertNotIn("each gateway's own report", run.err)


class FleetMessages(FleetCase):
    def test_a_results_folder_that_cannot_be_written(self):
        inv = self.write_inventory("site.csv", [
            csv_line("gw1", "telnet", "127.0.0.1:1", PACKAGE, "v")])
        out = self.dir / "out"
        out.mkdir()
        wrapper = ()
        if os.geteuid() == 0:
            # Root writes into any folder of a writable file system: this
            # one is mounted read-only, in a mount namespace of its own.
            wrapper = ("unshare", "-m", "sh", "-c",
                       'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"',
                       str(out))
        else:
            out.chmod(0o555)
            self.addCleanup(out.chmod, 0o755)
        run = self.fleet("--out", out, inv, wrapper=wrapper)
        if os.geteuid() == 0 and "mount:" in run.err:
            self.skipTest(f"no read-only mount here: {run.err}")
        self.assertEqual(run.status, 2, run)
        self.assertRegex(run.err, "^kestro-fleet: the results folder " + re.escape(str(out)) +
                         " is not writable: (Read-only file system|Permission denied)\n$")
        self.assertEqual(list(out.iterdir()), [])

    def test_one_gateway_is_one_gateway(self):
        inv = self.write_inventory("site.csv", [
            csv_line("gw1", "telnet", "127.0.0.1:1", PACKAGE, "v")])
        run = self.fleet("--dry-run", "--out", "out", inv)
        self.assertEqual(run.status, 0, run)
        self.assertTrue(run.out.startswith("kestro-fleet: 1 gateway, 1 to run;"), run.out)


class FleetWallClockStep(FleetCase):
    def test_durations_count_the_time_that_passed(self):
        # The wall clock set back, and in another fleet forward, by an hour
        # while a gateway's run goes on (libfaketime reads the time of day
        # from a file the test rewrites; the monotonic clock stays). The
        # gateway's console never falls quiet; once it has begun, the step
        # comes, and then the simulator goes, which ends the run.
        for offset in ("-1h", "+1h"):
            with self.subTest(step=offset):
                name = f"gw{offset}"
                sim = self.add_sims([(name, "clean.scn", False,
                                      ["--endless-console", "--baud", "9600"], True)])[name]
                inv = self.write_inventory("site.csv", [
                    csv_line("gw", sim.link, sim.line, PACKAGE, "u")])
                rc = self.dir / "faketime.rc"
                rc.write_text("+0\n")
                out = f"out{offset}"
                policy = self.dir / "policy.toml"
                policy.write_text("")
                env = self.env(LD_PRELOAD=FAKETIME, FAKETIME_TIMESTAMP_FILE=str(rc),
                               FAKETIME_NO_CACHE="1", FAKETIME_DONT_FAKE_MONOTONIC="1",
                               KESTRO_CONFIG=str(policy))
                for variable in ("FAKETIME", "KESTRO_TRUSTED_KEYS", "KESTRO_ACCESS_CODE_1",
                                 "KESTRO_ACCESS_CODE_2"):
                    env.pop(variable, None)
                wall_before = int(time.time())
                began = time.monotonic()
                fleet = self.start_fleet("--out", out, inv, env=env)
                try:
                    sim.wait_event("endless console starts")
                except AssertionError:
                    fleet.kill()
                    fleet.communicate()
                    raise
                (self.dir / "faketime.new").write_text(offset + "\n")
                (self.dir / "faketime.new").rename(rc)
                sim.stop()
                _, err = fleet.communicate(timeout=LIMIT_S)
                took = time.monotonic() - began
                wall_after = int(time.time())
                self.assertEqual(fleet.returncode, 1, err)
                report = self.fleet_report(self.dir / out / "fleet.json")
                g = report["gateways"][0]
                self.assertEqual((g["state"], g["attempts"]), ("ran", 1))
                # The fleet's span of the run holds kestro_up's own (both
                # counted in whole milliseconds), and the fleet's holds both.
                self.assertGreaterEqual(g["seconds"], g["report"]["elapsed_seconds"] - 0.002, g)
                self.assertGreater(g["seconds"], 0, g)
                self.assertLessEqual(g["start_offset_seconds"] + g["seconds"],
                                     report["elapsed_seconds"] + 0.002, report)
                self.assertLessEqual(report["elapsed_seconds"], took + 0.002, report)
                # "started" names the moment of the start on the wall clock.
                started = calendar.timegm(time.strptime(report["started"], "%Y-%m-%dT%H:%M:%SZ"))
                self.assertTrue(wall_before <= started <= wall_after, report["started"])


if __name__ == "__main__":
    unittest.main()
