#!/usr/bin/env bash
# Builds the fuzz targets with clang (address and undefined-behaviour
# sanitizers on) and runs each for the given number of seconds (default 60).
# Seeds come from fuzz/corpus/<target>; what the fuzzer finds goes to
# out/fuzz/<target>, crashes to out/fuzz/crashes. Fails on any finding.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
build="$root/build-fuzz"
if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKEP_BUILD_FUZZ=ON -DKEP_BUILD_TESTS=OFF -DKEP_BUILD_HOST=OFF -DKEP_BUILD_BENCH=OFF
fi
cmake --build "$build" --target pnm_reader_fuzzer run_fuzzer
mkdir -p "$root/out/fuzz/crashes"
rm -f "$root/out/fuzz/crashes/"*
for target in pnm_reader_fuzzer run_fuzzer; do
  seeds="$root/fuzz/corpus/${target%_fuzzer}"
  work="$root/out/fuzz/${target%_fuzzer}"
  mkdir -p "$work"
  echo "== $target, ${seconds}s =="
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
    -artifact_prefix="$root/out/fuzz/crashes/$target-" -print_final_stats=1 \
    "$work" "$seeds" 2>&1 | grep -E '^(stat::number_of_executed_units|#[0-9]+ +DONE|==[0-9]+==|SUMMARY)' || true
  # libFuzzer exits non-zero on a finding; the pipe above hides that, so look
  # for what it left behind.
  if ls "$root/out/fuzz/crashes/$target-"* >/dev/null 2>&1; then
    echo "fuzz: $target found a failure:" >&2
    ls "$root/out/fuzz/crashes/$target-"* >&2
    exit 1
  fi
done
