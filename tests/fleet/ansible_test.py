"""The Ansible role kestro_update, through the example playbook
deploy/ansible/site.yml, against this machine (connection local) as a site
host next to four virtual gateways: an update, a run again, a failing
gateway, and check mode.

    python3 -m unittest ansible_test.AnsibleRole
"""
import json
import os
import re
import shutil
import socket
import subprocess
import time
import unittest

from fleet_support import (FLEET, KESTRO_PKG, KESTRO_SIM, KESTRO_UP, LIMIT_S, PACKAGE, SOURCE,
                           FleetCase, schema_problems, schema_validator, sessions)

PLAYBOOK = SOURCE / "deploy" / "ansible" / "site.yml"
ROLLOUT_SCHEMA = schema_validator("fleet-rollout.schema.json")

FOUR = [
    # name, scenario, tcp, simulator options
    ("north", "clean.scn", True, []),
    ("south", "current.scn", False, []),
    ("east", "clean.scn", False, []),
    ("west", "clean.scn", True, []),
]


class AnsibleCase(FleetCase):
    def setUp(self):
        super().setUp()
        # A release as the control machine holds it: the package, signed.
        release = self.dir / "release"
        release.mkdir()
        self.package = release / "v21.dax"
        shutil.copy(PACKAGE, self.package)
        self.key = release / "release.pub"
        subprocess.run(["minisign", "-G", "-W", "-p", self.key, "-s", release / "release.sec"],
                       check=True, capture_output=True)
        subprocess.run(["minisign", "-S", "-m", self.package, "-s", release / "release.sec",
                        "-t", "v21 for the fleet test"], check=True, capture_output=True)
        self.work = self.dir / "site"
        self.fetched = self.dir / "fetched"

    def host_vars(self, gateways, work, **host_vars):
        """A site host on this machine (connection local), as the tests run it."""
        return {
            "ansible_connection": "local",
            "ansible_python_interpreter": "/usr/bin/python3",
            "kestro_update_package": str(self.package),
            "kestro_update_trusted_keys": [str(self.key)],
            "kestro_update_gateways": gateways,
            "kestro_update_work_dir": str(work),
            "kestro_update_fetch_dir": str(self.fetched),
            "kestro_update_fleet_command": str(FLEET),
            "kestro_update_up_command": KESTRO_UP,
            "kestro_update_pkg_command": KESTRO_PKG,
            "kestro_update_retry_delay": 0,
            **host_vars,
        }

    def run_playbook(self, inventory_data, *options, limit_s=LIMIT_S):
        inventory = self.dir / "inventory.json"
        inventory.write_text(json.dumps(inventory_data))
        env = self.env(ANSIBLE_LOCAL_TEMP=str(self.dir / "ansible-local"),
                       ANSIBLE_REMOTE_TEMP=str(self.dir / "ansible-remote"),
                       ANSIBLE_CONFIG=str(self.dir / "no-ansible.cfg"),
                       ANSIBLE_NOCOLOR="1", ANSIBLE_RETRY_FILES_ENABLED="0",
                       ANSIBLE_DEPRECATION_WARNINGS="0", ANSIBLE_HOST_KEY_CHECKING="0")
        p = subprocess.run(["ansible-playbook", "-i", str(inventory), str(PLAYBOOK), *options],
                           cwd=self.dir, env=env, capture_output=True, text=True,
                           timeout=limit_s)
        self.assertEqual(self.left_behind(), [], p.stdout)
        return p

    def playbook(self, gateways, *options, **host_vars):
        host = self.host_vars(gateways, self.work, **host_vars)
        return self.run_playbook({"all": {"vars": {"kestro_update_report_command": str(FLEET)}},
                                  "sites": {"hosts": {"localhost": host}}}, *options)

    def gateways(self, specs):
        sims = self.add_sims(specs)
        return [{"name": name, "link": sims[name].link, "address": sims[name].line}
                for name, *_ in specs]


def recap(stdout, host="localhost"):
    """The PLAY RECAP counts of a host: {"ok": N, "changed": N, ...}."""
    line = next(l for l in stdout.splitlines() if l.startswith(host + " "))
    return {k: int(v) for k, v in (f.split("=") for f in line.split(":", 1)[1].split())}


