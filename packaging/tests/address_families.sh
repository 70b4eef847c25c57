#!/usr/bin/env bash
# The unit's RestrictAddressFamilies= covers every socket the server opens:
# runs it under strace with all it can open (the listening socket, a per-user
# socket, a relay-free start, the metrics port, the notify socket, a name
# lookup) and compares the families of its socket() calls with the unit's list.
# Usage: address_families.sh SOURCE_DIR BINARY_DIR
. "$(dirname "$0")/common.sh"
src=$1
bin=$2
command -v strace >/dev/null || skip "strace is not installed"
command -v python3 >/dev/null || skip "python3 is not installed"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

allowed=$(sed -n 's/^RestrictAddressFamilies=//p' "$src/packaging/sip-tunnel-server.service.in")
[ -n "$allowed" ] || fail "the unit has no RestrictAddressFamilies="

metrics=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -c 'import socket, sys; s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM); s.bind(sys.argv[1])' "$work/notify"
cd "$work"
: >"$work/out"
# LeakSanitizer cannot run under ptrace; a sanitizer build still checks the rest.
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 XDG_CONFIG_HOME=$work NOTIFY_SOCKET=$work/notify strace -f -qq -e trace=socket,socketpair -o "$work/trace" \
    "$bin/sip-tunnel-server" --headless --listen-port "$(free_udp_port)" --remote-ip localhost \
    --metrics "127.0.0.1:$metrics" >"$work/out" 2>&1 &
tracer=$!
# Up to 30 s: a sanitizer build under ptrace starts slowly on a busy machine.
for i in $(seq 1 300); do
    grep -q "TUNNELING SERVER IS RUNNING." "$work/out" && break
    sleep 0.1
done
server=$(pgrep -P "$tracer" || true)
grep -q "TUNNELING SERVER IS RUNNING." "$work/out" && [ -n "$server" ] || { kill -9 "$tracer" $server 2>/dev/null; cat "$work/out"; fail "no running server under strace"; }
kill -TERM "$server"
wait "$tracer" || fail "the traced server did not stop cleanly: $(cat "$work/out")"
used=$(grep -o 'socket\(pair\)\?(AF_[A-Z0-9]*' "$work/trace" | sed 's/.*(//' | sort -u)
echo "opened: $(echo $used); the unit allows: $allowed"
for family in $used; do
    case " $allowed " in
    *" $family "*) ;;
    *) fail "the server opens $family sockets, which the unit does not allow" ;;
    esac
done
