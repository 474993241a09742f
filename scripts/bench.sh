#!/usr/bin/env bash
# Builds and runs every benchmark program (bench/*_bench.cpp) of the default build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default
for program in build/default/bench/*_bench; do
  echo "=== $(basename "$program")"
  "$program" "$@"
done