def task_results(stdout, result):
    """The names of the role's tasks that reported `result` ("changed", "ok", ...)."""
    names, task = [], None
    for line in stdout.splitlines():
        if line.startswith("TASK [kestro_update : "):
            task = line[len("TASK [kestro_update : "):line.index("]")]
        elif line.startswith("TASK ["):
            task = None
        elif task and line.startswith(result + ": [localhost]") and task not in names:
            names.append(task)
    return names


class AnsibleRole(AnsibleCase):
    def test_update_with_a_failing_gateway_then_again(self):
        # Four gateways to update and a fifth whose console is busy: the
        # host fails, and every report comes back.
        four = self.gateways(FOUR)
        busy = self.gateways([("busy", "busy.scn", True, [])])
        p = self.playbook(four + busy)
        self.assertNotEqual(p.returncode, 0, p.stdout)
        self.assertEqual(recap(p.stdout)["failed"], 1, p.stdout)
        self.assertIn("Run kestro-fleet", task_results(p.stdout, "changed"))
        self.assertIn("kestro-fleet ended with exit status 1: --- Fleet: failed (exit status 1): "
                      "5 gateways, 4 succeeded, 1 failed", p.stdout)

        host = self.fetched / "localhost"
        fleet = self.fleet_report(host / "fleet.json")
        self.assertEqual((fleet["outcome"], fleet["totals"]["nodes"]["updated"],
                          fleet["totals"]["nodes"]["current"]), ("failed", 9, 3))
        self.assertEqual([(g["name"], g["exit_status"]) for g in fleet["gateways"]],
                         [("north", 0), ("south", 0), ("east", 0), ("west", 0), ("busy", 2)])
        for name in ("north", "south", "east", "west", "busy"):
            with self.subTest(gateway=name):
                report = json.loads((host / name / "report.json").read_text())
                self.assertEqual(report["package"]["signature"]["state"], "verified")
                self.assertEqual(report["package"]["path"], str(self.work / "packages" / "v21.dax"))
                self.assertEqual(len(list((host / name).glob("log_*.txt"))), 1)
                self.assertIn("--- Summary: ", (host / name / "stderr.txt").read_text())
                self.assertEqual(len(sessions(self.sims[name].trace())), 1)
        self.assertEqual(json.loads((host / "busy" / "report.json").read_text())["outcome"],
                         "failed")
        written = (self.work / "gateways.csv").read_text().splitlines()
        self.assertEqual(written[1:3], [
            "name,link,address,package,mode,baud,flow",
            f'"north","telnet","{self.sims["north"].line}","{self.work}/packages/v21.dax","u","",""'])

        # Again without the busy one: every gateway is done with this
        # package, so nothing runs; only the host's gateway list changed.
        p = self.playbook(four)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual(task_results(p.stdout, "changed"), ["Write the gateway inventory"],
                         p.stdout)
        self.assertIn("--- Fleet: done (exit status 0): 4 gateways, 0 succeeded, 0 failed, "
                      "0 stopped, 0 not started, 4 done earlier", p.stdout)
        for name, *_ in FOUR:
            self.assertEqual(len(sessions(self.sims[name].trace())), 1, name)
        fleet = self.fleet_report(host / "fleet.json")
        self.assertEqual([g["state"] for g in fleet["gateways"]], ["resumed"] * 4)


