#!/usr/bin/env bash
# Builds and runs the main job: the simulated machine with the built-in unit.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target machine
exec build/default/tools/machine/machine "$@"
