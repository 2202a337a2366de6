"""Helpers for the fleet tests: virtual gateways (kestro_sim), kestro-fleet
runs, the two JSON Schemas, and a look for processes a run left behind.

The programs under test come from the environment CTest sets: KESTRO_UP,
KESTRO_SIM, KESTRO_PKG (the build's binaries), KESTRO_VERSION (the
project's version) and KESTRO_FAKETIME_LIBRARY (libfaketime). They run in the
tests' own environment (program_env): none of those variables, nor any other
KESTRO_* one of the caller's, reaches them."""
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import uuid
from pathlib import Path

import jsonschema

SOURCE = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "tests" / "support"))
from program_env import program_env  # noqa: E402

FLEET = os.environ.get("KESTRO_FLEET", str(SOURCE / "build" / "kestro-fleet"))
EXAMPLES = SOURCE / "examples"
PACKAGE = EXAMPLES / "v21.dax"
KESTRO_UP = os.environ.get("KESTRO_UP", str(SOURCE / "build" / "kestro_up"))
KESTRO_SIM = os.environ.get("KESTRO_SIM", str(SOURCE / "build" / "kestro_sim"))
KESTRO_PKG = os.environ.get("KESTRO_PKG", str(SOURCE / "build" / "kestro_pkg"))
# libfaketime, which sets the wall clock of the programs it is preloaded into.
FAKETIME = os.environ.get("KESTRO_FAKETIME_LIBRARY",
                          "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1")

# How long any one wait for a program may take before the test gives up: a
# guard against a hang, far above what a playbook takes on a loaded two-core
# machine (about two minutes at worst seen).
LIMIT_S = 300


def schema_validator(name):
    schema = json.loads((SOURCE / "doc" / name).read_text())
    return jsonschema.Draft202012Validator(schema)


RUN_SCHEMA = schema_validator("run-report.schema.json")
FLEET_SCHEMA = schema_validator("fleet-report.schema.json")


def schema_problems(validator, document):
    return ["/".join(str(p) for p in e.path) + ": " + e.message
            for e in validator.iter_errors(document)]


class Sim:
    """One virtual gateway: kestro_sim on TCP or on a pseudo-terminal, with a
    trace file; with verbose=True its events can be waited for on a pipe."""

    def __init__(self, workdir, name, scenario, tcp, extra=(), verbose=False):
        self.name = name
        self.tcp = tcp
        self.trace_path = Path(workdir) / f"{name}.trace"
        args = [KESTRO_SIM, *(["--port", "0"] if tcp else ["--pty"]),
                "--trace", str(self.trace_path), *extra, *(["-v"] if verbose else []),
                str(EXAMPLES / scenario)]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE if verbose else subprocess.DEVNULL,
                                     text=True, env=program_env())
        self.line = self.proc.stdout.readline().strip()
        if not self.line:
            raise RuntimeError(f"kestro_sim {name} gave no line")
        self._seen = b""

    @property
    def link(self):
        return "telnet" if self.tcp else "serial"

    def trace(self):
        return self.trace_path.read_text() if self.trace_path.exists() else ""

    def wait_event(self, text, timeout=LIMIT_S):
        """Reads the simulator's events (-v) until one holds `text`."""
        try:
            self._seen = read_until(self.proc.stderr.fileno(), lambda b: text.encode() in b,
                                    self._seen, timeout)
        except AssertionError as e:
            raise AssertionError(f"{self.name}: no '{text}': {e}") from None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for f in (self.proc.stdout, self.proc.stderr):
            if f:
                f.close()


def start_sims(workdir, specs):
    """specs: (name, scenario, tcp, extra args[, verbose]) each; started together."""
    return {s[0]: Sim(workdir, *s) for s in specs}


def sessions(trace):
    """The runs a trace shows: the text from each "run N start" on."""
    return re.split(r"(?m)^(?=run \d+ start$)", trace)[1:]


def csv_line(*fields):
    def quote(f):
        return '"' + f.replace('"', '""') + '"' if re.search(r'[",\s]', f) else f
    return ",".join(quote(str(f)) for f in fields) + "\n"


class FleetRun:
    """One finished kestro-fleet run."""

    def __init__(self, status, out, err):
        self.status, self.out, self.err = status, out, err

    def __repr__(self):
        return f"exit status {self.status}\n--- stdout\n{self.out}\n--- stderr\n{self.err}"


