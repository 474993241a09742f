#!/usr/bin/env bash
# Builds the bench preset (optimised, no sanitizers, no tests), runs every
# benchmark program (bench/*_bench.cpp) and prints each timed path's fixed and
# per-byte cost beside its floor's, from the medians of the repetitions.
# BENCH_REPETITIONS (default 3) sets the repetitions; arguments go to every program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset bench >/dev/null
cmake --build --preset bench -j8
results=build/bench/results
rm -rf "$results"
mkdir -p "$results"
for program in build/bench/bench/*_bench; do
  name=$(basename "$program")
  echo "=== $name"
  "$program" --benchmark_repetitions="${BENCH_REPETITIONS:-3}" --benchmark_report_aggregates_only=true \
    --benchmark_out="$results/$name.json" --benchmark_out_format=json "$@"
done
echo "=== summary"
python3 bench/summary.py "$results"/*.json
