"""The Ansible role kestro_update, through the example playbook
deploy/ansible/site.yml, against this machine (connection local) as a site
host next to four virtual gateways: an update, a run again, a failing
gateway, and check mode.

    python3 -m unittest ansible_test.AnsibleRole
"""
import json
import os
import shutil
import socket
import subprocess
import time
import unittest

from fleet_support import (FLEET, KESTRO_PKG, KESTRO_SIM, KESTRO_UP, LIMIT_S, PACKAGE, SOURCE,
                           FleetCase, sessions)

PLAYBOOK = SOURCE / "deploy" / "ansible" / "site.yml"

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

    def playbook(self, gateways, *options, **host_vars):
        host = {
            "ansible_connection": "local",
            "ansible_python_interpreter": "/usr/bin/python3",
            "kestro_update_package": str(self.package),
            "kestro_update_trusted_keys": [str(self.key)],
            "kestro_update_gateways": gateways,
            "kestro_update_work_dir": str(self.work),
            "kestro_update_fetch_dir": str(self.fetched),
            "kestro_update_fleet_command": str(FLEET),
            "kestro_update_up_command": KESTRO_UP,
            "kestro_update_pkg_command": KESTRO_PKG,
            "kestro_update_retry_delay": 0,
            **host_vars,
        }
        inventory = self.dir / "inventory.json"
        inventory.write_text(json.dumps({"sites": {"hosts": {"localhost": host}}}))
        env = self.env(ANSIBLE_LOCAL_TEMP=str(self.dir / "ansible-local"),
                       ANSIBLE_REMOTE_TEMP=str(self.dir / "ansible-remote"),
                       ANSIBLE_CONFIG=str(self.dir / "no-ansible.cfg"),
                       ANSIBLE_NOCOLOR="1", ANSIBLE_RETRY_FILES_ENABLED="0",
                       ANSIBLE_DEPRECATION_WARNINGS="0")
        p = subprocess.run(["ansible-playbook", "-i", str(inventory), str(PLAYBOOK), *options],
                           cwd=self.dir, env=env, capture_output=True, text=True,
                           timeout=LIMIT_S)
        self.assertEqual(self.left_behind(), [], p.stdout)
        return p

    def gateways(self, specs):
        sims = self.add_sims(specs)
        return [{"name": name, "link": sims[name].link, "address": sims[name].line}
                for name, *_ in specs]


def recap(stdout):
    """The PLAY RECAP counts of localhost: {"ok": N, "changed": N, ...}."""
    line = next(l for l in stdout.splitlines() if l.startswith("localhost "))
    return {k: int(v) for k, v in (f.split("=") for f in line.split(":", 1)[1].split())}


def task_results(stdout, result):
    """The names of the tasks that reported `result` ("changed", "ok", ...)."""
    names, task = [], None
    for line in stdout.splitlines():
        if line.startswith("TASK [kestro_update : "):
            task = line[len("TASK [kestro_update : "):line.index("]")]
        elif line.startswith(result + ": [localhost]") and task not in names:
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


if __name__ == "__main__":
    unittest.main()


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
