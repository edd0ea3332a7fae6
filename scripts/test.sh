#!/usr/bin/env bash
# Sets up, builds and runs every test.  scripts/test.sh [--asan]
#   --asan   build with AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"
flags=()
if [ "${1:-}" = "--asan" ]; then
  build="$top/build-asan"
  flags+=(-DVARNEK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi
[ "${CI:-}" = "true" ] && flags+=(-DVARNEK_WERROR=ON)
"$top/scripts/deps.sh"
jobs=$(nproc)
cmake -S "$top" -B "$build" -G Ninja "${flags[@]}"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
