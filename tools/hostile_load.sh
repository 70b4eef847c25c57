#!/usr/bin/env bash
# Builds a Release tree and runs the hostile-load run: legitimate users
# register and place calls with audio while the Listen Port is flooded.
#   tools/hostile_load.sh [--seconds S] [--attack-rate N] [--max-users N] [--strict-learning 0|1]
#                         [--hep 0|1] [--call-records FILE]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-rel}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTS_SANITIZE=OFF -DSTS_TESTS=OFF -DSTS_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target sip-tunnel-server hostile_load >&2
# The server reads unset values from the settings: keep the operator's out of it.
export XDG_CONFIG_HOME=$(mktemp -d)
trap 'rm -rf "$XDG_CONFIG_HOME"' EXIT
"$build/bench/hostile_load" --server "$build/sip-tunnel-server" "$@"
