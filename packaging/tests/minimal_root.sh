#!/usr/bin/env bash
# The server package on a minimal Debian 12: builds both packages, installs
# sip-tunnel-server with apt-get into a debootstrap --variant=minbase root
# (made once from this machine's Debian mirror and cached in the build tree,
# with the packages apt fetched), and there checks that no Qt Gui or Widgets
# library is installed or needed, the conffiles and the log directory, a
# headless start with the shipped config as the service's user, the message
# without options, and that purge keeps the system user.
# Each run works on an overlay of the cached root, which stays as made.
# Usage: minimal_root.sh BINARY_DIR
. "$(dirname "$0")/common.sh"
bin=$(cd "$1" && pwd)
[ "$(id -u)" -eq 0 ] || skip "chroot and mounts need root"
for tool in debootstrap chroot unshare cpack python3; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done
unshare --mount --fork true 2>/dev/null || skip "mount namespaces are not allowed here"

cache=$bin/debootstrap
base=$cache/bookworm
mkdir -p "$cache/archives"
exec 9>"$cache/lock"
flock 9
if [ ! -e "$base.ready" ]; then
    # The first Debian mirror this machine's apt uses (one-line or deb822 lists;
    # either kind of file may be missing).
    mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null \
                 | awk '$1 == "deb" && $2 ~ /debian\/?$/ { print $2; exit }' || true)
    [ -n "$mirror" ] || mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null \
                                     | awk '$1 == "URIs:" && $2 ~ /debian\/?$/ { print $2; exit }' || true)
    [ -n "$mirror" ] || skip "no Debian mirror in this machine's apt sources"
    rm -rf "$base.tmp"
    echo "debootstrap --variant=minbase bookworm from $mirror (once, cached in $cache)"
    timeout 900 debootstrap --variant=minbase bookworm "$base.tmp" "$mirror" >"$cache/debootstrap.log" 2>&1 \
        || { tail -n 5 "$cache/debootstrap.log"; rm -rf "$base.tmp"; skip "debootstrap could not make a root from $mirror"; }
    timeout 300 chroot "$base.tmp" apt-get update -qq || { rm -rf "$base.tmp"; skip "apt-get update in the new root failed"; }
    rm -rf "$base"
    mv "$base.tmp" "$base"
    touch "$base.ready"
fi
flock -u 9

work=$(mktemp -d -p "$cache" run.XXXXXX)
trap 'rm -rf "$work"' EXIT
cpack --config "$bin/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
ls "$work"/out/sip-tunnel-console_*.deb >/dev/null || fail "no console package was made"
server_deb=$(ls "$work"/out/sip-tunnel-server_*.deb)
port=$(free_udp_port)

# Everything below runs in a mount namespace of its own: the overlay, /proc,
# /dev and the package cache go away with it.
cat >"$work/inside.sh" <<'INSIDE'
set -euo pipefail
work=$1 base=$2 cache=$3 deb=$4 port=$5
. "$work/common.sh"
root=$work/root
mkdir -p "$root" "$work/upper" "$work/overlay-work"
if ! mount -t overlay overlay -o "lowerdir=$base,upperdir=$work/upper,workdir=$work/overlay-work" "$root" 2>/dev/null; then
    cp -a "$base/." "$root/"
fi
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --bind "$cache/archives" "$root/var/cache/apt/archives"
mkdir -p "$root/var/cache/apt/archives/partial"
cp "$deb" "$root/tmp/"
in_root() {
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
        ASAN_OPTIONS=detect_leaks=0 "$@"
}

start=$(date +%s)
in_root apt-get install -y -q "/tmp/$(basename "$deb")" >"$work/apt.log" 2>&1 \
    || { tail -n 30 "$work/apt.log"; fail "apt-get install of the server package"; }
echo "apt-get install: $(grep -o '[0-9]* newly installed' "$work/apt.log") in $(($(date +%s) - start)) s"

for package in libqt6gui6 libqt6widgets6; do
    ! in_root dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q 'install ok installed' \
        || fail "installing the server pulled in $package"
done
needed=$(readelf -d "$root/usr/bin/sip-tunnel-server" | grep NEEDED || true)
linked=$(in_root ldd /usr/bin/sip-tunnel-server)
echo "$needed"
! printf '%s\n%s\n' "$needed" "$linked" | grep -q 'libQt6\(Gui\|Widgets\|OpenGL\)' \
    || fail "the server needs a Qt display library: $linked"
! printf '%s\n' "$linked" | grep -q 'not found' || fail "a library of the server is missing: $linked"

conffiles=$(in_root dpkg-query -W -f='${Conffiles}\n' sip-tunnel-server)
for file in /etc/sip-tunnel-server/sip-tunnel-server.conf /etc/logrotate.d/sip-tunnel-server; do
    printf '%s\n' "$conffiles" | grep -q " $file " || fail "$file is not a conffile: $conffiles"
done
! ls "$root"/etc/systemd/system/*.wants/sip-tunnel-server.service 2>/dev/null || fail "the package enabled its unit"
in_root dpkg-query -W -f='${Status}\n' logrotate | grep -q 'install ok installed' || fail "logrotate (Recommends) was not installed"
[ "$(in_root stat -c '%U %a' /var/log/sip-tunnel-server)" = "sip-tunnel 750" ] \
    || fail "/var/log/sip-tunnel-server is $(in_root stat -c '%U %a' /var/log/sip-tunnel-server)"
in_root logrotate --debug /etc/logrotate.d/sip-tunnel-server >"$work/logrotate.log" 2>&1 \
    || { cat "$work/logrotate.log"; fail "logrotate rejects its rules"; }

# The service's command outside systemd: its user, its working directory.
run_headless "$work/headless.out" chroot --userspec=sip-tunnel:sip-tunnel "$root" env -i PATH=/usr/bin:/bin ASAN_OPTIONS=detect_leaks=0 \
    sh -c 'cd /var/log/sip-tunnel-server && exec sip-tunnel-server --headless --config /etc/sip-tunnel-server/sip-tunnel-server.conf "$@"' \
    sip-tunnel-server --remote-ip 127.0.0.1 --listen-port "$port" --diagnostic
cat "$work/headless.out"

status=0
in_root sip-tunnel-server >"$work/console.out" 2>&1 || status=$?
[ "$status" -eq 1 ] && grep -q 'install the package sip-tunnel-console.*--headless' "$work/console.out" \
    || fail "without options and without the console: status $status, $(cat "$work/console.out")"

in_root apt-get purge -y -q sip-tunnel-server >"$work/purge.log" 2>&1 \
    || { tail -n 30 "$work/purge.log"; fail "apt-get purge"; }
in_root getent passwd sip-tunnel >/dev/null || fail "purge removed the system user"
for path in /etc/sip-tunnel-server /etc/logrotate.d/sip-tunnel-server /var/log/sip-tunnel-server; do
    [ ! -e "$root$path" ] || fail "purge left $path"
done
INSIDE
cp "$(dirname "$0")/common.sh" "$work/common.sh"
unshare --mount --propagation private --fork bash "$work/inside.sh" "$work" "$base" "$cache" "$server_deb" "$port"
echo "minimal root: $(basename "$server_deb") installed, started, purged"
