#!/usr/bin/env bash
# Builds and runs the tests: every test under the default build and under
# AddressSanitizer + UBSan, the concurrency tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
for preset in default asan tsan; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done

# The descriptors fuzz target for a minute under the fuzz preset (clang), from a
# copy of its seed corpus so that the inputs it finds stay out of the repository.
echo "=== fuzz"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
fuzz_corpus=$(mktemp -d)
trap 'rm -rf "$fuzz_corpus"' EXIT
cp fuzz/corpus/descriptors_fuzz/* "$fuzz_corpus"/
build/fuzz/fuzz/descriptors_fuzz "$fuzz_corpus" -max_total_time=60 -rss_limit_mb=4096
