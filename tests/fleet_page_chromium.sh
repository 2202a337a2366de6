#!/usr/bin/env bash
# The fleet page in a real browser: an example fleet of virtual gateways
# (scripts/fleet_example.sh), its page rendered by headless Chromium. The
# DOM after loading must show every gateway in the timeline and the table,
# the retried gateway's second run, the fleet's node totals, and the texts
# planted in the results (a gateway name and an error message full of markup)
# as text, with no element or attribute of theirs. The browser must log no
# console message: no script error, no fetch the page's policy refused.
#
#   tests/fleet_page_chromium.sh BUILD_DIR
set -euo pipefail

build=$(cd "$1" && pwd)
if ! command -v chromium >/dev/null; then
    echo "FAIL: chromium is not installed (scripts/setup.sh installs it)"
    exit 1
fi
src=$(cd "$(dirname "$0")/.." && pwd)
# The fleet runs in the tests' own environment, without the host's settings.
# shellcheck source=tests/support/program_env.sh
source "$src/tests/support/program_env.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
bash "$src/scripts/fleet_example.sh" "$build" "$work/out" >"$work/fleet.txt" 2>&1 || status=$?
if [ "$status" -ne 1 ]; then
    cat "$work/fleet.txt"
    echo "FAIL: the example fleet ended with $status, not 1 (two gateways fail by design)"
    exit 1
fi

# Hostile texts, as a device or an inventory of another tool could bring them.
python3 - "$work/out" <<'PY'
import json, sys
out = sys.argv[1]
path = f"{out}/fleet.json"
fleet = json.load(open(path))
for g in fleet["gateways"]:
    if g["name"] == "depot-south":
        g["name"] = "<script>alert(\"x\")</script> & 'q'"
    if g["name"] == "bridge-2":
        g["message"] = "<img src=x onerror=alert(2)> lost"
json.dump(fleet, open(path, "w"))
with open(f"{out}/bridge-2/events.jsonl") as f:
    lines = f.read().splitlines()
lines.insert(len(lines) - 1, json.dumps(
    {"ms": 100, "type": "error", "kind": "node", "cause": "node_no_answer",
     "message": "<img src=x onerror=alert(1)>\"'"}))
with open(f"{out}/bridge-2/events.jsonl", "w") as f:
    f.write("\n".join(lines) + "\n")
PY

# PAGE DOM LOG: the DOM after loading, and the browser's log with its
# console messages.
render() {
    HOME=$work timeout 120 chromium --headless --no-sandbox --disable-gpu \
        --user-data-dir="$work/profile" --enable-logging=stderr --v=0 \
        --dump-dom "file://$1" >"$2" 2>"$3" || {
        cat "$3"
        echo "FAIL: chromium could not render $1"
        exit 1
    }
}

# First a page with a script error, to see that the log shows one.
echo '<!DOCTYPE html><title>control</title><script>no_such_function()</script>' \
    >"$work/control.html"
render "$work/control.html" "$work/control-dom.html" "$work/control.txt"
if ! grep -q 'CONSOLE.*Uncaught ReferenceError' "$work/control.txt"; then
    cat "$work/control.txt"
    echo "FAIL: chromium's log shows no script error for a page with one"
    exit 1
fi

"$build/fleet_page_render" "$work/out" >"$work/fleet.html"
render "$work/fleet.html" "$work/dom.html" "$work/chromium.txt"

python3 - "$work/out/fleet.json" "$work/dom.html" "$work/chromium.txt" <<'PY'
import json, sys
from html.parser import HTMLParser

fleet = json.load(open(sys.argv[1]))
dom = open(sys.argv[2]).read()
log = open(sys.argv[3]).read()
failures = []

class Page(HTMLParser):
    """The DOM's elements, the text of each table cell and of each SVG text
    and title, by class."""
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags, self.attrs, self.stack = [], [], []
        self.cells, self.svg_texts, self.titles = [], [], []
    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        self.attrs += [(tag, k, v) for k, v in attrs]
        self.stack.append([tag, dict(attrs).get("class", ""), ""])
    def handle_endtag(self, tag):
        while self.stack:
            t, cls, text = self.stack.pop()
            if self.stack:
                self.stack[-1][2] += text
            if t == "td":
                self.cells.append((cls, text))
            elif t == "text":
                self.svg_texts.append(text)
            elif t == "title":
                self.titles.append(text)
            if t == tag:
                break
    def handle_data(self, data):
        if self.stack:
            self.stack[-1][2] += data

page = Page()
page.feed(dom)
names = [g["name"] for g in fleet["gateways"]]
table_names = [text for cls, text in page.cells if cls == "name"]
if sorted(table_names) != sorted(names):
    failures.append(f"table names {table_names}, want {names}")
for name in names:
    if name not in page.titles:
        failures.append(f"{name!r}: no timeline row")
# The failed gateways' causes and messages are text in the table.
whys = [text for cls, text in page.cells if cls == "why"]
if not any("<img src=x onerror=alert(2)> lost" in t for t in whys):
    failures.append(f"the planted message is not shown as text in the table: {whys}")
if not any(t.strip() for t in whys if "alert(2)" not in t):
    failures.append(f"no other failed gateway shows a cause or message: {whys}")
if "run 2" not in page.svg_texts:
    failures.append("the retried gateway's second run is not shown")
if not any("<img src=x onerror=alert(1)>\"'" in t for t in page.titles):
    failures.append("the planted error message is not shown as text")
for tag in ("script", "img", "iframe", "object", "embed", "link"):
    if tag in page.tags:
        failures.append(f"a <{tag}> element in the DOM")
for tag, key, value in page.attrs:
    if key.startswith("on") or key in ("src", "href", "xlink:href", "srcset", "action"):
        failures.append(f"attribute {key}={value!r} on <{tag}>")
# The footer's node counts: updated, current, outdated, failed, held back,
# skipped, unknown, state unknown (then the time).
totals = [text for cls, text in page.cells if cls.startswith("n")][-9:-1]
nodes = fleet["totals"]["nodes"]
if totals[0] != str(nodes["updated"]) or totals[1] != str(nodes["current"]) \
        or totals[3] != str(nodes["failed"]):
    failures.append(f"totals row {totals}, fleet.json says {nodes}")
console = [line for line in log.splitlines() if "CONSOLE" in line]
if console:
    failures.append("console messages:\n" + "\n".join(console))
for f in failures:
    print("FAIL:", f)
if failures:
    sys.exit(1)
print(f"ok: {len(names)} gateways in the timeline and the table, no console message")
PY
