#!/usr/bin/env bash
# clang-tidy with the repository's .clang-tidy over the core, the virtual station and the
# programs (the tests and the Qt widgets are left out for the time they cost), on the compile
# database of a configured build folder (default build/). Fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=${VARNEK_JOBS:-2}
if [ ! -f "$build/compile_commands.json" ]; then
  echo "no $build/compile_commands.json: configure the build first" >&2
  exit 1
fi
root=$(pwd)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
if ! run-clang-tidy -p "$build" -j "$jobs" -quiet \
     "^$root/(app|config|discovery|dload|fastboot|firehose|hdlcport|imagefile|log|platform|sim|tools)/" >"$out" 2>&1 ||
   grep -qE '(warning|error):' "$out"; then
  grep -E -A3 '(warning|error):' "$out" | head -100 >&2
  echo "clang-tidy found the above" >&2
  exit 1
fi
echo "clang-tidy clean"
