#!/usr/bin/env bash
# Builds both .deb files from the build tree and checks their contents,
# Depends, conffiles and maintainer scripts, runs lintian on them (an error
# fails, warnings are listed; README justifies each), unpacks the server with
# dpkg -x into a temporary root and runs it there: --version, a headless start
# with the packaged config, the message without options while the console is
# missing, and with the console unpacked beside it, the console's own answer.
# Usage: deb_package.sh BINARY_DIR
. "$(dirname "$0")/common.sh"
bin=$1
command -v dpkg-deb >/dev/null || skip "no dpkg-deb here"
command -v dpkg-shlibdeps >/dev/null || skip "no dpkg-shlibdeps (Debian package dpkg-dev)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpack --config "$bin/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
server_deb=$(ls "$work"/out/sip-tunnel-server_*.deb)
console_deb=$(ls "$work"/out/sip-tunnel-console_*.deb)

# Lists a package's files; fails unless every one of the rest is among them.
expect_files() {
    local deb=$1 file
    shift
    dpkg-deb -c "$deb" | awk '{ print $6 }' >"$work/contents"
    cat "$work/contents"
    for file in "$@"; do
        grep -qx -- "$file" "$work/contents" || fail "$file is not in $(basename "$deb")"
    done
}
expect_files "$server_deb" ./usr/bin/sip-tunnel-server ./usr/bin/sip-tunnel-client \
    ./usr/lib/systemd/system/sip-tunnel-server.service \
    ./usr/share/man/man1/sip-tunnel-server.1.gz ./usr/share/man/man1/sip-tunnel-client.1.gz \
    ./etc/sip-tunnel-server/sip-tunnel-server.conf ./etc/logrotate.d/sip-tunnel-server \
    ./usr/share/doc/sip-tunnel-server/copyright ./usr/share/doc/sip-tunnel-server/changelog.Debian.gz \
    ./usr/share/doc/sip-tunnel-server/low-port.conf ./usr/share/doc/sip-tunnel-server/examples/uac_call.xml
# Installed disabled: no enablement links and no preset in the package.
! grep -q 'wants/\|preset' "$work/contents" || fail "the package enables its unit"
! grep -q 'sip-tunnel-console' "$work/contents" || fail "the server package carries the console"
expect_files "$console_deb" ./usr/bin/sip-tunnel-console ./usr/share/man/man1/sip-tunnel-console.1.gz \
    ./usr/share/doc/sip-tunnel-console/copyright ./usr/share/doc/sip-tunnel-console/changelog.Debian.gz

depends=$(dpkg-deb -f "$server_deb" Depends)
echo "sip-tunnel-server Depends: $depends"
for library in adduser libc6 libqt6core6 libqt6network6 libqt6httpserver6 libsystemd0; do
    printf '%s' "$depends" | grep -q "\b$library\b" || fail "Depends lacks $library"
done
! printf '%s' "$depends" | grep -q 'libqt6gui6\|libqt6widgets6\|libqt6opengl6' || fail "the server depends on a Qt display library"
[ "$(dpkg-deb -f "$server_deb" Recommends)" = "logrotate" ] || fail "the server does not recommend logrotate"
console_depends=$(dpkg-deb -f "$console_deb" Depends)
echo "sip-tunnel-console Depends: $console_depends"
version=$(dpkg-deb -f "$server_deb" Version)
printf '%s' "$console_depends" | grep -qF "sip-tunnel-server (= $version)" || fail "the console does not depend on its server"
printf '%s' "$console_depends" | grep -q '\blibqt6widgets6\b' || fail "the console does not depend on Qt Widgets"
# The changelog's latest entry is the package's version.
[ "$(dpkg-deb --fsys-tarfile "$server_deb" | tar -xO ./usr/share/doc/sip-tunnel-server/changelog.Debian.gz | gzip -dc | head -n 1 \
     | sed 's/.*(\(.*\)).*/\1/')" = "$version" ] || fail "changelog.Debian.gz does not start with $version"

dpkg-deb -e "$server_deb" "$work/control"
diff <(sort "$work/control/conffiles") <(printf '%s\n' /etc/logrotate.d/sip-tunnel-server /etc/sip-tunnel-server/sip-tunnel-server.conf) \
    || fail "unexpected conffiles"
grep -q 'adduser --system' "$work/control/postinst" || fail "postinst does not create the service user"
grep -q 'install -d .*/var/log/sip-tunnel-server' "$work/control/postinst" || fail "postinst does not make the log directory"
! grep -q 'systemctl enable\|systemctl start\|invoke start\|usr/share/doc' "$work/control/postinst" \
    || fail "postinst enables or starts the unit, or reads a documentation file"
! grep -q 'deluser\|userdel' "$work/control/postrm" || fail "postrm removes the system user"

if command -v lintian >/dev/null; then
    lintian --tag-display-limit 0 "$server_deb" "$console_deb" >"$work/lintian.out" 2>&1 || true
    cat "$work/lintian.out"
    ! grep -q '^E: ' "$work/lintian.out" || fail "lintian reports errors"
else
    echo "lintian is not installed: not run"
fi

root=$work/root
dpkg -x "$server_deb" "$root"
server=$root/usr/bin/sip-tunnel-server
[ "$("$server" --version)" = "sip-tunnel-server 5.4" ] || fail "unexpected --version: $("$server" --version)"
cd "$work"
XDG_CONFIG_HOME=$work run_headless "$work/headless.out" env XDG_CONFIG_HOME="$work" "$server" --headless \
    --config "$root/etc/sip-tunnel-server/sip-tunnel-server.conf" \
    --listen-port "$(free_udp_port)" --remote-ip 127.0.0.1

# Without options: the console is asked for; missing, then present (it needs
# a display, which this run has not).
status=0
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$server" >"$work/console.out" 2>&1 || status=$?
[ "$status" -eq 1 ] && grep -q 'install the package sip-tunnel-console for the window, or run with --headless' "$work/console.out" \
    || fail "without the console: status $status, $(cat "$work/console.out")"
dpkg -x "$console_deb" "$root"
status=0
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$server" >"$work/console.out" 2>&1 || status=$?
[ "$status" -eq 1 ] && grep -q 'no display found' "$work/console.out" \
    || fail "with the console but no display: status $status, $(cat "$work/console.out")"
echo "deb: $(basename "$server_deb") and $(basename "$console_deb") built, listed, unpacked and started"
