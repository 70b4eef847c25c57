#!/usr/bin/env bash
# Builds a Release tree and runs the REGISTER load: tunnel against direct,
# then with 10 000 registered users. Extra arguments go to register_load
# (--seconds S, --window W, --users N).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-engine-rel}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTS_SANITIZE=OFF -DSTS_TESTS=OFF -DSTS_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target sip-tunnel-server register_load
# The server reads unset values from the settings: keep the operator's out of it.
export XDG_CONFIG_HOME=$(mktemp -d)
trap 'rm -rf "$XDG_CONFIG_HOME"' EXIT
"$build/bench/register_load" --server "$build/sip-tunnel-server" "$@"
