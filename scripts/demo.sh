#!/usr/bin/env bash
# The main job in one command: builds kestro_up and the virtual gateway
# kestro_sim, starts the gateway on a pseudo-terminal with the example
# scenario (paced at 115200 baud, like the real serial line), and updates it
# with the example package:
#
#     scripts/demo.sh            # update mode
#     scripts/demo.sh -g v       # any kestro_up options go before the package
#
# KESTRO_DEMO_SCENARIO picks another scenario (default examples/clean.scn).
# The exit status is kestro_up's.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# shellcheck source=setup.sh
source scripts/setup.sh

build="$root/build-demo"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRO_TESTS=OFF >/dev/null
ninja -C "$build" kestro_up kestro_sim >/dev/null

scenario="${KESTRO_DEMO_SCENARIO:-examples/clean.scn}"
sim_out="$(mktemp)"
sim_log="$(mktemp)"
"$build/kestro_sim" --pace --trace "$sim_log" "$scenario" >"$sim_out" &
sim_pid=$!
stop_sim() {
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    rm -f "$sim_out" "$sim_log"
}
trap stop_sim EXIT

for _ in $(seq 200); do
    [ -s "$sim_out" ] && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.05
done
pty="$(head -n 1 "$sim_out")"
if [ -z "$pty" ]; then
    echo "demo: the virtual gateway did not start" >&2
    exit 1
fi
echo "demo: virtual gateway ($scenario) on $pty"
args=(-p "$pty" "$@" examples/v21.dax)
echo "demo: kestro_up ${args[*]}"

status=0
"$build/kestro_up" "${args[@]}" || status=$?
echo "demo: kestro_up exit status $status"
exit "$status"
