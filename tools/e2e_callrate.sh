#!/usr/bin/env bash
# Highest steady call rate with zero failed calls, through the tunnel and,
# in the same run, from the SIPp phone straight to the SIPp answering side.
# Each step runs RATE calls per second for SECONDS seconds (INVITE, 180, 200,
# ACK, 1 s pause, BYE, 200; no audio, so every call still gets its relay and
# client media port but the figure is about signalling), with a fresh server,
# client and answering side per step.
# Usage: tools/e2e_callrate.sh [SECONDS] [RATES...]
#   defaults: 10 s per step, rates 100 200 400 600 800 1000 1200
#   BUILD=dir picks the build (default build-e2e-rel, built when missing)
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/e2e_common.sh
seconds=${1:-10}
shift || true
rates=("$@")
[ ${#rates[@]} -gt 0 ] || rates=(100 200 400 600 800 1000 1200)
build=${BUILD:-build-e2e-rel}
if [ ! -x "$build/sip-tunnel-server" ] || [ ! -x "$build/sip-tunnel-client" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTS_TESTS=OFF -DSTS_BENCH=OFF >/dev/null
    cmake --build "$build" -j2 --target sip-tunnel-server sip-tunnel-client
fi
scenario=$PWD/tests/e2e/uac_call_signalling.xml
work=$(mktemp -d)
trap 'stop_all' EXIT
export XDG_CONFIG_HOME=$work/config
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true   # one relay socket per call at the server

# Runs one step towards 127.0.0.1:$1; prints "ok" or "FAIL(successful/failed)".
run_phone() {
    local target=$1 rate=$2 log=$3 calls=$((rate * seconds))
    sipp -sf "$scenario" "127.0.0.1:$target" -i 127.0.0.1 -p "$(free_port)" -mp "$(free_port_range)" \
        -m "$calls" -r "$rate" -l $((rate * 4)) -recv_timeout 10000 -timeout $((seconds * 4 + 30)) -nostdin \
        >"$log" 2>&1 || true
    local ok failed
    ok=$(sipp_count "$log" "Successful call")
    failed=$(sipp_count "$log" "Failed call")
    if [ "${ok:-0}" = "$calls" ] && [ "${failed:-1}" = 0 ]; then echo ok; else echo "FAIL($ok/$failed)"; fi
}

best_direct=0 best_tunnel=0
printf '%-8s %-14s %-14s\n' "cps" "direct" "tunnel"
for rate in "${rates[@]}"; do
    uas=$(free_port)
    start_bg "$work/uas.log" sipp -sn uas -i 127.0.0.1 -p "$uas" -mp "$(free_port_range)" -nostdin
    sleep 0.5
    direct=$(run_phone "$uas" "$rate" "$work/direct-$rate.log")
    stop_all

    uas=$(free_port) listen=$(free_port) client=$(free_port)
    start_bg "$work/uas.log" sipp -sn uas -i 127.0.0.1 -p "$uas" -mp "$(free_port_range)" -nostdin
    start_bg "$work/server.log" "$build/sip-tunnel-server" --headless --listen-ip 127.0.0.1 --listen-port "$listen" \
        --remote-ip 127.0.0.1 --remote-port "$uas" --no-diagnostic
    wait_for "$work/server.log" "TUNNELING SERVER IS RUNNING."
    start_bg "$work/client.log" "$build/sip-tunnel-client" --server "127.0.0.1:$listen" --local-port "$client"
    wait_for "$work/client.log" "tunnel server"
    tunnel=$(run_phone "$client" "$rate" "$work/tunnel-$rate.log")
    stop_all

    printf '%-8s %-14s %-14s\n' "$rate" "$direct" "$tunnel"
    [ "$direct" = ok ] && best_direct=$rate
    [ "$tunnel" = ok ] && best_tunnel=$rate
done
echo "highest steady rate with zero failed calls: direct $best_direct cps, through the tunnel $best_tunnel cps"
echo "logs in $work"
