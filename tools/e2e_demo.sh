#!/usr/bin/env bash
# A call through the tunnel on one machine, in about a minute:
#   SIPp phone -> sip-tunnel-client -> sip-tunnel-server -> SIPp answering side
# with G.711 audio that the answering side echoes back through the relay.
# Usage: tools/e2e_demo.sh [CALLS]   (BUILD=dir picks the build, default build-e2e-rel)
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/e2e_common.sh
calls=${1:-3}
build=${BUILD:-build-e2e-rel}
if [ ! -x "$build/sip-tunnel-server" ] || [ ! -x "$build/sip-tunnel-client" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTS_TESTS=OFF -DSTS_BENCH=OFF >/dev/null
    cmake --build "$build" -j2 --target sip-tunnel-server sip-tunnel-client
fi
work=$(mktemp -d)
trap 'stop_all; echo "logs kept in $work"' EXIT
ln -s /usr/share/sip-tester/g711a.pcap "$work/g711a.pcap"
export XDG_CONFIG_HOME=$work/config   # keep the operator's saved settings out of it

uas=$(free_port) listen=$(free_port) client=$(free_port) phone=$(free_port)
echo "SIP server (SIPp, answers and echoes audio) on 127.0.0.1:$uas"
start_bg "$work/uas.log" sipp -sn uas -i 127.0.0.1 -p "$uas" -mp "$(free_port_range)" -rtp_echo -nostdin
echo "tunnel server, Listen Port $listen"
start_bg "$work/server.log" "$build/sip-tunnel-server" --headless --listen-ip 127.0.0.1 --listen-port "$listen" \
    --remote-ip 127.0.0.1 --remote-port "$uas" --no-diagnostic --show-rates
wait_for "$work/server.log" "TUNNELING SERVER IS RUNNING."
echo "tunnel client, phones on 127.0.0.1:$client"
start_bg "$work/client.log" "$build/sip-tunnel-client" --server "127.0.0.1:$listen" --local-port "$client"
wait_for "$work/client.log" "tunnel server"

echo "phone (SIPp) places $calls call(s) with audio..."
(cd "$work" && sipp -sf "$OLDPWD/tests/e2e/uac_call.xml" "127.0.0.1:$client" -i 127.0.0.1 -p "$phone" \
    -mp "$(free_port_range)" -m "$calls" -r 1 -recv_timeout 10000 -timeout 60 -nostdin >"$work/phone.log" 2>&1) || true
sleep 1
stop_all
echo "successful calls: $(sipp_count "$work/phone.log" "Successful call"), failed: $(sipp_count "$work/phone.log" "Failed call")"
grep "media to server" "$work/client.log" || true
echo "relay rates seen by the server (bytes per second):"
grep -v " 0 B/s, inbound 0 B/s" "$work/server.log" | grep outbound || echo "  none"
