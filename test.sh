#!/usr/bin/env bash
# Builds and runs the whole test suite. With --sanitize, in a separate build with the address
# and undefined-behaviour sanitizers.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
rmon_install_packages $RMON_PACKAGES $RMON_TEST_PACKAGES
dir=build
flags=()
if [ "${1:-}" = "--sanitize" ]; then
    dir=build-asan
    flags=(-DRMON_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir"
cd "$dir"
ctest --output-on-failure -j "$(nproc)"
