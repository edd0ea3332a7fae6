#!/usr/bin/env bash
# Runs every fuzzer for SECONDS seconds each (default 60) with libFuzzer, as many at once as
# there are cores (VARNEK_JOBS), on its checked-in corpus (tests/fuzz/corpus/<name>/) grown in
# build-fuzz/corpus/<name>/. Crashes land in build-fuzz/artifacts/; check one in as
# tests/fuzz/corpus/<name>/crash-<what> once fixed.
# Exit status is non-zero when a fuzzer finds a crash or the build fails.
# Usage: scripts/fuzz.sh [SECONDS] [NAME...]
set -euo pipefail
seconds="${1:-60}"
case "$seconds" in
  ''|*[!0-9]*) echo "usage: $0 [SECONDS] [NAME...]" >&2; exit 2 ;;
esac
shift || true
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
jobs="${VARNEK_JOBS:-$(nproc)}"
names=("$@")
if [ "${#names[@]}" -eq 0 ]; then
  names=(deframer download_xml fastboot_replies sparse_image emergency_replies settings_file)
fi

# Every library the fuzzers link is instrumented for coverage and the sanitizers; the fuzzers
# are built once, together.
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNEK_FUZZ=ON -DVARNEK_GUI=OFF -DVARNEK_BENCH=OFF \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer" \
  >/dev/null
targets=()
for name in "${names[@]}"; do targets+=("fuzz_$name"); done
cmake --build "$build" --target "${targets[@]}" -j "$jobs"

# The fuzzers run side by side, as many at once as there are cores: each still gets its own
# SECONDS, and CI's time for them shrinks with the cores it has.
run_one() {
  local name=$1
  local corpus="$build/corpus/$name"
  mkdir -p "$corpus" "$build/artifacts"
  # libFuzzer stops itself after max_total_time; the outer limit only guards against a hang.
  timeout --kill-after=10 "$((seconds + 60))" \
    "$build/bin/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/artifacts/$name-" -print_final_stats=1 \
    "$corpus" "$root/tests/fuzz/corpus/$name" 2>"$build/fuzz_$name.log"
}

status=0
pending=("${names[@]}")
while [ "${#pending[@]}" -gt 0 ]; do
  batch=("${pending[@]:0:$jobs}")
  pending=("${pending[@]:$jobs}")
  pids=()
  for name in "${batch[@]}"; do
    echo "== fuzz_$name for ${seconds}s"
    run_one "$name" &
    pids+=($!)
  done
  for i in "${!batch[@]}"; do
    name=${batch[$i]}
    if ! wait "${pids[$i]}"; then
      echo "== fuzz_$name failed:" >&2
      tail -40 "$build/fuzz_$name.log" >&2
      status=1
    else
      echo "== fuzz_$name:"
      grep -E '^stat::number_of_executed_units|^Done' "$build/fuzz_$name.log" || true
    fi
  done
done
exit "$status"
