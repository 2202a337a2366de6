"""kestro-fleet report: several fleet outputs (copies of the example fleet's
results, tests/data/fleet-example, some spoiled) merged into one report;
its exit statuses, its naming of sites and what it says of outputs it could
not use.

    python3 -m unittest report_test.FleetMergedReport
"""
import json
import shutil
import subprocess

from fleet_support import FLEET, LIMIT_S, SOURCE, FleetCase, schema_problems, schema_validator

EXAMPLE = SOURCE / "tests" / "data" / "fleet-example"
ROLLOUT_SCHEMA = schema_validator("fleet-rollout.schema.json")


class FleetMergedReport(FleetCase):
    def output(self, name, change=None):
        """A copy of the example fleet's results, its fleet.json changed by `change`."""
        folder = self.dir / name
        shutil.copytree(EXAMPLE, folder)
        if change:
            report = json.loads((folder / "fleet.json").read_text())
            change(report)
            (folder / "fleet.json").write_text(json.dumps(report))
        return folder

    def report(self, *args):
        p = subprocess.run([str(FLEET), "report", *map(str, args)], cwd=self.dir,
                           env=self.env(), capture_output=True, text=True, timeout=LIMIT_S)
        return p

    def merged(self, out):
        report = json.loads((out / "fleet.json").read_text())
        self.assertEqual(schema_problems(ROLLOUT_SCHEMA, report), [])
        return report

    def test_sites_named_counted_and_opened(self):
        def done(r):
            for g in r["gateways"]:
                g["exit_status"] = 0
            r["totals"].update(succeeded=r["totals"]["gateways"], failed=0)
            r["outcome"], r["exit_status"] = "done", 0
        good = self.output("site-a.out", done)
        failing = self.output("fetched-b")
        out = self.dir / "rollout"

        # Every gateway done: 0; the folder's name names a site by default.
        p = self.report("--out", out, good)
        self.assertEqual((p.returncode, p.stderr), (0, ""), p.stdout)
        self.assertEqual([s["name"] for s in self.merged(out)["sites"]], ["site-a.out"])
        self.assertIn("--- Rollout: done (exit status 0): 1 site, 8 gateways: 8 succeeded\n",
                      p.stdout)
        self.assertIn("<details class=\"site\"><summary><b>site-a.out</b>",
                      (out / "fleet.html").read_text())

        # SITE=DIR names it; a site with failed gateways: 1, its details open.
        p = self.report(good, "bravo=" + str(failing), "--out", out)
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        self.assertIn("bravo: failed (8 gateways: 6 succeeded, 2 failed)\n", p.stdout)
        self.assertIn(f"Report: {out}/fleet.json, {out}/fleet.html\n", p.stdout)
        merged = self.merged(out)
        self.assertEqual([(s["name"], s["folder"], s["state"]) for s in merged["sites"]],
                         [("site-a.out", str(good), "read"), ("bravo", str(failing), "read")])
        self.assertEqual((merged["outcome"], merged["exit_status"]), ("failed", 1))
        self.assertEqual((merged["totals"]["gateways"], merged["totals"]["failed"],
                          merged["totals"]["sites_done"]), (16, 2, 1))
        page = (out / "fleet.html").read_text()
        self.assertIn("<details class=\"site\" open><summary><b>bravo</b>", page)
        self.assertIn("<details class=\"site\"><summary><b>site-a.out</b>", page)
        for bad in ("<script", "href=", "src="):
            self.assertNotIn(bad, page)

    def test_outputs_that_cannot_be_used_are_named_with_the_reason(self):
        def later(r):
            r["schema_version"] = 2
        whole = self.output("whole")
        newer = self.output("newer", later)
        partial = self.output("partial")
        shutil.rmtree(partial / "tower-7")
        cut = self.output("cut")
        text = (cut / "fleet.json").read_bytes()
        (cut / "fleet.json").write_bytes(text[:len(text) // 2])
        out = self.dir / "rollout"
        p = self.report("--out", out, whole, newer, partial, cut, self.dir / "gone",
                        "--missing", "east=not started: the rollout stopped")
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
        merged = self.merged(out)
        self.assertEqual([(s["name"], s["state"], s["reason"]) for s in merged["sites"]], [
            ("whole", "read", None),
            ("newer", "unknown_version", "schema_version 2, this kestro-fleet reads version 1"),
            ("partial", "partial", "no folder for 1 gateway: tower-7"),
            ("cut", "partial", f"fleet.json is cut short ({len(text) // 2} bytes)"),
            ("gone", "missing", f"no folder {self.dir / 'gone'}"),
            ("east", "missing", "not started: the rollout stopped"),
        ])
        self.assertEqual(merged["totals"]["outputs_not_read"], 5)
        # A partial output still counts the gateways it has.
        self.assertEqual(merged["totals"]["gateways"], 16)
        for line in ("newer: unknown version: schema_version 2, this kestro-fleet reads version 1",
                     "partial: failed: no folder for 1 gateway: tower-7 (8 gateways",
                     "east: missing: not started: the rollout stopped"):
            self.assertIn(line, p.stdout)
        page = (out / "fleet.html").read_text()
        self.assertIn("<details class=\"site\" open><summary><b>east</b>", page)
        self.assertIn("<p class=\"why\">not started: the rollout stopped</p>", page)

    def test_usage_errors_and_files_that_cannot_be_written(self):
        whole = self.output("whole")
        (self.dir / "a-file").write_text("")
        cases = [
            ((whole,), "--out DIR is needed"),
            (("--out", self.dir / "r"), "no fleet output given"),
            (("--out", self.dir / "r", "--frobnicate", whole), "unknown option --frobnicate"),
            (("--out", self.dir / "r", "x=" + str(whole), "x=" + str(whole)),
             "site x is given twice"),
            (("--out", self.dir / "r", "--missing", "no-reason"),
             "--missing takes SITE=REASON, not 'no-reason'"),
            (("--out", self.dir / "r", "--out"), "--out needs a value"),
            (("--out", self.dir / "a-file", whole), "cannot make the folder"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                p = self.report(*args)
                self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
                self.assertIn("kestro-fleet report: " + message, p.stderr)
        self.assertFalse((self.dir / "r").exists())
        p = self.report("--help")
        self.assertEqual(p.returncode, 0)
        self.assertIn("usage: kestro-fleet report --out DIR", p.stdout)


if __name__ == "__main__":
    import unittest
    unittest.main()
