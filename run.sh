#!/usr/bin/env bash
# Builds what is missing and starts the console on the built-in simulated target.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
rmon_install_packages $RMON_PACKAGES
[ -f build/build.ninja ] || cmake -S . -B build -G Ninja >/dev/null
cmake --build build >/dev/null
exec build/rmon --sim "$@"
