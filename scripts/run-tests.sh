#!/usr/bin/env bash
# Builds everything, then runs the whole test suite: once on the fastest
# paths this processor has, once more with the literal code forced.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
jobs=$(nproc)
cd "$root/build"
echo "== tests =="
ctest --output-on-failure -j"$jobs"
echo "== tests, literal code forced =="
KEP_SIMD=literal ctest --output-on-failure -j"$jobs"
