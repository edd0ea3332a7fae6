#!/usr/bin/env bash
# Every C++ source of the repository is laid out as .clang-format says; prints the first
# differences and fails otherwise. Fix with: git ls-files '*.cpp' '*.h' | xargs clang-format -i
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
echo "formatting clean"
