#!/usr/bin/env bash
# Builds kestro_up and kestro_sim and runs every test: once in a Release build
# with g++, once in a Debug build with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer (so that neither compiler breaks unnoticed), then
# the fuzz targets of that second build for a bounded time. Warnings are
# errors throughout. Installs what is missing first. Two builds, not more:
# the whole run stays within half an hour on a two-core machine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
fuzz_seconds=${KESTRO_FUZZ_SECONDS:-30}
# The end-to-end tests mostly wait on the paced virtual gateway: run at least
# four at a time, also on a two-core machine.
ctest_jobs=$((jobs < 4 ? 4 : jobs))

# Minutes and seconds since the start, set-up included, for the phase lines.
elapsed() { printf '[%d:%02d]' $((SECONDS / 60)) $((SECONDS % 60)); }

KESTRO_NEED_CLANG=1 bash scripts/setup.sh

echo "=== build (Release, g++) $(elapsed)"
cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRO_WERROR=ON >/dev/null
ninja -C build/ci -j"$jobs"

# The tests mostly wait on the paced virtual gateway and leave processor time
# unused, so the second build starts beside them at idle priority (SCHED_IDLE:
# it runs only when no test wants the processor, so the tests go as they would
# alone). Once they are done it is stopped and what is left of it is built at
# normal priority: on a busy shared machine an idle build would wait for
# every other process there.
echo "=== build with clang (Debug, ASan + UBSan, fuzz targets included), beside the tests $(elapsed)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRO_SANITIZE=ON -DKESTRO_FUZZ=ON \
    -DKESTRO_WERROR=ON -DCMAKE_CXX_COMPILER=clang++ >/dev/null
summary=$(mktemp)
asan_log=$(mktemp)
chrt --idle 0 ninja -C build/asan -j"$jobs" >"$asan_log" 2>&1 &
asan_build=$!
trap '[ -z "$asan_build" ] || kill "$asan_build" 2>/dev/null; rm -f "$summary" "$asan_log"' EXIT

echo "=== tests $(elapsed)"
(cd build/ci && ctest -j"$ctest_jobs" --output-on-failure --timeout 300) | tee -a "$summary"

kill -INT "$asan_build" 2>/dev/null || true
wait "$asan_build" || true
asan_build=""
echo "=== the rest of the clang build (done beside the tests:" \
    "$(grep -o '^\[[0-9]*/[0-9]*\]' "$asan_log" | tail -n 1)) $(elapsed)"
ninja -C build/asan -j"$jobs"
echo "=== tests under the sanitizers $(elapsed)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build/asan && ctest -j"$ctest_jobs" --output-on-failure --timeout 600) | tee -a "$summary"

echo "=== fuzz targets (${fuzz_seconds} s for the package parser, a third of that for each other) $(elapsed)"
# One fuzz target: its seeds copied to a scratch corpus, then a bounded run.
# Its lines are printed when it is done, so that targets run side by side
# (one per core) keep their output together.
fuzz_one() {
    local target=$1 name corpus_name work seconds status=0
    name=$(basename "$target")
    corpus_name=${name#fuzz_}
    work=$(mktemp -d)
    [ -d "fuzz/corpus/$corpus_name" ] && cp -r "fuzz/corpus/$corpus_name/." "$work/"
    seconds=$fuzz_seconds
    [ "$name" = fuzz_pkg_parse ] || seconds=$((fuzz_seconds / 3))
    "$root/$target" -max_total_time="$seconds" -print_final_stats=0 \
        -artifact_prefix="$work.crash-" "$work" 2>"$work.log" || status=$?
    # In one write, so that the lines of targets ending together do not mix.
    printf -- '--- %s for %s s\n%s\n' "$name" "$seconds" \
        "$(tail -n "$([ "$status" -eq 0 ] && echo 2 || echo 60)" "$work.log")"
    rm -rf "$work" "$work.log"
    return "$status"
}
export -f fuzz_one
export root fuzz_seconds
# The longest first, so that the others share the cores around it.
printf '%s\n' build/asan/fuzz_pkg_parse build/asan/fuzz_* | awk '!seen[$0]++' |
    xargs -P "$jobs" -I{} bash -c 'fuzz_one "$1"' _ {}
# One closing line for both test runs: "N passed, N failed".
total=0
for n in $(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$summary"); do total=$((total + n)); done
echo "=== all tests passed (normal and sanitizer builds, fuzz targets clean) $(elapsed)"
echo "$total passed, 0 failed"
