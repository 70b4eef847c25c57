#!/usr/bin/env bash
# A fleet on one machine, in network namespaces made here and removed at the
# end: three tunnel servers (two workers each) behind a stateless nftables
# balancer that keeps each client's source address and port on one server,
# Kamailio as the SIP server in a namespace of its own, and 30 users with a
# tunnel client each in three client namespaces. Users on different servers
# call each other with audio; one server is stopped mid-run, the balancer
# hands its share to the others, and its users come back by registering
# again while the calls and users of the others go on untouched.
#
# Usage: tools/e2e_fleet.sh [BUILD_DIR]   (given: must hold both programs;
#        default: build-e2e-rel, a Release tree built when missing)
# Exit status: 0 passed, 1 failed, 77 skipped (no namespaces here, or a tool
# is missing; the reason is printed). Every address is in 198.18.0.0/15, the
# range set aside for test networks, and lives only in these namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${1:-}

skip() { echo "fleet: skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "making network namespaces needs root"
for tool in ip nft kamailio python3; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done
if [ -z "$build" ]; then
    build=build-e2e-rel
    if [ ! -x "$build/sip-tunnel-server" ] || [ ! -x "$build/sip-tunnel-client" ]; then
        cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTS_TESTS=OFF -DSTS_BENCH=OFF >/dev/null
        cmake --build "$build" -j2 --target sip-tunnel-server sip-tunnel-client
    fi
fi
for program in sip-tunnel-server sip-tunnel-client; do
    [ -x "$build/$program" ] || { echo "fleet: $build/$program is not built"; exit 1; }
done
build=$(cd "$build" && pwd)

servers=3
clientNamespaces=3
usersPerNamespace=10
buckets=12           # the balancer's hash buckets, dealt out over the servers
vip=198.18.0.80      # the fleet's one address for the users
port=8891
kam=198.18.20.2

prefix="stsfleet$$"
work=$(mktemp -d)
namespaces=()
pids=()
cleanup() {
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do wait "${pids[i]}" 2>/dev/null || true; done
    for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
    if [ "${keep:-0}" = 1 ]; then echo "fleet: logs kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

lb="${prefix}lb"
ip netns add "$lb" 2>/dev/null || skip "network namespaces are not allowed here"
namespaces+=("$lb")
ip -n "$lb" link set lo up
ip netns exec "$lb" sysctl -qw net.ipv4.ip_forward=1 net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0

# A namespace behind the balancer on subnet 198.18.NET.0/24: the balancer is
# .1, the namespace .2 with its default route through the balancer.
attach() {
    local ns=$1 net=$2 link="l$2"
    ip netns add "$ns"
    namespaces+=("$ns")
    ip -n "$lb" link add "$link" type veth peer name eth0 netns "$ns"
    ip -n "$lb" addr add "198.18.$net.1/24" dev "$link"
    ip -n "$lb" link set "$link" up
    ip -n "$ns" addr add "198.18.$net.2/24" dev eth0
    ip -n "$ns" link set lo up
    ip -n "$ns" link set eth0 up
    ip -n "$ns" route add default via "198.18.$net.1"
}

server_ip() { echo "198.18.$((10 + $1)).2"; }

# The balancer: a datagram for the fleet's address goes to the server of its
# bucket, a hash of its source address and port; the servers' answers from
# their Listen Port leave with the fleet's address. Stateless (no connection
# tracking), so a new map takes effect with the next datagram. Media and the
# servers' SIP towards Kamailio carry the servers' own addresses.
write_rules() {
    local map="" b target
    for ((b = 0; b < buckets; b++)); do
        target=$("$@" "$b")
        map+="${map:+, }$b : $(server_ip "$target")"
    done
    local all=""
    for ((s = 0; s < servers; s++)); do all+="${all:+, }$(server_ip "$s")"; done
    cat <<RULES
flush chain ip fleet steer
add rule ip fleet steer ip daddr $vip udp dport $port notrack ip daddr set jhash ip saddr . udp sport mod $buckets seed 0x5e55 map { $map }
add rule ip fleet steer ip saddr { $all } udp sport $port notrack ip saddr set $vip
RULES
}
every_server() { echo $(($1 % servers)); }
# Without the stopped server, its buckets dealt out over the others; every
# other bucket stays where it was, so nobody else moves.
without_stopped() {
    local b=$1
    if [ $((b % servers)) -eq "$stopped" ]; then
        local others=() s
        for ((s = 0; s < servers; s++)); do [ "$s" -ne "$stopped" ] && others+=("$s"); done
        echo "${others[$((b / servers % ${#others[@]}))]}"
    else
        echo $((b % servers))
    fi
}

attach "${prefix}k" 20
for ((s = 0; s < servers; s++)); do attach "${prefix}s$s" $((10 + s)); done
for ((c = 0; c < clientNamespaces; c++)); do attach "${prefix}c$c" $((30 + c)); done
{
    echo "add table ip fleet"
    echo "add chain ip fleet steer { type filter hook prerouting priority raw; policy accept; }"
    write_rules every_server
} >"$work/fleet.nft"
ip netns exec "$lb" nft -f "$work/fleet.nft"
stopped=$((servers - 1))
write_rules without_stopped >"$work/outage.nft"

# Kamailio, the registrar, in its namespace.
mkdir -p "$work/kamailio"
ip netns exec "${prefix}k" kamailio -f "$src/tests/e2e/kamailio.cfg" -A KAMPORT=5060 -l "udp:$kam:5060" \
    -DD -E -Y "$work/kamailio" -P "$work/kamailio/kamailio.pid" >"$work/kamailio.log" 2>&1 &
pids+=($!)

# The servers, each advertising its own address so that media goes straight
# to it, each logging its SIP so the phones can tell who serves whom.
export XDG_CONFIG_HOME=$work/config
serverPids=()
for ((s = 0; s < servers; s++)); do
    mkdir -p "$work/s$s"
    (cd "$work/s$s" && exec ip netns exec "${prefix}s$s" "$build/sip-tunnel-server" --headless \
        --listen-ip "$(server_ip "$s")" --listen-port "$port" --remote-ip "$kam" --remote-port 5060 \
        --workers 2 --diagnostic) >"$work/s$s/server.log" 2>&1 &
    pids+=($!)
    serverPids+=($!)
done

wait_for() {
    local log=$1 text=$2 i
    for ((i = 0; i < 300; i++)); do
        grep -q -- "$text" "$log" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "fleet: timed out waiting for '$text' in $log:"
    cat "$log"
    keep=1
    exit 1
}
wait_for "$work/kamailio.log" "Listening on"
for ((s = 0; s < servers; s++)); do wait_for "$work/s$s/server.log" "TUNNELING SERVER IS RUNNING."; done

# A tunnel client per user, all towards the fleet's address.
users=()
for ((c = 0; c < clientNamespaces; c++)); do
    for ((u = 0; u < usersPerNamespace; u++)); do
        name="u$c$u"
        ip netns exec "${prefix}c$c" "$build/sip-tunnel-client" --server "$vip:$port" \
            --local-ip "198.18.$((30 + c)).2" --local-port 0 >"$work/$name.log" 2>&1 &
        pids+=($!)
        users+=("$name ${prefix}c$c 198.18.$((30 + c)).2")
    done
done
config=$work/fleet.json
{
    echo '{"domain": "'"$kam"'", "users": ['
    sep=""
    for entry in "${users[@]}"; do
        read -r name ns address <<<"$entry"
        wait_for "$work/$name.log" "phones on"
        clientPort=$(sed -n 's/.*phones on [0-9.]*:\([0-9]*\),.*/\1/p' "$work/$name.log")
        printf '%s{"name": "%s", "netns": "%s", "ip": "%s", "client": %s}\n' "$sep" "$name" "$ns" "$address" "$clientPort"
        sep=","
    done
    echo '], "servers": ['
    sep=""
    for ((s = 0; s < servers; s++)); do
        printf '%s{"ip": "%s", "log": "%s"}\n' "$sep" "$(server_ip "$s")" "$work/s$s/TunnelServerLog.txt"
        sep=","
    done
    echo "], \"stopped\": $stopped,"
    echo "\"outage\": \"kill -TERM ${serverPids[stopped]} && ip netns exec $lb nft -f $work/outage.nft\"}"
} >"$config"

echo "fleet: $servers servers, ${#users[@]} users in $clientNamespaces namespaces, Kamailio at $kam"
if ! timeout 240 python3 "$src/tests/e2e/fleet_phones.py" "$config"; then
    keep=1
    exit 1
fi
# The stopped server ended cleanly; the others still run.
status=0
wait "${serverPids[stopped]}" || status=$?
[ "$status" -eq 0 ] || { echo "fleet: the stopped server exited with $status"; keep=1; exit 1; }
for ((s = 0; s < servers; s++)); do
    [ "$s" -eq "$stopped" ] && continue
    kill -0 "${serverPids[s]}" 2>/dev/null || { echo "fleet: server $s is gone"; keep=1; exit 1; }
done
echo "fleet: passed"
