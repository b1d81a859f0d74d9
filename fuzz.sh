#!/usr/bin/env bash
# Runs the four libFuzzer targets for MINUTES minutes each (default 5), side by side, built
# with clang++ and the address and undefined-behaviour sanitizers in build-fuzz. Each target
# runs in WORKERS processes (default: one for every six processors, at least one, so that the
# four targets take about two thirds of the machine), which share its corpus. New inputs go to
# build-fuzz/corpus/<target> (the committed seeds in fuzz/corpus/<target> are read too); a
# crash, leak or time-out is written to fuzz/regressions/<target>/, which the corpus replay
# test runs on every build once it is committed. A target's executions are the sum of its
# workers' (build-fuzz/logs/<target>/fuzz-<n>.log).
#   ./fuzz.sh [MINUTES [WORKERS]]
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
rmon_install_packages $RMON_PACKAGES $RMON_FUZZ_PACKAGES
usage="usage: $0 [MINUTES [WORKERS]], each at least 1"
minutes=${1:-5}
workers=${2:-$(($(nproc) / 6))}
[ "$workers" = 0 ] && workers=1
for n in "$minutes" "$workers"; do
    case $n in "" | *[!0-9]* | 0) echo "$usage" >&2; exit 2 ;; esac
done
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
targets="console frames answers trace"
cmake --build $build --target $(printf 'fuzz_%s ' $targets)
# A name in the coverage list that no longer names a function (renamed, moved) is said, not
# skipped in silence.
nm $(printf "$build/fuzz_%s " $targets) | awk '{print $NF}' >$build/symbols
for name in $(sed -n 's/^fun://p' fuzz/coverage-ignore.txt); do
    grep -q -E "^${name//\*/.*}\$" $build/symbols ||
        echo "fuzz.sh: no function is called $name (fuzz/coverage-ignore.txt)" >&2
done

# The longest input of each target: twelve console lines; several request frames (one is at
# most 258 bytes); the answers to every command of the answers target and their repeats; a
# trace of some fifty short events.
declare -A max_len=([console]=1024 [frames]=1024 [answers]=1024 [trace]=4096)
status=0
pids=()
for target in $targets; do
    logs=$build/logs/$target
    rm -rf $logs
    mkdir -p $build/corpus/$target fuzz/regressions/$target $logs
    # Absolute paths: the workers run in the log folder, the console target in one of its own.
    (cd $logs && exec "$root/$build/fuzz_$target" -jobs=$workers -workers=$workers \
        -max_total_time=$seconds -timeout=60 -rss_limit_mb=4096 -max_len=${max_len[$target]} \
        -print_final_stats=1 -artifact_prefix="$root/fuzz/regressions/$target/" \
        "$root/$build/corpus/$target" "$root/fuzz/corpus/$target") >$logs/jobs.log 2>&1 &
    pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done

# The last value of a final statistic in a log (0 when there is none).
stat() { sed -n "s/^stat::$1: *//p" "$2" | tail -1 | grep . || echo 0; }
total=0
for target in $targets; do
    runs=0 rate=0 cov=0
    for log in $build/logs/$target/fuzz-*.log; do
        [ -e "$log" ] || continue
        runs=$((runs + $(stat number_of_executed_units "$log")))
        rate=$((rate + $(stat average_exec_per_sec "$log")))
        c=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || echo 0)
        [ "$c" -gt "$cov" ] && cov=$c
    done
    found=$(ls fuzz/regressions/$target | wc -l)
    echo "fuzz_$target: $runs executions ($rate/s) in $workers worker(s), cov: $cov," \
        "$found input(s) in fuzz/regressions/$target"
    total=$((total + runs))
done
echo "in all: $total executions, $minutes minute(s) per target"
[ $status -eq 0 ] || echo "a fuzz target stopped on a finding; see build-fuzz/logs/*/fuzz-*.log" >&2
exit $status
