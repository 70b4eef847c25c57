# Shared by the end-to-end scripts: free ports, background programs started
# and always stopped by their own PIDs, and SIPp's closing figures. Sourced.

E2E_PIDS=()

# A UDP port on 127.0.0.1 that nothing was bound to a moment ago.
free_port() {
    python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# An even UDP port p on 127.0.0.1 such that p .. p+3 were free a moment ago,
# below the kernel's ephemeral range: SIPp binds its audio at -mp and its
# video two ports above, and gives up when either is taken.
free_port_range() {
    python3 -c '
import random, socket
for _ in range(200):
    base = random.randrange(20000, 32000, 2)
    held = []
    try:
        for port in range(base, base + 4):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            held.append(s)
            s.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        for s in held:
            s.close()
    print(base)
    break
'
}

# Starts a program in the background, output to the file given first.
start_bg() {
    local log=$1
    shift
    "$@" >"$log" 2>&1 &
    E2E_PIDS+=($!)
}

# Stops every program this script started, newest first.
stop_all() {
    local i
    for ((i = ${#E2E_PIDS[@]} - 1; i >= 0; i--)); do
        kill "${E2E_PIDS[i]}" 2>/dev/null || true
    done
    for ((i = ${#E2E_PIDS[@]} - 1; i >= 0; i--)); do
        wait "${E2E_PIDS[i]}" 2>/dev/null || true
    done
    E2E_PIDS=()
}

# Waits up to 10 s for text to appear in a log file.
wait_for() {
    local log=$1 text=$2 i
    for ((i = 0; i < 100; i++)); do
        grep -q -- "$text" "$log" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "timed out waiting for '$text' in $log" >&2
    return 1
}

# The last figure of a row of SIPp's closing statistics, e.g. "Failed call".
sipp_count() {
    grep -- "$2" "$1" | tail -n 1 | awk -F'|' '{gsub(/ /, "", $3); print $3}'
}
