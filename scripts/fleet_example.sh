#!/usr/bin/env bash
# Runs an example fleet against virtual gateways and leaves its results
# folder: eight kestro_sim gateways on loopback TCP, paced at 115200 baud,
# updated by kestro-fleet (one retry after a lost link). Among them a clean
# update, a noisy line, a node transfer the device cancels once, a gateway
# already current, one in view mode, one that drops its line in the first
# run, one whose node stops answering, and a busy console.
#
#   scripts/fleet_example.sh BUILD_DIR OUT_DIR
#
# OUT_DIR then holds fleet.json and one folder per gateway (report.json,
# events.jsonl, logs) and fleet.html; BUILD_DIR/fleet_page_render OUT_DIR
# draws the page again from the folder.
# The exit status is kestro-fleet's (1: some gateways failed, as planned).
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 BUILD_DIR OUT_DIR" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
out=$2
src=$(cd "$(dirname "$0")/.." && pwd)
fleet=${KESTRO_FLEET:-$build/kestro-fleet}

work=$(mktemp -d)
sims=()
cleanup() {
    local pid
    for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${sims[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# NAME MODE SCENARIO [kestro_sim options...]
gateways=(
    "depot-north|u|clean.scn|"
    "depot-south|u|clean.scn|--noise 3"
    "pump-station-3|u|clean.scn|--cancel-at 3 --fault-in TMPc"
    "substation-a|u|current.scn|"
    "substation-b|v|clean.scn|"
    "tower-7|u|clean.scn|--runs 2 --drop-after 1000 --fault-in GWCa"
    "bridge-2|u|clean.scn|--silence-after 500 --fault-in TMPc"
    "yard-east|u|busy.scn|"
)

cp "$src/examples/v21.dax" "$work/"
inventory=$work/example-fleet.csv
echo "name,link,address,package,mode" >"$inventory"
for row in "${gateways[@]}"; do
    IFS='|' read -r name mode scenario options <<<"$row"
    read -ra extra <<<"$options"
    # The simulator names its line on its first output line; reading it
    # waits until the gateway listens.
    exec {line}< <(exec "$build/kestro_sim" --pace --port 0 "${extra[@]}" \
        "$src/examples/$scenario" 2>"$work/$name.sim.txt")
    sims+=($!)
    read -r -u "$line" address
    exec {line}<&-
    echo "$name,telnet,$address,v21.dax,$mode" >>"$inventory"
done

status=0
"$fleet" --kestro-up "$build/kestro_up" --retries 1 --retry-delay 2 --out "$out" \
    "$inventory" || status=$?
exit "$status"
