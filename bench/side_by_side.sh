#!/usr/bin/env bash
# The server side by side with its peers, in one invocation, on this machine:
#  - SIP: enveloped REGISTER round trips through the tunnel server against
#    the same REGISTERs in plain text through Kamailio (one worker, stateless
#    forward, -x tlsf, disable_tcp=yes; bench/kamailio_forward.cfg);
#  - media: enveloped RTP through the tunnel's relays against a plain C
#    forwarder (bench/plain_forwarder.c: one recvfrom and one sendto per
#    readiness, no cipher), with 200 and with 2000 calls.
# Every peer runs pinned to CPU 0, the C load generator (bench/loadgen.c) to
# CPU 1; all traffic is on 127.0.0.1. The scenarios take turns round after
# round (A/B/A/B), so that the load the machine carries from elsewhere falls
# on both; the summary gives each figure's median and the median of the
# ratios of the same round.
#
#   bench/side_by_side.sh [--seconds S] [--rounds N] [--users N] [--window W]
#                         [--rate PPS] [--tick-us T] [--calls "200 2000"]
#                         [--only sip|media] [--uring-forwarder] [--statistics-off]
#                         [--profile DIR]
#
# Defaults: 5 s per run, 5 rounds, 1000 users with 64 REGISTERs in flight,
# 100 000 packets/s offered in all (both directions, half each way) in a
# burst every 1000 us.
# --uring-forwarder: the media runs also take bench/uring_forwarder.c, the
# plain forwarder on io_uring completions (multishot receives into provided
# buffers, no epoll), as a third peer: what such a receive path would save.
# --statistics-off: the media runs also take the server built with
# -DSTS_RELAY_STATISTICS=OFF (in BUILD_DIR-nostats), whose relays keep no RTP
# statistics, as a peer of the relay: what the statistics cost per packet.
# --profile DIR: afterwards, one more run of each scenario under
# `perf record -e cpu-clock` (hardware counters are not needed), summarised
# in DIR/<scenario>.txt: the top ten symbols by own time and the kernel's
# share. Environment: BUILD_DIR (default build-bench), STS_SEND_METHOD (passed
# on to the server).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=5
rounds=5
users=1000
window=64
rate=100000
tick=1000
calls_list="200 2000"
only=""
uring=""
nostats=""
profile_dir=""
while [ $# -gt 0 ]; do
    case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --users) users=$2; shift 2 ;;
    --window) window=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --tick-us) tick=$2; shift 2 ;;
    --calls) calls_list=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --uring-forwarder) uring=1; shift ;;
    --statistics-off) nostats=1; shift ;;
    --profile) profile_dir=$(realpath -m "$2"); shift 2 ;;
    *) echo "usage: bench/side_by_side.sh [--seconds S] [--rounds N] [--users N] [--window W] [--rate PPS] [--tick-us T] [--calls \"200 2000\"] [--only sip|media] [--uring-forwarder] [--statistics-off] [--profile DIR]" >&2; exit 2 ;;
    esac
done

. tools/packages.sh
install_missing "${BENCH_PACKAGES[@]}"

