#!/usr/bin/env bash
# Relay load run: SIPp calls through the tunnel client and the server at each
# RATE calls per second for SECONDS seconds (INVITE with an audio offer, 200
# with an answer, ACK, 1 s pause, BYE, 200; every call gets its relay), with
# a fresh server, client and answering side per rate. The answering side
# fails any call whose offer names audio port 0, so "port 0" counts the calls
# whose relay found no port. Reports the server's live relays and open
# descriptors when the calls have ended, and again once the last BYE's 200
# is 32 s (plus a second for the timer) behind.
# Usage: tools/relay_callrate.sh [SECONDS] [RATES...]
#   defaults: 10 s, 1000 calls/s
#   BUILD=dir picks the build (default build-e2e-rel, built when missing)
#   MEDIA_PORTS=MIN-MAX is handed to the server (default: its own default)
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/e2e_common.sh
seconds=${1:-10}
shift || true
rates=("$@")
[ ${#rates[@]} -gt 0 ] || rates=(1000)
build=${BUILD:-build-e2e-rel}
if [ ! -x "$build/sip-tunnel-server" ] || [ ! -x "$build/sip-tunnel-client" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTS_TESTS=OFF -DSTS_BENCH=OFF >/dev/null
    cmake --build "$build" -j2 --target sip-tunnel-server sip-tunnel-client
fi
caller=$PWD/tests/e2e/uac_call_signalling.xml
answerer=$PWD/tests/e2e/uas_offer_port.xml
work=$(mktemp -d)
trap 'stop_all' EXIT
export XDG_CONFIG_HOME=$work/config
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true # a socket per call in client and server
media_ports=()
[ -z "${MEDIA_PORTS:-}" ] || media_ports=(--media-ports "$MEDIA_PORTS")

# "<relays> <descriptors> <drops>" of the server process: its UDP sockets
# other than the Listen Port and the one user's socket, every open
# descriptor, and the datagrams its sockets' full receive queues dropped.
server_sockets() {
    python3 - "$1" <<'PY'
import os, sys
pid = sys.argv[1]
fds = os.listdir(f"/proc/{pid}/fd")
inodes = set()
for fd in fds:
    try:
        target = os.readlink(f"/proc/{pid}/fd/{fd}")
    except OSError:
        continue
    if target.startswith("socket:["):
        inodes.add(target[8:-1])
udp = drops = 0
with open(f"/proc/{pid}/net/udp") as table:
    next(table)
    for line in table:
        fields = line.split()
        if fields[9] in inodes:
            udp += 1
            drops += int(fields[12])
print(max(udp - 2, 0), len(fds), drops)
PY
}

# The cumulative figure of a column of SIPp's statistics file.
stat_count() {
    awk -F';' -v name="$2" 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == name) c = i } END { print (c ? $c : -1) }' "$1"
}

printf '%-6s %-12s %-7s %-7s %-8s %-16s %-16s %s\n' cps calls failed "port 0" "cps got" "end relays/fds" \
    "+33 s relays/fds" "drops"
for rate in "${rates[@]}"; do
    calls=$((rate * seconds))
    uas=$(free_port) listen=$(free_port) client=$(free_port)
    rm -f "$work/uas-$rate.csv"
    start_bg "$work/uas-$rate.log" sipp -sf "$answerer" -i 127.0.0.1 -p "$uas" -mp "$(free_port_range)" -m "$calls" \
        -nostdin -timeout $((seconds * 4 + 60)) -trace_stat -fd 1 -stf "$work/uas-$rate.csv"
    start_bg "$work/server-$rate.log" "$build/sip-tunnel-server" --headless --listen-ip 127.0.0.1 \
        --listen-port "$listen" --remote-ip 127.0.0.1 --remote-port "$uas" --no-diagnostic "${media_ports[@]}"
    server_pid=${E2E_PIDS[-1]}
    wait_for "$work/server-$rate.log" "TUNNELING SERVER IS RUNNING."
    start_bg "$work/client-$rate.log" "$build/sip-tunnel-client" --server "127.0.0.1:$listen" --local-port "$client"
    wait_for "$work/client-$rate.log" "tunnel server"

    started=$(date +%s.%N)
    sipp -sf "$caller" "127.0.0.1:$client" -i 127.0.0.1 -p "$(free_port)" -mp "$(free_port_range)" \
        -m "$calls" -r "$rate" -l $((rate * 4)) -recv_timeout 10000 -timeout $((seconds * 4 + 30)) -nostdin \
        >"$work/uac-$rate.log" 2>&1 || true
    ended=$(date +%s.%N)
    read -r relays_end fds_end drops < <(server_sockets "$server_pid")
    sleep 34
    read -r relays_later fds_later _ < <(server_sockets "$server_pid")
    stop_all

    ok=$(sipp_count "$work/uac-$rate.log" "Successful call")
    failed=$(sipp_count "$work/uac-$rate.log" "Failed call")
    zero=$(stat_count "$work/uas-$rate.csv" "FailedRegexpShouldntMatch(C)")
    got=$(python3 -c "print(round(${ok:-0} / max($ended - $started - 1.0, 0.001)))")
    printf '%-6s %-12s %-7s %-7s %-8s %-16s %-16s %s\n' "$rate" "${ok:-0}/$calls" "${failed:-?}" "$zero" "$got" \
        "$relays_end/$fds_end" "$relays_later/$fds_later" "$drops"
done
echo "(cps got: successful calls per second of the phone's run, less the 1 s each call lasts;"
echo " drops: datagrams the server's full receive queues dropped during the run)"
echo "logs in $work"