class AnsibleCheckMode(AnsibleCase):
    def test_check_mode_sends_nothing(self):
        # The simulators serve until stopped, so that a connection made by
        # the check would be seen in their traces.
        four = [(name, scenario, tcp, ["--runs", "0"]) for name, scenario, tcp, _ in FOUR]
        gateways = self.gateways(four)
        p = self.playbook(gateways, "--check")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual(task_results(p.stdout, "ok"), [
            "Validating arguments against arg spec 'main' - Updates the gateways next to a site "
            "host with kestro-fleet",
            "Gather the packages and trusted keys of this host",
            "Packages of one host have different file names",
            "Check each package (kestro_pkg check)",
            "Check each package's signature with the trusted keys (kestro_pkg info)",
            "Look for kestro-fleet on the host",
            "Open each gateway's link (opened and closed, no byte sent)",
            "Every link opens"], p.stdout)
        self.assertIn('"msg": "4 gateway links open"', p.stdout)
        # Nothing on the host, nothing fetched.
        self.assertFalse(self.work.exists())
        self.assertFalse(self.fetched.exists())
        # No byte reached a gateway: a TCP check is one session in which
        # nothing arrived; a pseudo-terminal may not even notice the open.
        for name, scenario, tcp, _ in four:
            with self.subTest(gateway=name):
                runs = sessions(self.sims[name].trace())
                if tcp:
                    self.assertEqual(len(runs), 1)
                else:
                    self.assertLessEqual(len(runs), 1)
                for run in runs:
                    self.assertRegex(run, r"\Arun \d+ start\nrun end, 0 bytes received\n\Z")

        # A device that does not exist, a port nobody listens on and a
        # signature made with another key: each named, the host failed.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            closed_port = s.getsockname()[1]
        other = self.dir / "other.pub"
        subprocess.run(["minisign", "-G", "-W", "-p", other, "-s", self.dir / "other.sec"],
                       check=True, capture_output=True)
        bad = gateways + [
            {"name": "gone", "link": "serial", "address": "/dev/kestro-no-such-device"},
            {"name": "closed", "link": "telnet", "address": f"127.0.0.1:{closed_port}"},
        ]
        p = self.playbook(bad, "--check")
        self.assertNotEqual(p.returncode, 0)
        self.assertIn('"msg": [\n'
                      '        "gone (/dev/kestro-no-such-device): No such file or directory",\n'
                      f'        "closed (127.0.0.1:{closed_port}): Connection refused"\n'
                      '    ]', p.stdout)
        p = self.playbook(gateways, "--check", kestro_update_trusted_keys=[str(other)])
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("kestro_pkg: package signature: unknown key id", p.stdout)
        self.assertNotIn("TASK [kestro_update : Open each gateway's link", p.stdout)
        # A host without kestro-fleet, and no .deb to install it from.
        p = self.playbook(gateways, "--check", kestro_update_fleet_command="kestro-fleet-missing")
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("kestro-fleet-missing was not found on localhost; set kestro_update_deb to "
                      "the kestro-up .deb to install it", p.stdout)
        self.assertFalse(self.work.exists())


class AnsibleReadme(AnsibleCase):
    """The lines of deploy/ansible/README.md's "Try it on this machine", run as
    written, with the source tree's files where the package installs them,
    a free port for 10001 and this test's folders for /tmp's."""

    def test_readme_lines_check_then_update(self):
        readme = (SOURCE / "deploy" / "ansible" / "README.md").read_text()
        block = readme.split("## Try it on this machine", 1)[1].split("```sh\n", 1)[1]
        lines = block.split("```", 1)[0].strip().splitlines()
        self.assertEqual(len(lines), 4, lines)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = str(s.getsockname()[1])
        played = self.dir / "ansible"
        shutil.copytree(SOURCE / "deploy" / "ansible", played)
        swaps = [("/usr/share/doc/kestro/examples", str(SOURCE / "examples")),
                 ("/usr/share/doc/kestro/ansible", str(played)),
                 ("10001", port),
                 ("/tmp/kestro-update", str(self.work)),
                 ("/tmp/kestro-reports", str(self.fetched))]

        def swapped(text):
            for old, new in swaps:
                text = text.replace(old, new)
            return text

        inventory = played / "inventory.localhost.yml"
        inventory.write_text(swapped(inventory.read_text()))
        tools = {os.path.dirname(p) for p in (KESTRO_UP, KESTRO_SIM, KESTRO_PKG, str(FLEET))}
        env = self.env(PATH=":".join(sorted(tools)) + ":" + os.environ["PATH"],
                       ANSIBLE_LOCAL_TEMP=str(self.dir / "ansible-local"),
                       ANSIBLE_REMOTE_TEMP=str(self.dir / "ansible-remote"),
                       ANSIBLE_CONFIG=str(self.dir / "no-ansible.cfg"),
                       ANSIBLE_NOCOLOR="1", ANSIBLE_RETRY_FILES_ENABLED="0",
                       ANSIBLE_DEPRECATION_WARNINGS="0")
        script = "set -e\n" + "\n".join(swapped(line) for line in lines) + "\n"
        p = subprocess.run(["bash", "-c", script], cwd=self.dir, env=env, capture_output=True,
                           text=True, timeout=LIMIT_S * 2)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertIn('"msg": "1 gateway links open"', p.stdout)
        self.assertEqual(recap(p.stdout)["failed"], 0, p.stdout)
        fleet = json.loads((self.fetched / "localhost" / "fleet.json").read_text())
        self.assertEqual(fleet["outcome"], "done")
        self.assertEqual(fleet["totals"]["nodes"]["updated"], 3)
        # The simulator served its two runs and ends: soon nobody listens.
        deadline = time.monotonic() + LIMIT_S
        while self.left_behind() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.left_behind(), [])
        with socket.socket() as s:
            self.assertNotEqual(s.connect_ex(("127.0.0.1", int(port))), 0)


