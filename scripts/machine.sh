#!/usr/bin/env bash
# Builds and runs the main job: the simulated machine with the built-in unit.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target machine
# After its descriptor report the main job streams both directions through the
# Windows path for a few seconds, writing what the unit played to a WAV file,
# then runs a session on the private interface of the loopback unit and an ASIO
# host on the ASIO driver, unless the caller chose its own lengths and file.
args=("$@")
case " $* " in
    *" --stream "*) ;;
    *) args+=(--stream 5) ;;
esac
case " $* " in
    *" --wav "*) ;;
    *) args+=(--wav build/default/machine-played.wav) ;;
esac
case " $* " in
    *" --asio "*) ;;
    *) args+=(--asio 3) ;;
esac
case " $* " in
    *" --asio-host "*) ;;
    *) args+=(--asio-host 3) ;;
esac
exec build/default/tools/machine/machine "${args[@]}"
