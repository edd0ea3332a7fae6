#!/usr/bin/env bash
# Sets up, builds and runs every test.  scripts/test.sh [--asan | --tsan]
#   --asan   build with AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/
#   --tsan   build with ThreadSanitizer in build-tsan/, without the desktop program
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build"
# Line tables only (-g1): every backtrace and sanitizer report still names its lines, and the
# builds take a third less time than with full debug information.
flags=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
ctest_flags=()
if [ "${1:-}" = "--asan" ]; then
  build="$top/build-asan"
  # The benchmarks are not run here: the plain build compiles them.
  flags=(-DVARNEK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DVARNEK_BENCH=OFF
         -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1)
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
elif [ "${1:-}" = "--tsan" ]; then
  # The core and station tests; the desktop program is left out (Qt's own threads are not
  # instrumented), and so are the kernel tests (a QEMU guest, no threads of ours to watch).
  build="$top/build-tsan"
  # -O1 -g1 keep the instrumented build's compile time down (it is the dearest stage of CI).
  flags=(-DVARNEK_TSAN=ON -DVARNEK_GUI=OFF -DVARNEK_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
         "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1 suppressions=$top/scripts/tsan.supp}
  ctest_flags+=(-LE kernel)
fi
[ "${CI:-}" = "true" ] && flags+=(-DVARNEK_WERROR=ON)
"$top/scripts/deps.sh"
jobs=$(nproc)
cmake -S "$top" -B "$build" -G Ninja "${flags[@]}"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" "${ctest_flags[@]}"
