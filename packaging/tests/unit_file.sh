#!/usr/bin/env bash
# cmake --install lays the files out as documented; the installed unit passes
# systemd-analyze verify, and systemd-analyze security scores it 2.5 or lower.
# Usage: unit_file.sh BINARY_DIR
. "$(dirname "$0")/common.sh"
bin=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

DESTDIR=$root cmake --install "$bin" --prefix /usr >/dev/null
for file in usr/bin/sip-tunnel-server usr/bin/sip-tunnel-client \
    usr/share/man/man1/sip-tunnel-server.1.gz usr/share/man/man1/sip-tunnel-client.1.gz \
    usr/lib/systemd/system/sip-tunnel-server.service \
    etc/sip-tunnel-server/sip-tunnel-server.conf etc/logrotate.d/sip-tunnel-server \
    usr/share/doc/sip-tunnel-server/low-port.conf usr/bin/sip-tunnel-console usr/share/man/man1/sip-tunnel-console.1.gz; do
    [ -e "$root/$file" ] || fail "cmake --install did not make /$file"
done
unit=$root/usr/lib/systemd/system/sip-tunnel-server.service
grep -qx 'ExecStart=/usr/bin/sip-tunnel-server --headless --config /etc/sip-tunnel-server/sip-tunnel-server.conf' "$unit" \
    || fail "the unit does not start the installed program with the packaged config"
grep -qx 'ExecReload=/usr/bin/sip-tunnel-server --reload $MAINPID' "$unit" \
    || fail "the unit does not reload through the installed program, which waits for the outcome"

command -v systemd-analyze >/dev/null || skip "no systemd-analyze here"
# verify wants the programs where ExecStart and ExecReload say; point them into the staging root.
checked=$root/check/sip-tunnel-server.service
mkdir -p "$(dirname "$checked")"
sed -e "s#^ExecStart=/usr/bin/#ExecStart=$root/usr/bin/#" -e "s#^ExecReload=/usr/bin/#ExecReload=$root/usr/bin/#" "$unit" >"$checked"
messages=$(cd "$root" && systemd-analyze verify --man=no "$checked" 2>&1) || fail "systemd-analyze verify: $messages"
[ -z "$messages" ] || fail "systemd-analyze verify: $messages"

report=$(systemd-analyze security --offline=true --no-pager "$checked" 2>&1 | tail -n 1)
score=$(printf '%s\n' "$report" | grep -o 'exposure level for [^:]*: [0-9.]*' | grep -o '[0-9.]*$') \
    || fail "no score in: $report"
echo "systemd-analyze security: $score"
awk -v s="$score" 'BEGIN { exit !(s <= 2.5) }' || fail "security exposure $score is above 2.5"
