#!/usr/bin/env bash
# Fuzzes the HDLC deframer for at most SECONDS seconds (default 60) with libFuzzer.
# Exit status is non-zero when the fuzzer finds a crash or the build fails.
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
seconds="${1:-60}"
case "$seconds" in
  ''|*[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;;
esac
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
jobs="${VARNEK_JOBS:-2}"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNEK_FUZZ=ON -DVARNEK_GUI=OFF >/dev/null
cmake --build "$build" --target fuzz_deframer -j "$jobs"

corpus="$build/corpus/deframer"
artifacts="$build/artifacts/"
mkdir -p "$corpus" "$artifacts"
# A few seeds: a framed probe, an escaped frame, a bad CRC.
printf '\x10\x03\x7e\x0c\x14\x3a\x7e' > "$corpus/seed-probe"
printf '\x3f\x01\x7e\x7d\x5e\x7d\x5d\x7e' > "$corpus/seed-escapes"
printf '\x20\x02\x7e\x0c\x14\x3b\x7e\x00\x7e' > "$corpus/seed-badcrc"

# libFuzzer stops itself after max_total_time; the outer limit only guards against a hang.
timeout --kill-after=10 "$((seconds + 60))" \
  "$build/bin/fuzz_deframer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$artifacts" -print_final_stats=1 "$corpus"
