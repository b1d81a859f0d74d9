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
root=$(pwd)
# fuzz/coverage-ignore.txt: functions without coverage callbacks; fuzz/sanitize-ignore.txt:
# without the undefined-behaviour checks. The build does not see edits to the first: a
# list newer than the targets makes the build start clean.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
flags="$flags -fsanitize-coverage-ignorelist=$root/fuzz/coverage-ignore.txt"
flags="$flags -fsanitize-ignorelist=$root/fuzz/sanitize-ignore.txt"
CXX=clang++ cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRMON_FUZZ=ON \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
if [ -e $build/fuzz_console ] && [ fuzz/coverage-ignore.txt -nt $build/fuzz_console ]; then
    cmake --build $build --target clean
fi
cmake --build $build --target fuzz_console fuzz_frames fuzz_answers

# The longest input of each target: twelve console lines; several request frames (one is at
# most 258 bytes); the answers to every command of the answers target and their repeats.
declare -A max_len=([console]=1024 [frames]=1024 [answers]=1024)
status=0
pids=()
for target in console frames answers; do
    mkdir -p $build/corpus/$target fuzz/regressions/$target
    # Absolute paths: the console target works in a folder of its own.
    "$root/$build/fuzz_$target" -max_total_time=$seconds -timeout=60 -rss_limit_mb=4096 \
        -max_len=${max_len[$target]} -print_final_stats=1 \
        -artifact_prefix="$root/fuzz/regressions/$target/" \
        "$root/$build/corpus/$target" "$root/fuzz/corpus/$target" >$build/fuzz_$target.log 2>&1 &
    pids+=($!)
done
for i in 0 1 2; do wait "${pids[$i]}" || status=1; done
total=0
for target in console frames answers; do
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' $build/fuzz_$target.log | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' $build/fuzz_$target.log | tail -1)
    cov=$(grep -o 'cov: [0-9]*' $build/fuzz_$target.log | tail -1)
    found=$(ls fuzz/regressions/$target | wc -l)
    echo "fuzz_$target: ${runs:-?} executions (${rate:-?}/s), ${cov:-cov: ?}, $found input(s) in fuzz/regressions/$target"
    total=$((total + ${runs:-0}))
done
echo "in all: $total executions in $minutes minute(s) per target"
[ $status -eq 0 ] || echo "a fuzz target stopped on a finding; see build-fuzz/fuzz_*.log" >&2
exit $status