class FleetCase(unittest.TestCase):
    """A temporary folder per test, simulators stopped at the end, and every
    kestro-fleet run marked with a token in its environment, so that any
    process of it still there afterwards can be found."""

    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="kestro-fleet-test."))
        self.sims = {}
        self.token = uuid.uuid4().hex
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.addCleanup(self._stop_sims)

    def _stop_sims(self):
        for s in self.sims.values():
            s.stop()

    def add_sims(self, specs):
        self.sims.update(start_sims(self.dir, specs))
        return self.sims

    def env(self, **extra):
        """The tests' own environment (program_env) with this test's token."""
        return program_env(KESTRO_FLEET_TEST_TOKEN=self.token, **extra)

    def start_fleet(self, *args, cwd=None, env=None, wrapper=(), stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE):
        # In a process group of its own, as a shell with job control starts
        # a command: a Ctrl-C at the terminal goes to that whole group.
        # `wrapper`: a command that runs kestro-fleet (prlimit, say).
        return subprocess.Popen([*wrapper, str(FLEET), "--kestro-up", KESTRO_UP, *map(str, args)],
                                cwd=cwd or self.dir, env=env or self.env(), text=True,
                                stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                                process_group=0)

    def fleet(self, *args, cwd=None, env=None, wrapper=()):
        p = self.start_fleet(*args, cwd=cwd, env=env, wrapper=wrapper)
        out, err = p.communicate(timeout=LIMIT_S)
        run = FleetRun(p.returncode, out, err)
        self.assertEqual(self.left_behind(), [], run)
        return run

    def left_behind(self):
        """Processes still running with this test's token: "PID NAME" each."""
        found = []
        needle = f"KESTRO_FLEET_TEST_TOKEN={self.token}".encode()
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                environ = Path(f"/proc/{pid}/environ").read_bytes()
                if needle in environ.split(b"\0"):
                    found.append(f"{pid} {Path(f'/proc/{pid}/comm').read_text().strip()}")
            except OSError:
                pass
        return found

    def write_inventory(self, name, rows, header="name,link,address,package,mode"):
        path = self.dir / name
        path.write_text(header + "\n" + "".join(rows))
        return path

    def fleet_report(self, path):
        report = json.loads(Path(path).read_text())
        self.assertEqual(schema_problems(FLEET_SCHEMA, report), [])
        for g in report["gateways"]:
            for r in [g["report"]] + [a["report"] for a in g["earlier_attempts"]]:
                if r is not None:
                    self.assertEqual(schema_problems(RUN_SCHEMA, r), [], g["name"])
        return report


TABLE_ROW = re.compile(r"^(\S+)\s+(.+?)\s+(\d+|-)\s+(\d+|-)\s+(\d+|-)\s+(\d+|-)\s+(\d+|-)\s+"
                       r"(\d+|-)\s+(\d+|-)\s+(\d+\.\d s|-)\s+(\S+)$")


def table_matches(stdout):
    """The summary table's rows, each matched by TABLE_ROW, in order."""
    lines = stdout.splitlines()
    start = next(i for i, l in enumerate(lines) if l.startswith("GATEWAY "))
    for line in lines[start + 1:]:
        m = TABLE_ROW.match(line)
        if not m:
            return
        yield m


def table_rows(stdout):
    """The summary table: {gateway: (outcome, exit, tries, updated, current, failed)}
    (its columns OUTDATED and HELD: table_counts)."""
    return {m.group(1): m.group(2, 3, 4, 5, 6, 8) for m in table_matches(stdout)}


def table_causes(stdout):
    """The summary table's CAUSE column: {gateway: cause or "-"}."""
    return {m.group(1): m.group(11) for m in table_matches(stdout)}


def table_counts(stdout):
    """The summary table's node counts: {gateway: (updated, current, outdated, failed, held)}."""
    return {m.group(1): m.group(5, 6, 7, 8, 9) for m in table_matches(stdout)}


def read_until(fd, done, seen=b"", timeout=LIMIT_S):
    """Reads the pipe `fd` until done(bytes read so far) holds; returns
    those bytes. The pipe's end first is a failure, shown with what came."""
    deadline = time.monotonic() + timeout
    while not done(seen):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise AssertionError(f"not there within {timeout} s:\n{seen.decode(errors='replace')}")
        chunk = os.read(fd, 65536)
        if not chunk:
            raise AssertionError(f"the output ended first:\n{seen.decode(errors='replace')}")
        seen += chunk
    return seen


def spans_ms(gateways):
    """{name: (start, end)} in whole milliseconds from the fleet report's
    start offsets and durations, for the gateways that ran."""
    return {g["name"]: (round(g["start_offset_seconds"] * 1000),
                        round((g["start_offset_seconds"] + g["seconds"]) * 1000))
            for g in gateways if g["state"] == "ran"}


def most_at_once(spans):
    """The most runs of `spans` ((start, end) in ms) going at one moment. A
    run ending and the next one starting in the same millisecond do not
    overlap: the report rounds both times to the millisecond, so an end may
    show up to 2 ms late."""
    return max((sum(1 for s, e in spans if s <= t < e - 2) for t, _ in spans), default=0)
