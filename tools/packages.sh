# Installs the Debian packages that are missing (and only those), for ./run
# and ./test. Sourced; takes the package names as arguments.
install_missing() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}" >&2
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq >&2
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# qt6-httpserver-dev needs qt6-websockets-dev for its CMake package but does
# not depend on it.
RUN_PACKAGES=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-httpserver-dev qt6-websockets-dev libsystemd-dev liburing-dev
              libgl-dev fonts-dejavu-core libjs-chart.js)
TEST_PACKAGES=("${RUN_PACKAGES[@]}" clang clang-format clang-format-14 libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev libssl-dev
               sip-tester kamailio xvfb xauth python3
               prometheus groff-base dpkg-dev file strace nftables iproute2
               lintian debootstrap debian-archive-keyring chromium chromium-driver python3-selenium)
# bench/side_by_side.sh: the benchmarks' libraries, the peers, pinning, and
# perf for its profiles.
BENCH_PACKAGES=("${RUN_PACKAGES[@]}" libbenchmark-dev libssl-dev kamailio python3 util-linux linux-perf)
