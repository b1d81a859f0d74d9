# Sourced by run.sh and test.sh: makes sure the Debian packages the build and the tests need
# are installed (as root through apt-get), or says exactly what to run.
RMON_PACKAGES="cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev \
libx86emu-dev libedit-dev libserialport-dev libcapstone-dev zlib1g-dev nasm"
RMON_TEST_PACKAGES="socat lrzsz qemu-system-x86 gdb clang-format dpkg-dev"
RMON_FUZZ_PACKAGES="clang libclang-rt-14-dev"
RMON_BENCH_PACKAGES="libbenchmark-dev socat lrzsz time"

rmon_install_packages() {
    local missing=""
    for p in $*; do
        dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
    done
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "installing:$missing"
        if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing; } >/tmp/rmon-apt.log 2>&1; then
            cat /tmp/rmon-apt.log >&2
            echo "apt-get failed" >&2
            return 1
        fi
    else
        echo "missing packages; run as root:" >&2
        echo "  apt-get install -y$missing" >&2
        return 1
    fi
}