SITES = ["alpha", "bravo", "charlie", "delta"]


class AnsibleWavesCase(AnsibleCase):
    """Four site hosts on this machine, each with its own work folder and its
    own virtual gateways, updated in waves of one, one and two sites."""

    def rollout(self, scenarios, *options, host_vars=None, **all_vars):
        """scenarios: for each site, the scenarios of its gateways (TCP)."""
        hosts = {}
        for site in SITES:
            specs = [(f"{site}-{i}", scenario, True, [])
                     for i, scenario in enumerate(scenarios[site], 1)]
            # The package's checks and signature are the role's own
            # business (AnsibleRole): an unsigned package, unchecked, here,
            # so that three waves one after the other take fewer steps.
            hosts[site] = self.host_vars(self.gateways(specs), self.dir / "work" / site,
                                         kestro_update_check_package=False,
                                         kestro_update_package=str(PACKAGE),
                                         kestro_update_trusted_keys=[],
                                         **(host_vars or {}).get(site, {}))
        p = self.run_playbook(
            {"all": {"vars": {"kestro_update_report_command": str(FLEET), **all_vars}},
             "sites": {"hosts": hosts}},
            "-e", json.dumps({"kestro_update_waves": [1, 1, 2]}), *options,
            limit_s=LIMIT_S * 2)  # three waves, one after the other
        self.rolled_out = self.fetched / "rollout"
        return p

    def waves(self, stdout):
        """The sites of each wave, as the play's first task reached them."""
        waves = []
        for batch in stdout.split("PLAY [Update the gateways at every site, in waves]")[1:]:
            task = batch.split("TASK [Reach the site host]", 1)[1].split("TASK [", 1)[0]
            waves.append(sorted(re.findall(r"^(?:ok|fatal): \[([\w-]+)\]", task, re.M)))
        return waves

    def merged(self):
        report = json.loads((self.rolled_out / "fleet.json").read_text())
        self.assertEqual(schema_problems(ROLLOUT_SCHEMA, report), [])
        return report

    def sessions_of(self, site):
        return sum(len(sessions(s.trace())) for name, s in self.sims.items()
                   if name.startswith(site + "-"))

    def last_message(self, stdout):
        return re.findall(r'"msg": "(.*)"', stdout)[-1]


