#!/usr/bin/env bash
# Benchmark (not a test) of kestro-fleet report: a rollout of S sites of G
# gateways each, made of copies of a real fleet output (the example fleet's
# results, tests/data/fleet-example: eight gateways of virtual gateways'
# runs, with their event streams), merged into one report.
#
#   bench/fleet_report_bench.sh [--build DIR] [--sites 40] [--gateways 64] [--repeat 3] [--keep]
#
# One site's output is the example's gateways copied until there are G, each
# copy renamed (its folder, its name); then that output is copied S times.
# Reports the wall time of each merge (and their median), the size of
# fleet.json and of fleet.html, and whether the merge took under 2 s and the
# page stayed under 5 MB.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build
sites=40
gateways=64
repeat=3
keep=0
while [ $# -gt 0 ]; do
    case $1 in
    --build) build=$(readlink -f "$2"); shift 2 ;;
    --sites) sites=$2; shift 2 ;;
    --gateways) gateways=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [--build DIR] [--sites N] [--gateways N] [--repeat K] [--keep]" >&2; exit 2 ;;
    esac
done
fleet=$build/kestro-fleet
[ -x "$fleet" ] || { echo "$fleet missing: build first" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/fleet-report-bench.XXXXXX")
cleanup() { [ "$keep" = 1 ] && echo "kept: $work" || rm -rf "$work"; }
trap cleanup EXIT

# One site's output of G gateways from the example's eight.
python3 - "$root/tests/data/fleet-example" "$work/one" "$gateways" <<'EOF'
import json, shutil, sys
from pathlib import Path
src, dst, n = Path(sys.argv[1]), Path(sys.argv[2]), int(sys.argv[3])
report = json.loads((src / "fleet.json").read_text())
base = report["gateways"]
dst.mkdir()
gateways = []
for i in range(n):
    g = json.loads(json.dumps(base[i % len(base)]))
    old = g["dir"]
    new = f"{old}-{i}"
    shutil.copytree(src / old, dst / new)
    g["name"], g["dir"] = f"{g['name']}-{i}", new
    for e in g["earlier_attempts"]:
        e["dir"] = new + e["dir"][len(old):]
    gateways.append(g)
report["gateways"] = gateways
totals = report["totals"]
for key in ("gateways", "succeeded", "failed", "stopped", "not_started", "resumed"):
    totals[key] = totals[key] * n // len(base)
for key in totals["nodes"]:
    totals["nodes"][key] = totals["nodes"][key] * n // len(base)
(dst / "fleet.json").write_text(json.dumps(report, indent=2))
EOF
outputs=()
for i in $(seq -w 1 "$sites"); do
    cp -r "$work/one" "$work/site-$i"
    outputs+=("$work/site-$i")
done
rm -rf "$work/one"
echo "$sites sites x $gateways gateways: $(du -sh "$work" | cut -f1) of fleet outputs"

times=()
for _ in $(seq "$repeat"); do
    start=$(date +%s%N)
    status=0
    "$fleet" report --out "$work/rollout" "${outputs[@]}" >/dev/null || status=$?
    end=$(date +%s%N)
    # The example fleet has failed gateways: 1 is the expected status.
    [ "$status" -le 1 ] || { echo "kestro-fleet report exited with $status" >&2; exit 1; }
    seconds=$(awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1e9 }')
    times+=("$seconds")
    echo "merge: $seconds s"
done
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
json_bytes=$(stat -c %s "$work/rollout/fleet.json")
page_bytes=$(stat -c %s "$work/rollout/fleet.html")
echo "median: $median s; fleet.json $json_bytes bytes; fleet.html $page_bytes bytes"
verdict=0
awk -v t="$median" 'BEGIN { exit !(t < 2) }' && echo "under 2 s: yes" || { echo "under 2 s: NO"; verdict=1; }
[ "$page_bytes" -lt $((5 * 1024 * 1024)) ] && echo "page under 5 MB: yes" || { echo "page under 5 MB: NO"; verdict=1; }
exit "$verdict"
