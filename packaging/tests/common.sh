# Shared by the packaging checks. Sourced; exit 77 tells ctest "skipped".
set -euo pipefail

skip() {
    echo "SKIPPED: $*"
    exit 77
}

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# A UDP port on 127.0.0.1 that nothing listens on at the moment.
free_udp_port() {
    python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Starts "$@" with stdout into $1's file, waits up to 10 s for the running
# line, stops it with SIGTERM and expects status 0. Usage: run_headless OUT CMD...
run_headless() {
    local out=$1
    shift
    "$@" >"$out" 2>&1 &
    local pid=$! i
    for i in $(seq 1 100); do
        grep -q "TUNNELING SERVER IS RUNNING." "$out" && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    grep -q "TUNNELING SERVER IS RUNNING." "$out" || { kill -9 "$pid" 2>/dev/null || true; cat "$out"; fail "no running line from $*"; }
    kill -TERM "$pid"
    local status=0
    wait "$pid" || status=$?
    [ "$status" -eq 0 ] || { cat "$out"; fail "stopped with status $status: $*"; }
}
