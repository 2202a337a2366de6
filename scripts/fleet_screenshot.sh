#!/usr/bin/env bash
# Makes the README's picture of a fleet page: runs the example fleet of
# virtual gateways (scripts/fleet_example.sh, about 40 s), renders its page
# with fleet_page_render and photographs it with headless Chromium.
#
#   scripts/fleet_screenshot.sh BUILD_DIR [PNG]    (default doc/fleet-example.png)
#
# BUILD_DIR must hold kestro_up, kestro_sim, kestro-fleet and fleet_page_render
# (ninja -C BUILD_DIR kestro_up kestro_sim kestro-fleet fleet_page_render).
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 BUILD_DIR [PNG]" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
png=$(realpath -m "${2:-$src/doc/fleet-example.png}")
command -v chromium >/dev/null || { echo "$0: chromium is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Some gateways fail by design: the fleet ends with 1.
bash "$src/scripts/fleet_example.sh" "$build" "$work/out" >"$work/fleet.txt" 2>&1 || {
    status=$?
    if [ "$status" -ne 1 ]; then
        cat "$work/fleet.txt" >&2
        echo "$0: the example fleet ended with $status" >&2
        exit 1
    fi
}
"$build/fleet_page_render" "$work/out" >"$work/fleet.html"

# Tall enough for the heading, the timeline and the table of eight gateways.
HOME=$work chromium --headless --no-sandbox --disable-gpu --hide-scrollbars \
    --user-data-dir="$work/profile" --window-size=1240,960 \
    --screenshot="$png" "file://$work/fleet.html" >"$work/chromium.txt" 2>&1 || {
    cat "$work/chromium.txt" >&2
    exit 1
}
echo "$png"
