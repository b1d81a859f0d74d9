#!/usr/bin/env bash
# Runs the three libFuzzer targets for MINUTES minutes each (default 5), side by side, built
# with clang++ and the address and undefined-behaviour sanitizers in build-fuzz. New inputs go
# to build-fuzz/corpus/<target> (the committed seeds in fuzz/corpus/<target> are read too);
# a crash, leak or time-out is written to fuzz/regressions/<target>/, which the corpus replay
# test runs on every build once it is committed.
#   ./fuzz.sh [MINUTES]
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
rmon_install_packages $RMON_PACKAGES $RMON_FUZZ_PACKAGES
minutes=${1:-5}
case $minutes in "" | *[!0-9]* | 0) echo "usage: $0 [MINUTES], at least 1" >&2; exit 2 ;; esac
seconds=$((minutes * 60))
build=build-fuzz
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
CXX=clang++ cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRMON_FUZZ=ON \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build $build --target fuzz_console fuzz_frames fuzz_answers

root=$(pwd)
status=0
pids=()
for target in console frames answers; do
    mkdir -p $build/corpus/$target fuzz/regressions/$target
    # Absolute paths: the console target works in a folder of its own.
    "$root/$build/fuzz_$target" -max_total_time=$seconds -timeout=60 -rss_limit_mb=4096 \
        -max_len=4096 -print_final_stats=1 -artifact_prefix="$root/fuzz/regressions/$target/" \
        "$root/$build/corpus/$target" "$root/fuzz/corpus/$target" >$build/fuzz_$target.log 2>&1 &
    pids+=($!)
done
for i in 0 1 2; do wait "${pids[$i]}" || status=1; done
for target in console frames answers; do
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' $build/fuzz_$target.log | tail -1)
    cov=$(grep -o 'cov: [0-9]*' $build/fuzz_$target.log | tail -1)
    found=$(ls fuzz/regressions/$target | wc -l)
    echo "fuzz_$target: ${runs:-?} executions, ${cov:-cov: ?}, $found input(s) in fuzz/regressions/$target"
done
[ $status -eq 0 ] || echo "a fuzz target stopped on a finding; see build-fuzz/fuzz_*.log" >&2
exit $status