class AnsibleWavesAllGood(AnsibleWavesCase):
    def test_every_site_in_waves_then_one_report(self):
        # One gateway to update; the others are current already, so that
        # three waves one after the other stay short.
        p = self.rollout({"alpha": ["clean.scn"], "bravo": ["current.scn", "current.scn"],
                          "charlie": ["current.scn"], "delta": ["current.scn"]},
                         kestro_update_rollout_max_failures=0)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual(self.waves(p.stdout), [["alpha"], ["bravo"], ["charlie", "delta"]])
        self.assertIn('"msg": "0 of 5 gateways failed at 4 of 4 sites (budget: 0)"', p.stdout)
        self.assertEqual(self.last_message(p.stdout),
                         "--- Rollout: done (exit status 0): 4 sites, 5 gateways: 5 succeeded; "
                         f"report: {self.rolled_out}/fleet.html")
        merged = self.merged()
        self.assertEqual((merged["outcome"], merged["exit_status"]), ("done", 0))
        self.assertEqual([(s["name"], s["state"], s["folder"], [g["name"] for g in s["gateways"]])
                          for s in merged["sites"]],
                         [("alpha", "read", str(self.fetched / "alpha"), ["alpha-1"]),
                          ("bravo", "read", str(self.fetched / "bravo"), ["bravo-1", "bravo-2"]),
                          ("charlie", "read", str(self.fetched / "charlie"), ["charlie-1"]),
                          ("delta", "read", str(self.fetched / "delta"), ["delta-1"])])
        self.assertEqual((merged["totals"]["succeeded"], merged["totals"]["nodes"]["updated"],
                          merged["totals"]["nodes"]["current"]), (5, 3, 12))
        page = (self.rolled_out / "fleet.html").read_text()
        self.assertEqual(page.count('<details class="site">'), 4)
        for site in SITES:
            self.assertEqual(self.sessions_of(site), len(self.merged_site(merged, site)))

    def merged_site(self, merged, site):
        return next(s for s in merged["sites"] if s["name"] == site)["gateways"]


class AnsibleWavesWithinBudget(AnsibleWavesCase):
    def test_failures_within_the_budget_go_on_to_the_end(self):
        # One failed gateway in the second wave, and a site host that cannot
        # be reached in the third, which counts with both its gateways. A
        # quarter of five gateways allows one: the count goes over it only
        # after the last wave, with no site left to hold back.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            closed_port = s.getsockname()[1]
        unreachable = {"ansible_connection": "ssh", "ansible_host": "127.0.0.1",
                       "ansible_port": closed_port}
        p = self.rollout({"alpha": ["current.scn"], "bravo": ["busy.scn"],
                          "charlie": ["current.scn", "current.scn"], "delta": ["current.scn"]},
                         host_vars={"charlie": unreachable},
                         kestro_update_rollout_max_failures="25%")
        self.assertNotEqual(p.returncode, 0, p.stdout)
        self.assertEqual(self.waves(p.stdout), [["alpha"], ["bravo"], ["charlie", "delta"]])
        self.assertIn('"msg": "1 of 5 gateways failed at 2 of 4 sites (budget: 1); '
                      'failed at: bravo (1 of 1)"', p.stdout)
        self.assertNotIn("Rollout stopped", p.stdout)
        merged = self.merged()
        sites = {s["name"]: s for s in merged["sites"]}
        self.assertEqual([s["name"] for s in merged["sites"]], SITES)
        self.assertEqual((sites["bravo"]["state"], sites["bravo"]["totals"]["failed"]), ("read", 1))
        self.assertEqual(sites["charlie"]["state"], "missing")
        self.assertRegex(sites["charlie"]["reason"], r"^host unreachable: .*Connection refused")
        self.assertIn("charlie (2 of 2: host unreachable: ", p.stdout)
        self.assertEqual((sites["delta"]["state"], sites["delta"]["totals"]["succeeded"]),
                         ("read", 1))
        self.assertEqual([self.sessions_of(site) for site in SITES], [1, 1, 0, 1])
        self.assertEqual(self.last_message(p.stdout),
                         "--- Rollout: failed (exit status 1): 4 sites, 3 gateways: 2 succeeded, "
                         f"1 failed; report: {self.rolled_out}/fleet.html")
        page = (self.rolled_out / "fleet.html").read_text()
        for site, opened in (("alpha", False), ("bravo", True), ("charlie", True), ("delta", False)):
            self.assertIn(f'<details class="site"{" open" if opened else ""}><summary><b>{site}</b>',
                          page)


