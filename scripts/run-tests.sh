#!/usr/bin/env bash
# Builds everything, then runs the whole test suite:
#   1. the tests on the fastest paths this processor has;
#   2. the tests once more with the literal code forced (KEP_SIMD=literal);
#   3. the tests in an AddressSanitizer + UndefinedBehaviorSanitizer build;
#   4. one full run of the sample under valgrind memcheck (no error, no leak);
#   5. each fuzz target for a bounded time (KEP_FUZZ_SECONDS, default 60).
# --quick stops after step 2.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
quick=0
[ "${1:-}" = "--quick" ] && quick=1
"$root/scripts/setup.sh"
jobs=$(nproc)

echo "== 1. tests =="
ctest --test-dir "$root/build" --output-on-failure -j"$jobs"
echo "== 2. tests, literal code forced =="
KEP_SIMD=literal ctest --test-dir "$root/build" --output-on-failure -j"$jobs"
[ "$quick" = 1 ] && exit 0

echo "== 3. tests under AddressSanitizer and UndefinedBehaviorSanitizer =="
asan="$root/build-asan"
if [ ! -f "$asan/build.ninja" ]; then
  cmake -S "$root" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEP_SANITIZE=ON \
    -DKEP_BUILD_BENCH=OFF
fi
cmake --build "$asan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$asan" --output-on-failure -j"$jobs"

echo "== 4. the sample under valgrind memcheck =="
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
valgrind -q --error-exitcode=1 --leak-check=full \
  --errors-for-leak-kinds=definite,indirect,possible \
  --show-leak-kinds=definite,indirect,possible \
  "$root/build/kep-host/kep-host" run --workdir "$work" -q

echo "== 5. fuzzing =="
"$root/scripts/fuzz.sh" "${KEP_FUZZ_SECONDS:-60}"
echo "all tests passed"
