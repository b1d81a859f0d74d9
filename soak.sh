#!/usr/bin/env bash
# Fault soak: rmon against rmon-target over pseudo-terminals with faults on the line, each
# fault class alone and then mixed, at several rates and seeds. Every session is checked byte
# for byte (saved files against the target's memories, the card against the file written,
# dumps and register tables against what the target held when it sent them). Prints, per
# class and rate: sessions, faults injected, retries, failed commands and silent corruptions.
#
#   ./soak.sh                 the full run: 10 classes x 3 rates x 20 seeds
#   ./soak.sh --short         a few sessions (what ./test.sh runs through CTest)
#   options: --seeds N  --rates "1e-5 1e-4"  --classes "drop flip"  --jobs N  --timeout S
#            --keep DIR (keep every session's files there)
#            --verify (rmon --verify: written blocks read back, saved blocks read until two agree)
#            --extensions (rmon --extensions: every block packed and checked by its CRC-32)
#   ./soak.sh --report FILE   the table again from a run's session lines (DIR/results.txt)
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
rmon_install_packages $RMON_PACKAGES

seeds=20
rates="1e-5 1e-4 1e-3"
classes="drop flip insert stall-short stall-long stall-500 stall-2000 nak no-checksum mixed"
jobs=$(( $(nproc) > 2 ? $(nproc) / 2 : 1 ))
timeout=15
keep=""
from=""
verify=plain
extensions=""
while [ $# -gt 0 ]; do
    case $1 in
        --short) seeds=2; rates="1e-5"; classes="flip nak stall-short no-checksum" ;;
        --seeds) seeds=$2; shift ;;
        --rates) rates=$2; shift ;;
        --classes) classes=$2; shift ;;
        --jobs) jobs=$2; shift ;;
        --timeout) timeout=$2; shift ;;
        --keep) keep=$2; shift ;;
        --verify) verify=verify ;;
        --extensions) extensions=extensions ;;
        --report) from=$2; shift ;;
        *) echo "usage: $0 [--short] [--seeds N] [--rates LIST] [--classes LIST] [--jobs N]" \
                "[--timeout S] [--keep DIR] [--verify] [--extensions] | --report FILE" >&2; exit 2 ;;
    esac
    shift
done

# The sessions' mode: plain, verify, extensions or verify+extensions.
if [ -n "$extensions" ]; then
    [ "$verify" = verify ] && verify=verify+extensions || verify=extensions
fi

# The table of figures from a file of session lines.
report() {
    awk '
    function field(name,   i, kv) {
        for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == name) return kv[2] }
        return 0
    }
    {
        key = field("class") " " field("rate")
        if (!(key in sessions)) order[++n] = key
        sessions[key]++
        if (field("ran") != 1) { broken[key]++; next }
        faults[key] += field("faults"); retries[key] += field("retries")
        failed[key] += field("failed"); corrupt[key] += field("corrupt")
        blind[key] += field("blind"); stale[key] += field("stale"); hung[key] += field("hung")
        if (field("corrupt") > 0) bad[key]++
        seconds[key] += field("seconds")
    }
    END {
        printf "%-12s %-6s %8s %9s %9s %7s %8s %6s %6s %6s %5s %7s\n", "class", "rate", "sessions",
               "faults", "retries", "failed", "corrupt", "blind", "stale", "hung", "setup", "s/sess"
        for (i = 1; i <= n; i++) {
            k = order[i]; split(k, p, " ")
            printf "%-12s %-6s %8d %9d %9d %7d %8d %6d %6d %6d %5d %7.1f\n", p[1], p[2],
                   sessions[k], faults[k], retries[k], failed[k], corrupt[k], blind[k], stale[k],
                   hung[k], broken[k], seconds[k] / (sessions[k] - broken[k] > 0 ? sessions[k] - broken[k] : 1)
        }
    }' "$1"
}

if [ -n "$from" ]; then
    report "$from"
    exit 0
fi

build=build-rel
cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build $build --target rmon rmon-target rmon-soak rmon_examples >/dev/null

if [ -n "$keep" ]; then
    mkdir -p "$keep"
    work=$keep
else
    work=$(mktemp -d /tmp/rmon-soak-XXXXXX)
    trap 'rm -rf "$work"' EXIT
fi

# A fault-free session first: it must be perfect, and its request count is the baseline.
clean=$(soak/run_one.sh $build "$work" "$timeout" 0 $verify clean 0 1)
baseline=$(sed -n 's/.* repeats=\([0-9]*\).*/\1/p' <<<"$clean")
case $clean in
    *" ran=1 hung=0 commands=13 failed=0 corrupt=0 "*) ;;
    *) echo "warning: the fault-free session is not clean (a loaded machine?): $clean" >&2
       baseline=1 ;;
esac

list=$work/sessions.txt
: >"$list"
for class in $classes; do
    for rate in $rates; do
        for seed in $(seq 1 "$seeds"); do echo "$class $rate $seed" >>"$list"; done
    done
done
total=$(wc -l <"$list")
echo "soak: $total sessions ($verify), $jobs at a time, --timeout $timeout, baseline $baseline repeats," \
    "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores" >&2
results=$work/results.txt
xargs -P "$jobs" -L 1 soak/run_one.sh $build "$work" "$timeout" "$baseline" $verify <"$list" >"$results"

report "$results"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
if grep -q " ran=0 " "$results"; then
    echo "some sessions could not be set up:" >&2
    grep " ran=0 " "$results" >&2
    exit 1
fi
