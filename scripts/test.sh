#!/usr/bin/env bash
# Builds kestro_up and kestro_sim and runs every test: once in a Release build
# with g++ (then everything is built once more with clang, so that neither
# compiler breaks unnoticed), once under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the fuzz targets for a bounded time.
# Warnings are errors throughout. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
fuzz_seconds=${KESTRO_FUZZ_SECONDS:-30}
# The end-to-end tests mostly wait on the paced virtual gateway: run at least
# four at a time, also on a two-core machine.
ctest_jobs=$((jobs < 4 ? 4 : jobs))

KESTRO_NEED_CLANG=1 bash scripts/setup.sh

echo "=== build (Release, g++)"
cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRO_WERROR=ON >/dev/null
ninja -C build/ci -j"$jobs"
echo "=== tests"
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
(cd build/ci && ctest -j"$ctest_jobs" --output-on-failure --timeout 300) | tee -a "$summary"

echo "=== build everything with clang (Debug)"
cmake -S . -B build/clang -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRO_WERROR=ON \
    -DCMAKE_CXX_COMPILER=clang++ >/dev/null
ninja -C build/clang -j"$jobs"

echo "=== build (ASan + UBSan)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRO_SANITIZE=ON \
    -DKESTRO_WERROR=ON >/dev/null
ninja -C build/asan -j"$jobs"
echo "=== tests under the sanitizers"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build/asan && ctest -j"$ctest_jobs" --output-on-failure --timeout 600) | tee -a "$summary"

echo "=== fuzz targets (${fuzz_seconds} s for the package parser, a third of that for each other)"
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_FUZZ=ON \
    -DKESTRO_TESTS=OFF -DKESTRO_WERROR=ON -DCMAKE_CXX_COMPILER=clang++ >/dev/null
ninja -C build/fuzz -j"$jobs"
for target in build/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    corpus_name=${name#fuzz_}
    work=$(mktemp -d)
    [ -d "fuzz/corpus/$corpus_name" ] && cp -r "fuzz/corpus/$corpus_name/." "$work/"
    seconds=$fuzz_seconds
    [ "$name" = fuzz_pkg_parse ] || seconds=$((fuzz_seconds / 3))
    echo "--- $name for $seconds s"
    "$root/$target" -max_total_time="$seconds" -print_final_stats=0 -artifact_prefix="$work.crash-" \
        "$work" 2>"$work.log" ||
        { tail -n 60 "$work.log"; rm -rf "$work" "$work.log"; exit 1; }
    tail -n 2 "$work.log"
    rm -rf "$work" "$work.log"
done
# One closing line for both test runs: "N passed, N failed".
total=0
for n in $(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$summary"); do total=$((total + n)); done
echo "=== all tests passed (normal and sanitizer builds, fuzz targets clean)"
echo "$total passed, 0 failed"
