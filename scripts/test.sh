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

# The fuzz targets for a minute each under the fuzz preset (clang), the
# descriptors and the private interface side by side, each from a copy of its
# seed corpus so that the inputs they find stay out of the repository.
echo "=== fuzz"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
fuzz_work=$(mktemp -d)
trap 'rm -rf "$fuzz_work"' EXIT
pids=()
for target in descriptors_fuzz asio_interface_fuzz; do
  mkdir -p "$fuzz_work/$target"
  cp fuzz/corpus/$target/* "$fuzz_work/$target"/
  build/fuzz/fuzz/$target "$fuzz_work/$target" -max_total_time=60 -rss_limit_mb=4096 \
    -artifact_prefix="$fuzz_work/$target-" > "$fuzz_work/$target.log" 2>&1 &
  pids+=($!)
done
fuzz_failed=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then fuzz_failed=1; fi
done
for target in descriptors_fuzz asio_interface_fuzz; do
  echo "--- $target"
  tail -n 30 "$fuzz_work/$target.log"
done
exit $fuzz_failed
