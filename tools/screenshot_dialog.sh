#!/usr/bin/env bash
# Renders the main dialog to docs/screenshots/console-stopped.png and
# console-running.png on a private X server (Xvfb), drawn by the real xcb
# platform with the fonts the program uses. Builds console_tests in a release
# build dir of its own (BUILD_DIR, default build-screenshots).
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/packages.sh
install_missing "${RUN_PACKAGES[@]}" xvfb libgtest-dev

build=${BUILD_DIR:-build-screenshots}
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTS_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target console_tests

out=$PWD/docs/screenshots
mkdir -p "$out"
display=${SCREENSHOT_DISPLAY:-:97}
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true' EXIT
# Wait at most five seconds for the server's socket.
for _ in $(seq 50); do
    [ -S "/tmp/.X11-unix/X${display#:}" ] && break
    sleep 0.1
done
[ -S "/tmp/.X11-unix/X${display#:}" ] || { echo "Xvfb did not start on $display" >&2; exit 1; }

# X and font libraries keep caches until exit; that is no leak of ours.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
DISPLAY=$display QT_QPA_PLATFORM=xcb STS_SCREENSHOT_DIR=$out \
    "$build/tests/console_tests" --gtest_filter='ScreenshotTool.*'
ls -l "$out"/console-stopped.png "$out"/console-running.png