build=${BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTS_TESTS=OFF -DSTS_BENCH=ON >/dev/null
targets=(sip-tunnel-server load_payloads loadgen plain_forwarder)
[ -z "$uring" ] || targets+=(uring_forwarder)
cmake --build "$build" -j2 --target "${targets[@]}" >/dev/null
if [ -n "$nostats" ]; then
    cmake -S . -B "$build-nostats" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTS_TESTS=OFF -DSTS_BENCH=OFF \
        -DSTS_RELAY_STATISTICS=OFF >/dev/null
    cmake --build "$build-nostats" -j2 --target sip-tunnel-server >/dev/null
fi

if [ "$(nproc)" -ge 2 ]; then
    peer_cpu=(taskset -c 0)
    load_cpu=(taskset -c 1)
else
    echo "one CPU only: nothing is pinned, the figures mean little" >&2
    peer_cpu=()
    load_cpu=()
fi

work=$(mktemp -d)
started=()
cleanup() {
    local pid
    for pid in "${started[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${started[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
export XDG_CONFIG_HOME=$work # the server reads unset values from there

# A base port with 25 free UDP ports above it (the load generator's sockets),
# below the ephemeral range, and single free ports for the peers.
free_base() {
    python3 - <<'EOF'
import random, socket
for _ in range(200):
    base = random.randrange(20000, 30000 - 32)
    held = []
    try:
        for port in range(base, base + 25):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            held.append(s)
            s.bind(("127.0.0.1", port))
        print(base)
        break
    except OSError:
        pass
    finally:
        for s in held:
            s.close()
EOF
}
free_port() {
    python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("", 0)); print(s.getsockname()[1])'
}
# Waits (at most 10 s) until file holds text.
wait_for() {
    local file=$1 text=$2 i
    for i in $(seq 1 100); do
        grep -q "$text" "$file" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "side_by_side: no \"$text\" in $file:" >&2
    cat "$file" >&2
    return 1
}
# All processes of a process tree, comma-separated.
tree_pids() {
    local pids=$1 child
    for child in $(pgrep -P "$1" || true); do
        pids="$pids,$(tree_pids "$child")"
    done
    echo "$pids"
}

base=$(free_base)
[ -n "$base" ] || { echo "side_by_side: no free port range" >&2; exit 1; }
stand_in=$((base + 24))
max_calls=$(echo $calls_list | tr ' ' '\n' | sort -n | tail -1)
"$build/bench/load_payloads" --out "$work" --users "$users" --calls "$max_calls" --base-port "$base"
loadgen=("${load_cpu[@]}" "$build/bench/loadgen")
results=$work/results
: >"$results"

# Starts the tunnel server (of the build tree given, default the main one) on
# a free Listen Port; sets tunnel_pid, tunnel_port.
start_tunnel() {
    local name=$1 tree=${2:-$build}
    tunnel_port=$(free_port)
    "${peer_cpu[@]}" "$tree/sip-tunnel-server" --headless --listen-ip 127.0.0.1 --listen-port "$tunnel_port" \
        --remote-ip 127.0.0.1 --remote-port "$stand_in" --no-diagnostic >"$work/$name.log" 2>&1 &
    tunnel_pid=$!
    started+=("$tunnel_pid")
    wait_for "$work/$name.log" "RUNNING"
}

# Runs the load generator; appends "scenario round key=value..." to results.
record() {
    local scenario=$1 round=$2
    shift 2
    local line
    # A run that fails (a port of ours taken by someone else meanwhile) is
    # left out of the summary.
    if ! line=$("${loadgen[@]}" "$@"); then
        echo "  $scenario: failed, left out"
        return 0
    fi
    echo "$scenario $round $line" >>"$results"
    echo "  $scenario: $line"
}

# One more run of a scenario under perf, summarised.
profile() {
    local scenario=$1 pids=$2
    shift 2
    command -v perf >/dev/null || { echo "side_by_side: perf is missing, no profile" >&2; return 0; }
    mkdir -p "$profile_dir"
    local data=$work/$scenario.perf
    perf record -q -e cpu-clock -F 2000 -p "$pids" -o "$data" -- sleep "$((seconds + 2))" >/dev/null 2>&1 &
    local recorder=$!
    # A failed run (a port taken meanwhile, as in record) leaves no profile
    # and stops nothing: the summary still comes.
    if ! "${loadgen[@]}" "$@" >"$profile_dir/$scenario.run"; then
        wait "$recorder" || true
        echo "  profile of $scenario: the run failed, no profile"
        return 0
    fi
    wait "$recorder" || true
    {
        echo "# $scenario: perf record -e cpu-clock -F 2000 -p (the peer) during: loadgen $*"
        echo "# load: $(cat "$profile_dir/$scenario.run")"
        echo "# kernel share (samples in the kernel):"
        perf report -i "$data" --stdio --no-children --sort dso -q 2>/dev/null |
            awk '/\[kernel/ {sum += $1} END {printf "kernel %.1f%%\n", sum}'
        echo "# the relays' RTP statistics (own time of CRtpStatistics and CRtpClockRates):"
        perf report -i "$data" --stdio --no-children --sort sym -q 2>/dev/null |
            awk '/CRtpStatistics|CRtpClockRates/ {sum += $1} END {printf "statistics %.2f%%\n", sum}'
        echo "# top ten symbols by own time:"
        perf report -i "$data" --stdio --no-children --sort sym -q 2>/dev/null | awk 'NF && n++ < 10'
    } >"$profile_dir/$scenario.txt"
    echo "  profile: $profile_dir/$scenario.txt"
}

if [ "$only" != media ]; then
    echo "SIP: $users users, $window REGISTERs in flight, ${seconds} s per run, $rounds rounds"
    start_tunnel tunnel-sip
    sip_tunnel_pid=$tunnel_pid
    sip_tunnel_port=$tunnel_port
    kamailio_port=$(free_port)
    mkdir -p "$work/kamailio"
    "${peer_cpu[@]}" kamailio -f "$PWD/bench/kamailio_forward.cfg" -A "KAMPORT=$kamailio_port" -A "SERVERPORT=$stand_in" \
        -x tlsf -DD -E -Y "$work/kamailio" -P "$work/kamailio/kamailio.pid" -w "$work/kamailio" >"$work/kamailio.log" 2>&1 &
    kamailio_pid=$!
    started+=("$kamailio_pid")
    wait_for "$work/kamailio.log" "Listening on"
    sleep 0.5
    kamailio_pids=$(tree_pids "$kamailio_pid")
    sip_common=(--base-port "$base" --users "$users" --window "$window" --seconds "$seconds")
    for round in $(seq 1 "$rounds"); do
        echo "round $round"
        record tunnel "$round" register --target "$sip_tunnel_port" --payloads "$work/register.enveloped" \
            "${sip_common[@]}" --cpu-pids "$sip_tunnel_pid"
        record kamailio "$round" register --target "$kamailio_port" --payloads "$work/register.plain" \
            "${sip_common[@]}" --cpu-pids "$kamailio_pids"
    done
    if [ -n "$profile_dir" ]; then
        profile tunnel "$sip_tunnel_pid" register --target "$sip_tunnel_port" --payloads "$work/register.enveloped" \
            "${sip_common[@]}" --cpu-pids "$sip_tunnel_pid"
        profile kamailio "$kamailio_pids" register --target "$kamailio_port" --payloads "$work/register.plain" \
            "${sip_common[@]}" --cpu-pids "$kamailio_pids"
    fi
    kill "$sip_tunnel_pid" "$kamailio_pid"
fi

if [ "$only" != sip ]; then
    echo "media: $rate packets/s offered, both directions, a burst every $tick us, ${seconds} s per run, $rounds rounds, calls: $calls_list"
    declare -A relay_pid nostats_pid forwarder_pid uring_pid set_up
    for calls in $calls_list; do
        start_tunnel "tunnel-media-$calls"
        relay_pid[$calls]=$tunnel_pid
        "${load_cpu[@]}" "$build/bench/loadgen" rtp-setup --target "$tunnel_port" --base-port "$base" \
            --invites "$work/invite.enveloped" --calls "$calls" --out "$work/relays-$calls" >/dev/null
        # Calls whose relay found no free port (others' sockets may hold
        # many) are left out, on both sides.
        set_up[$calls]=$(wc -l <"$work/relays-$calls")
        if [ -n "$nostats" ]; then
            start_tunnel "tunnel-nostats-$calls" "$build-nostats"
            nostats_pid[$calls]=$tunnel_pid
            "${load_cpu[@]}" "$build/bench/loadgen" rtp-setup --target "$tunnel_port" --base-port "$base" \
                --invites "$work/invite.enveloped" --calls "${set_up[$calls]}" --out "$work/nostats-$calls" >/dev/null
            if [ "$(wc -l <"$work/nostats-$calls")" -ne "${set_up[$calls]}" ]; then
                echo "side_by_side: the server without statistics set up fewer relays; its runs are left out" >&2
                nostats_pid[$calls]=""
            fi
        fi
        "${peer_cpu[@]}" "$build/bench/plain_forwarder" --calls "${set_up[$calls]}" --user-base "$((base + 8))" \
            --far-base "$((base + 16))" --ports-out "$work/forwarder-$calls" >"$work/forwarder-$calls.log" 2>&1 &
        forwarder_pid[$calls]=$!
        started+=("${forwarder_pid[$calls]}")
        wait_for "$work/forwarder-$calls.log" READY
        if [ -n "$uring" ]; then
            "${peer_cpu[@]}" "$build/bench/uring_forwarder" --calls "${set_up[$calls]}" --user-base "$((base + 8))" \
                --far-base "$((base + 16))" --ports-out "$work/uring-$calls" >"$work/uring-$calls.log" 2>&1 &
            uring_pid[$calls]=$!
            started+=("${uring_pid[$calls]}")
            wait_for "$work/uring-$calls.log" READY
        fi
    done
    for round in $(seq 1 "$rounds"); do
        echo "round $round"
        for calls in $calls_list; do
            media=(--base-port "$base" --calls "${set_up[$calls]}" --rate "$rate" --tick-us "$tick" --seconds "$seconds")
            # The relay without statistics runs next to the relay, before it
            # in every other round, so that neither always comes first.
            relay_run=(record "relay-$calls" "$round" rtp --targets "$work/relays-$calls"
                --user-payload "$work/rtp.enveloped" --far-payload "$work/rtp.plain" "${media[@]}"
                --cpu-pids "${relay_pid[$calls]}")
            nostats_run=(true)
            [ -z "${nostats_pid[$calls]:-}" ] || nostats_run=(record "relay-nostats-$calls" "$round" rtp
                --targets "$work/nostats-$calls" --user-payload "$work/rtp.enveloped" --far-payload "$work/rtp.plain"
                "${media[@]}" --cpu-pids "${nostats_pid[$calls]}")
            if [ $((round % 2)) -eq 1 ]; then
                "${relay_run[@]}"
                "${nostats_run[@]}"
            else
                "${nostats_run[@]}"
                "${relay_run[@]}"
            fi
            record "forwarder-$calls" "$round" rtp --targets "$work/forwarder-$calls" --user-payload "$work/rtp.plain" \
                --far-payload "$work/rtp.plain" "${media[@]}" --cpu-pids "${forwarder_pid[$calls]}"
            [ -z "$uring" ] || record "uring-forwarder-$calls" "$round" rtp --targets "$work/uring-$calls" \
                --user-payload "$work/rtp.plain" --far-payload "$work/rtp.plain" "${media[@]}" \
                --cpu-pids "${uring_pid[$calls]}"
        done
    done
    if [ -n "$profile_dir" ]; then
        for calls in $calls_list; do
            media=(--base-port "$base" --calls "${set_up[$calls]}" --rate "$rate" --tick-us "$tick" --seconds "$seconds")
            profile "relay-$calls" "${relay_pid[$calls]}" rtp --targets "$work/relays-$calls" \
                --user-payload "$work/rtp.enveloped" --far-payload "$work/rtp.plain" "${media[@]}" \
                --cpu-pids "${relay_pid[$calls]}"
            profile "forwarder-$calls" "${forwarder_pid[$calls]}" rtp --targets "$work/forwarder-$calls" \
                --user-payload "$work/rtp.plain" --far-payload "$work/rtp.plain" "${media[@]}" \
                --cpu-pids "${forwarder_pid[$calls]}"
            [ -z "${nostats_pid[$calls]:-}" ] || profile "relay-nostats-$calls" "${nostats_pid[$calls]}" rtp \
                --targets "$work/nostats-$calls" --user-payload "$work/rtp.enveloped" --far-payload "$work/rtp.plain" \
                "${media[@]}" --cpu-pids "${nostats_pid[$calls]}"
            [ -z "$uring" ] || profile "uring-forwarder-$calls" "${uring_pid[$calls]}" rtp --targets "$work/uring-$calls" \
                --user-payload "$work/rtp.plain" --far-payload "$work/rtp.plain" "${media[@]}" \
                --cpu-pids "${uring_pid[$calls]}"
        done
    fi
fi

echo
echo "summary (median over $rounds rounds; ratios are medians of the same round's ratios)"
python3 - "$results" "$calls_list" <<'EOF'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    parts = line.split()
    scenario, round_ = parts[0], int(parts[1])
    values = dict(p.split("=", 1) for p in parts[3:])
    rows.setdefault(scenario, {})[round_] = {k: float(v) for k, v in values.items()}

def median(scenario, key):
    return statistics.median(r[key] for r in rows[scenario].values())

def ratio(a, b, key):
    common = sorted(set(rows[a]) & set(rows[b]))
    values = [rows[a][r][key] / rows[b][r][key] for r in common if rows[b][r][key] > 0]
    return statistics.median(values), min(values), max(values)

if "tunnel" in rows and "kamailio" in rows:
    for name in ("tunnel", "kamailio"):
        print(f"  {name:10} {median(name, 'rate'):9.0f} round trips/s  {median(name, 'cpu_us_per_rt'):6.2f} us CPU per "
              f"round trip  (CPU {median(name, 'cpu_share'):.2f} of a core, load generator "
              f"{median(name, 'loadgen_cpu_share'):.2f}, lost {median(name, 'lost'):.0f})")
    m, lo, hi = ratio("tunnel", "kamailio", "rate")
    print(f"  REGISTER rate, tunnel / Kamailio:             {m:.2f}  (rounds {lo:.2f} to {hi:.2f})")
    m, lo, hi = ratio("tunnel", "kamailio", "cpu_us_per_rt")
    print(f"  CPU per round trip, tunnel / Kamailio:        {m:.2f}  (rounds {lo:.2f} to {hi:.2f})")
calls = sys.argv[2].split()

def show(name):
    print(f"  {name:17} {median(name, 'cpu_us_per_packet'):6.3f} us CPU per packet  (CPU "
          f"{median(name, 'cpu_share'):.2f} of a core, load generator {median(name, 'loadgen_cpu_share'):.2f}, "
          f"lost {100 * median(name, 'lost_share'):.2f}%)")

def compare(a, b, label, digits=2):
    m, lo, hi = ratio(a, b, "cpu_us_per_packet")
    print(f"  {label}: {m:.{digits}f}  (rounds {lo:.{digits}f} to {hi:.{digits}f})")

for c in calls:
    relay, forwarder = f"relay-{c}", f"forwarder-{c}"
    if relay not in rows or forwarder not in rows:
        continue
    show(relay)
    show(forwarder)
    compare(relay, forwarder, f"CPU per packet, relay / forwarder, {c:>5} calls")
    nostats = f"relay-nostats-{c}"
    if nostats in rows:
        show(nostats)
        compare(relay, nostats, f"CPU per packet, relay with statistics / without, {c:>5} calls", 3)
    uring = f"uring-forwarder-{c}"
    if uring in rows:
        show(uring)
        compare(uring, forwarder, f"CPU per packet, io_uring / epoll forwarder, {c:>5} calls")
if len(calls) >= 2 and all(f"relay-{c}" in rows for c in calls[:2]):
    compare(f"relay-{calls[-1]}", f"relay-{calls[0]}", f"relay CPU per packet, {calls[-1]} / {calls[0]} calls    ")
EOF
