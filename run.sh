#!/usr/bin/env bash
# Builds what is missing and starts the console on the built-in simulated target.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
. scripts/build.sh
rmon_install_packages $RMON_PACKAGES
rmon_build build rmon
exec build/rmon --sim "$@"
