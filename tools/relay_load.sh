#!/usr/bin/env bash
# Builds the relay load run in a release tree and runs it.
#   tools/relay_load.sh [seconds per scenario] [relays] [idle sockets]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-media-rel}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTS_SANITIZE=OFF -DSTS_BENCH=ON -DSTS_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target relay_load
"$build/bench/relay_load" "${1:-3}" "${2:-2000}" "${3:-10000}"
