#!/usr/bin/env bash
# The core never prints: what it has for a person goes through the operator prompt or the
# diagnostics. Fails when a source below the front ends (the programs under tools/ and ui/)
# writes to the standard streams itself.
set -euo pipefail
cd "$(dirname "$0")/.."
core=(platform log config discovery hdlcport dload fastboot app sim)
pattern='\b(printf|vprintf|puts|putchar|perror)[[:space:]]*\(|\b(stdout|stderr|STDOUT_FILENO|STDERR_FILENO)\b|std::(cout|cerr|clog)\b'
# Comments may name the streams; code may not. Each line is matched with its comment cut off.
hits=$(for f in $(git ls-files -- "${core[@]/%//*.cpp}" "${core[@]/%//*.h}"); do
         sed -e 's|//.*$||' "$f" | grep -n -E "$pattern" | sed -e "s|^|$f:|"
       done || true)
if [ -n "$hits" ]; then
  echo "The core prints; route these lines through the operator prompt or the diagnostics:" >&2
  echo "$hits" >&2
  exit 1
fi
echo "core prints nothing"
