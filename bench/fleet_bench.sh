#!/usr/bin/env bash
# Fleet benchmark (not a test): N virtual gateways on TCP, paced at 115200
# baud, all updated at once through kestro-fleet; and for comparison the same
# number of kestro_up runs started directly, with no shell between.
#
#   bench/fleet_bench.sh [--build DIR] [--sizes "1 16 64 256"] [--direct N] [--repeat K] [--keep]
#
# For each N it reports:
#   - the fleet's wall time, and that divided by the wall time of one run
#     (one kestro_up against one gateway, measured first);
#   - the time spent starting jobs: from the fleet's start to the first and to
#     the last gateway's start (fleet.json, start_offset_seconds);
#   - CPU seconds of the whole fleet (kestro-fleet and
#     every kestro_up; GNU time, Debian package time), and per gateway;
#   - CPU seconds and peak memory (RSS) per virtual gateway (kestro_sim).
# The direct runs (N kestro_up started by build/bench_spawn from one process,
# no shell between) give the same wall time ratio and the time to start them
# all, and CPU seconds and peak memory per kestro_up run from the kernel's
# accounting of each. No run is wrapped in anything (a GNU time or a shell
# per run would add two process starts to each, and their cost to the
# figures); and the limits that bound N here: open files, processes, and how
# fast this machine starts processes at all (N /bin/true from bench_spawn).
# With --repeat K each measurement is made K times and the median wall time
# and ratio are shown after them (a virtual machine's figures vary).
#
# Each size starts N kestro_up runs against N gateways served by about as many
# kestro_sim processes as cores (kestro_sim --gateways): keep the machine's
# other users in mind before running 256 (about 300 processes).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build
sizes="1 16 64 256"
direct=256
repeat=1
keep=0
while [ $# -gt 0 ]; do
    case $1 in
    --build) build=$(readlink -f "$2"); shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --direct) direct=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [--build DIR] [--sizes \"1 16 64 256\"] [--direct N] [--repeat K] [--keep]" >&2; exit 2 ;;
    esac
done
up=$build/kestro_up
sim=$build/kestro_sim
spawn=$build/bench_spawn
fleet=$build/kestro-fleet
package=$root/examples/v21.dax
scenario=$root/examples/clean.scn
for f in "$up" "$sim" "$spawn" "$fleet"; do [ -x "$f" ] || { echo "$f missing: build first" >&2; exit 2; }; done
[ -x /usr/bin/time ] || { echo "GNU time missing (Debian package time)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/fleet-bench.XXXXXX")
sim_timers=()
cleanup() {
    # A simulator still waiting (after a failed run) is stopped: each runs
    # under the GNU time whose process id was kept.
    local t c
    for t in "${sim_timers[@]}"; do
        for c in $(cat "/proc/$t/task/$t/children" 2>/dev/null); do kill -TERM "$c" 2>/dev/null || true; done
    done
    if [ $keep = 1 ]; then echo "results kept in $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

# ---------------------------------------------------------------------------
# The virtual gateways: the one place that says how they are started: about as
# many kestro_sim processes as cores, each under GNU time, each serving its
# share of the gateways (--gateways); their CPU time is divided among the
# gateways in sim_usage.
#   start_gateways DIR N   -> DIR/gw.I.line holds gateway I's address (I = 1..N)
#   sim_usage DIR N        -> "CPU_SECONDS_EACH PEAK_RSS_KB" (mean CPU per gateway, largest process)
start_gateways() {
    # About as many kestro_sim processes as cores, each serving its share of
    # the N gateways (--gateways), one address line per gateway.
    local dir=$1 n=$2 procs p i=0 count
    procs=$(nproc)
    ((procs > n)) && procs=$n
    sim_procs=$procs
    for ((p = 1; p <= procs; p++)); do
        count=$(((n - i + procs - p) / (procs - p + 1)))
        : >"$dir/sim.$p.lines"
        /usr/bin/time -f '%U %S %M' -o "$dir/sim.$p.time" \
            "$sim" --port 0 --pace --gateways "$count" "$scenario" >"$dir/sim.$p.lines" 2>/dev/null &
        sim_timers+=($!)
        until [ "$(wc -l <"$dir/sim.$p.lines")" -ge "$count" ]; do sleep 0.02; done
        for ((k = 1; k <= count; k++)); do
            i=$((i + 1))
            sed -n "${k}p" "$dir/sim.$p.lines" >"$dir/gw.$i.line"
        done
    done
}
stop_gateways() {
    # Each gateway serves one run; a simulator ends when all of its have.
    # Wait until GNU time has written what it measured.
    local dir=$1 p
    for ((p = 1; p <= sim_procs; p++)); do
        until [ -s "$dir/sim.$p.time" ]; do sleep 0.05; done
    done
}
sim_usage() {
    # CPU per gateway (the simulators' CPU divided among the N gateways) and
    # the largest simulator process's peak RSS.
    local dir=$1 n=$2
    cat "$dir"/sim.*.time | awk -v n="$n" '
        NF == 3 { cpu += $1 + $2; if ($3 > rss) rss = $3 }
        END { printf "%.3f %d\n", cpu / n, rss }'
}

# N direct runs of kestro_up against the gateways of DIR (start_gateways),
# each in its own folder DIR/up.I; bench_spawn's figures into DIR/spawn.
direct_runs() {
    local dir=$1 n=$2 i
    for ((i = 1; i <= n; i++)); do
        mkdir "$dir/up.$i"
        printf '%s\t%s\n' "$dir/up.$i" "$(<"$dir/gw.$i.line")"
    done >"$dir/runs"
    "$spawn" "$dir/runs" -- "$up" -x -p {} "$package" >"$dir/spawn" ||
        echo "N=$n: some direct runs failed (see $dir/up.*/stderr.txt)" >&2
}
# A figure from bench_spawn's line: figure FILE KEY
figure() { tr ' ' '\n' <"$1" | sed -n "s/^$2=//p"; }

# One run, for the ratio: one kestro_up against one paced gateway.
one=$work/one
mkdir -p "$one"
start_gateways "$one" 1
direct_runs "$one" 1
stop_gateways "$one" 1
single=$(figure "$one/spawn" wall_s)
printf 'one run: %.2f s wall, %s s CPU, peak RSS %d KiB (kestro_up against one paced kestro_sim, clean.scn: 3 nodes)\n' \
    "$single" "$(figure "$one/spawn" cpu_mean_s)" "$(figure "$one/spawn" rss_max_kib)"
printf 'limits here: open files %s, processes %s per user, pid_max %s, %s cores\n' \
    "$(ulimit -n)" "$(ulimit -u)" "$(cat /proc/sys/kernel/pid_max)" "$(nproc)"
floor=$work/floor
mkdir -p "$floor"
floor_n=$direct
[ "$floor_n" -gt 0 ] || floor_n=256
for ((i = 1; i <= floor_n; i++)); do
    mkdir "$floor/$i"
    printf '%s\tx\n' "$floor/$i"
done >"$floor/runs"
"$spawn" "$floor/runs" -- /bin/true >"$floor/spawn"
printf 'process starts here: %s /bin/true started in %s s (bench_spawn)\n' \
    "$(figure "$floor/spawn" runs)" "$(figure "$floor/spawn" started_s)"

# The median of the numbers on standard input.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# "median wall (ratio), range" of the wall times on standard input.
summary() {
    local walls m
    walls=$(cat)
    m=$(median <<<"$walls")
    awk -v m="$m" -v b="$single" -v lo="$(sort -g <<<"$walls" | head -1)" \
        -v hi="$(sort -g <<<"$walls" | tail -1)" \
        'BEGIN { printf "median %.2f s, ratio %.2f (range %.2f to %.2f)", m, m / b, lo / b, hi / b }'
}

echo
printf '%-5s %-9s %-6s %-16s %-20s %-22s\n' N wall ratio "starts first/last" \
    "fleet CPU (each)" "kestro_sim CPU/peak RSS"

fleet_once() {
    local n=$1 k=$2 dir status wall user sys first last sim_cpu sim_rss
    dir=$work/fleet-$n.$k
    mkdir -p "$dir"
    start_gateways "$dir" "$n"
    {
        echo name,link,address,package,mode
        for ((i = 1; i <= n; i++)); do echo "gw$i,telnet,$(<"$dir/gw.$i.line"),$package,u"; done
    } >"$dir/inventory.csv"
    status=0
    /usr/bin/time -f '%e %U %S %M' -o "$dir/fleet.time" \
        "$fleet" --kestro-up "$up" --out "$dir/out" "$dir/inventory.csv" \
        >"$dir/fleet.out" 2>"$dir/fleet.err" || status=$?
    stop_gateways "$dir" "$n"
    [ $status = 0 ] || echo "N=$n: kestro-fleet exit status $status (see $dir/fleet.out)" >&2
    read -r wall user sys _ <"$dir/fleet.time"
    read -r first last < <(/usr/bin/python3 -c '
import json, sys
g = json.load(open(sys.argv[1]))["gateways"]
s = sorted(x["start_offset_seconds"] for x in g if x["start_offset_seconds"] is not None)
print(f"{s[0]:.2f} {s[-1]:.2f}")' "$dir/out/fleet.json")
    read -r sim_cpu sim_rss < <(sim_usage "$dir" "$n")
    printf '%-5s %-9s %-6s %-16s %-20s %-22s\n' "$n" "$wall s" \
        "$(awk -v a="$wall" -v b="$single" 'BEGIN { printf "%.2f", a / b }')" \
        "$first / $last s" \
        "$(awk -v u="$user" -v s="$sys" -v n="$n" 'BEGIN { printf "%.1f s (%.3f s)", u + s, (u + s) / n }')" \
        "$sim_cpu s / $((sim_rss / 1024)) MB"
    echo "$wall" >>"$work/walls.fleet-$n"
}

for n in $sizes; do
    for ((k = 1; k <= repeat; k++)); do fleet_once "$n" "$k"; done
    [ "$repeat" = 1 ] || printf '%-5s %s\n' "$n" "$(summary <"$work/walls.fleet-$n")"
done

direct_once() {
    local n=$1 k=$2 dir wall sim_cpu sim_rss
    dir=$work/direct-$n.$k
    mkdir -p "$dir"
    start_gateways "$dir" "$n"
    direct_runs "$dir" "$n"
    stop_gateways "$dir" "$n"
    read -r sim_cpu sim_rss < <(sim_usage "$dir" "$n")
    wall=$(figure "$dir/spawn" wall_s)
    printf '\n%d kestro_up runs started directly: %.2f s wall, ratio %s, all started after %s s;\n' \
        "$n" "$wall" "$(awk -v a="$wall" -v b="$single" 'BEGIN { printf "%.2f", a / b }')" \
        "$(figure "$dir/spawn" started_s)"
    printf '  kestro_up CPU %s s each (max %s s), peak RSS %d KiB; kestro_sim CPU %s s each, peak RSS %d MB\n' \
        "$(figure "$dir/spawn" cpu_mean_s)" "$(figure "$dir/spawn" cpu_max_s)" \
        "$(figure "$dir/spawn" rss_max_kib)" "$sim_cpu" $((sim_rss / 1024))
    echo "$wall" >>"$work/walls.direct"
}

if [ "$direct" -gt 0 ]; then
    for ((k = 1; k <= repeat; k++)); do direct_once "$direct" "$k"; done
    [ "$repeat" = 1 ] || printf '\n%d started directly: %s\n' "$direct" "$(summary <"$work/walls.direct")"
fi

# The fleet's own cost at the size also started directly: the median wall
# time through kestro-fleet less the median of the direct starts.
if [ "$direct" -gt 0 ] && [ -s "$work/walls.fleet-$direct" ] && [ -s "$work/walls.direct" ]; then
    fleet_median=$(median <"$work/walls.fleet-$direct")
    direct_median=$(median <"$work/walls.direct")
    awk -v f="$fleet_median" -v d="$direct_median" -v n="$direct" 'BEGIN {
        printf "\nfleet fixed cost at %d: %.2f s (kestro-fleet median %.2f s, direct median %.2f s)\n",
            n, f - d, f, d }'
fi
