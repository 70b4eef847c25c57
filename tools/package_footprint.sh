#!/usr/bin/env bash
# What installing .deb files pulls in on a minimal Debian 12: on an overlay of
# the root that packaging/tests/minimal_root.sh caches (BUILD_DIR/debootstrap/
# bookworm, made by that test), apt-get is asked to install the given files,
# with their Recommends and without, and answered no; this prints its count of
# new packages and its disk space figure each time. Root only.
# Usage: tools/package_footprint.sh BUILD_DIR DEB...
set -euo pipefail
bin=$(cd "$1" && pwd)
shift
base=$bin/debootstrap/bookworm
[ -e "$base.ready" ] || { echo "no cached root in $base: run ctest -R packaging.minimal_root first" >&2; exit 1; }
work=$(mktemp -d -p "$bin/debootstrap" footprint.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root" "$work/upper" "$work/w" "$work/debs"
cp "$@" "$work/debs/"
unshare --mount --propagation private --fork bash -c '
    set -euo pipefail
    work=$1 base=$2 cache=$3
    mount -t overlay overlay -o "lowerdir=$base,upperdir=$work/upper,workdir=$work/w" "$work/root"
    mount -t proc proc "$work/root/proc"
    mount --bind "$cache" "$work/root/var/cache/apt/archives"
    mount --bind "$work/debs" "$work/root/mnt"
    for recommends in --install-recommends --no-install-recommends; do
        echo "apt-get install $recommends:"
        chroot "$work/root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
            sh -c "apt-get install --assume-no $recommends /mnt/*.deb 2>/dev/null" | grep -E "newly installed|After this operation" || true
    done
' footprint "$work" "$base" "$bin/debootstrap/archives"