class AnsibleReadmeWaves(AnsibleWavesCase):
    """The lines of deploy/ansible/README.md's "Waves and a failure budget",
    run as written, with the source tree's files where the package installs
    them, a free port for 10001, ports nobody listens on for 10002 to 10004
    and this test's folders for /tmp's: four site hosts in waves of one, one
    and two, a failing gateway at the first under a budget of none."""

    def test_readme_lines_stop_after_the_first_wave(self):
        readme = (SOURCE / "deploy" / "ansible" / "README.md").read_text()
        block = readme.split("## Waves and a failure budget", 1)[1].split("```sh\n", 1)[1]
        lines = block.split("```", 1)[0].strip().splitlines()
        self.assertEqual(len(lines), 3, lines)
        ports = []
        for _ in range(4):
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                ports.append(str(s.getsockname()[1]))
        played = self.dir / "ansible"
        shutil.copytree(SOURCE / "deploy" / "ansible", played)
        swaps = [("/usr/share/doc/kestro/examples", str(SOURCE / "examples")),
                 ("/usr/share/doc/kestro/ansible", str(played)),
                 ("10001", ports[0]), ("10002", ports[1]), ("10003", ports[2]),
                 ("10004", ports[3]),
                 ("/tmp/kestro-update", str(self.work)),
                 ("/tmp/kestro-reports", str(self.fetched))]

        def swapped(text):
            for old, new in swaps:
                text = text.replace(old, new)
            return text

        inventory = played / "inventory.waves.yml"
        inventory.write_text(swapped(inventory.read_text()))
        tools = {os.path.dirname(p) for p in (KESTRO_UP, KESTRO_SIM, KESTRO_PKG, str(FLEET))}
        env = self.env(PATH=":".join(sorted(tools)) + ":" + os.environ["PATH"],
                       ANSIBLE_LOCAL_TEMP=str(self.dir / "ansible-local"),
                       ANSIBLE_REMOTE_TEMP=str(self.dir / "ansible-remote"),
                       ANSIBLE_CONFIG=str(self.dir / "no-ansible.cfg"),
                       ANSIBLE_NOCOLOR="1", ANSIBLE_RETRY_FILES_ENABLED="0",
                       ANSIBLE_DEPRECATION_WARNINGS="0")
        script = "\n".join(swapped(line) for line in lines) + "\n"
        p = subprocess.run(["bash", "-c", script], cwd=self.dir, env=env, capture_output=True,
                           text=True, timeout=LIMIT_S * 2)
        self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
        self.assertEqual(self.waves(p.stdout), [["site-a"]])
        stop = ("1 of 4 gateways failed, over the budget of 0 (kestro_update_rollout_max_failures:"
                " 0); failed at: site-a (1 of 1); not started: site-b, site-c, site-d")
        self.assertIn(f'"msg": "Rollout stopped: {stop}"', p.stdout)
        rollout = self.fetched / "rollout"
        self.assertEqual(self.last_message(p.stdout),
                         f"Rollout stopped: {stop}. --- Rollout: failed (exit status 1): 4 sites, "
                         f"1 gateway: 1 failed; report: {rollout}/fleet.html")
        # The other sites never started: nothing on their hosts; the merged
        # report says why.
        merged = json.loads((rollout / "fleet.json").read_text())
        self.assertEqual(schema_problems(ROLLOUT_SCHEMA, merged), [])
        self.assertEqual([(s["name"], s["state"], s["reason"]) for s in merged["sites"]],
                         [("site-a", "read", None)] +
                         [(site, "missing", "not started: the rollout stopped: " + stop)
                          for site in ("site-b", "site-c", "site-d")])
        self.assertEqual([(g["name"], g["exit_status"]) for g in merged["sites"][0]["gateways"]],
                         [("sim-a", 2)])
        self.assertEqual(sorted(p.name for p in self.work.iterdir()), ["site-a"])
        page = (rollout / "fleet.html").read_text()
        for site in ("site-a", "site-b", "site-c", "site-d"):
            self.assertIn(f'<details class="site" open><summary><b>{site}</b>', page)
        # The simulator served its one run and ends.
        deadline = time.monotonic() + LIMIT_S
        while self.left_behind() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.left_behind(), [])


if __name__ == "__main__":
    unittest.main()
