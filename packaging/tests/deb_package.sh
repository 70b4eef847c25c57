#!/usr/bin/env bash
# Builds the .deb from the build tree, checks its contents, Depends and
# maintainer scripts, unpacks it with dpkg -x into a temporary root and runs
# the unpacked server there: --version and a headless start.
# Usage: deb_package.sh BINARY_DIR
. "$(dirname "$0")/common.sh"
bin=$1
command -v dpkg-deb >/dev/null || skip "no dpkg-deb here"
command -v dpkg-shlibdeps >/dev/null || skip "no dpkg-shlibdeps (Debian package dpkg-dev)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpack --config "$bin/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/sip-tunnel-server_*.deb)

dpkg-deb -c "$deb" | awk '{ print $6 }' >"$work/contents"
cat "$work/contents"
for file in ./usr/bin/sip-tunnel-server ./usr/bin/sip-tunnel-client ./usr/lib/systemd/system/sip-tunnel-server.service \
    ./usr/share/man/man1/sip-tunnel-server.1.gz ./usr/share/man/man1/sip-tunnel-client.1.gz \
    ./usr/share/doc/sip-tunnel-server/sip-tunnel-server.conf; do
    grep -qx -- "$file" "$work/contents" || fail "$file is not in the package"
done
# Installed disabled: no enablement links and no preset in the package.
! grep -q 'wants/\|preset' "$work/contents" || fail "the package enables its unit"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for library in adduser libc6 libqt6core6 libqt6httpserver6 libsystemd0; do
    printf '%s' "$depends" | grep -q "\b$library\b" || fail "Depends lacks $library"
done
dpkg-deb -e "$deb" "$work/control"
grep -q 'adduser --system' "$work/control/postinst" || fail "postinst does not create the service user"
! grep -q 'systemctl enable\|systemctl start' "$work/control/postinst" || fail "postinst enables or starts the unit"

root=$work/root
dpkg -x "$deb" "$root"
server=$root/usr/bin/sip-tunnel-server
[ "$("$server" --version)" = "sip-tunnel-server 5.4" ] || fail "unexpected --version: $("$server" --version)"
cd "$work"
XDG_CONFIG_HOME=$work run_headless "$work/headless.out" env XDG_CONFIG_HOME="$work" "$server" --headless \
    --config "$root/usr/share/doc/sip-tunnel-server/sip-tunnel-server.conf" \
    --listen-port "$(free_udp_port)" --remote-ip 127.0.0.1
echo "deb: $(basename "$deb") built, listed, unpacked and started"
