#!/usr/bin/env bash
# One soak session for soak.sh: run_one.sh BUILD WORK TIMEOUT BASELINE MODE CLASS RATE SEED,
# MODE "plain", "verify" (rmon --verify), "extensions" (rmon --extensions) or
# "verify+extensions".
# Prints "class=CLASS rate=RATE " and rmon-soak's line of figures.
set -u
build=$1 work=$2 timeout=$3 baseline=$4 verify=$5 class=$6 rate=$7 seed=$8
args=()
case $verify in *verify*) args+=(--verify) ;; esac
case $verify in *extensions*) args+=(--extensions) ;; esac
case $class in
    clean) ;;
    drop | flip | insert | nak) args+=(--faults "$class=$rate") ;;
    stall-short) args+=(--faults "stall=$rate,stallms=20") ;;
    stall-long) args+=(--faults "stall=$rate,stallms=200") ;;
    stall-500) args+=(--faults "stall=$rate,stallms=500") ;;
    stall-2000) args+=(--faults "stall=$rate,stallms=2000") ;;
    no-checksum) args+=(--miss-sum "$rate") ;;
    mixed) args+=(--faults "drop=$rate,flip=$rate,insert=$rate,stall=$rate,stallms=100,nak=$rate"
                  --miss-sum "$rate") ;;
    *) echo "class=$class rate=$rate seed=$seed ran=0 error=\"unknown class\""; exit 0 ;;
esac
line=$("$build/rmon-soak" --rmon "$build/rmon" --target "$build/rmon-target" \
    --program "$build/examples/hello.bin" --work "$work/$class-$rate-$seed" \
    --seed "$seed" --timeout "$timeout" --watchdog $((timeout * 40 + 60)) \
    --baseline "$baseline" "${args[@]}")
echo "class=$class rate=$rate $line"
