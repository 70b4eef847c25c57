#!/usr/bin/env bash
# Builds a Release tree and runs the workers' load: the server with 1 and
# then 2 workers in one run; server CPU per REGISTER round trip and per
# relayed packet, the rates reached, and how 1000 users spread over the
# workers. Extra arguments go to workers_load (--seconds S, --users N,
# --calls C).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-rel}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTS_SANITIZE=OFF -DSTS_TESTS=OFF -DSTS_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target sip-tunnel-server workers_load
# The server reads unset values from the settings: keep the operator's out of it.
export XDG_CONFIG_HOME=$(mktemp -d)
trap 'rm -rf "$XDG_CONFIG_HOME"' EXIT
"$build/bench/workers_load" --server "$build/sip-tunnel-server" "$@"
