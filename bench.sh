#!/usr/bin/env bash
# Builds rmon in Release and measures it: paced saves and writes at 115200 baud against the
# wire limit, the same with the monitor's extensions (packed blocks, digests), an unpaced save against ZMODEM over a pty pair, the in-process save, small
# request latency, CPU while waiting and while transferring, and peak memory. Prints one
# table and writes it, with the date and nproc, into docs/PERFORMANCE.md. Ends by itself
# within 10 minutes (about 5 in all; the two paced transfers take 46 s each, the two verified
# ones, side by side, about 92 s, the four with the extensions on random data, side by side,
# about 46 s).
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
rmon_install_packages $RMON_PACKAGES $RMON_BENCH_PACKAGES

dir=build-bench
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRMON_TESTS=OFF -DRMON_BENCH=ON \
    >/dev/null
cmake --build "$dir" >/dev/null
bin=$PWD/$dir

work=$(mktemp -d /tmp/rmon-bench.XXXXXX)
fast=""  # the rows' files on a memory file system (row 3)
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
    [ -z "$fast" ] || rm -rf "$fast"
}
trap cleanup EXIT

say() { echo "bench: $*" >&2; }
die() {
    say "$*"
    exit 1
}

# Value of a "name value" line in a result file.
val() { awk -v k="$2" '$1 == k { print $2 }' "$1"; }

# Arithmetic with awk: calc EXPRESSION
calc() { awk "BEGIN { printf \"%s\", $1 }"; }

# Starts rmon-target with the given options; sets target_pid and target_pty.
start_target() {
    "$bin/rmon-target" "$@" >"$work/target.out" 2>"$work/target.err" &
    target_pid=$!
    pids+=("$target_pid")
    local i
    for i in $(seq 100); do
        target_pty=$(head -n 1 "$work/target.out" 2>/dev/null || true)
        [ -n "$target_pty" ] && return 0
        sleep 0.05
    done
    die "rmon-target did not start: $(cat "$work/target.err")"
}

# Stops rmon-target (which then writes its --save-* images) and waits for it.
stop_target() {
    kill -TERM "$target_pid"
    wait "$target_pid" || die "rmon-target failed: $(cat "$work/target.err")"
}

# Runs rmon through console steps; the result lines go to the file named first.
# session FILE LIMIT_SECONDS STEPS... -- rmon ARGS...
session() {
    local out=$1 limit=$2
    shift 2
    "$bin/rmon-bench-session" --limit "$limit" --transcript "$out.transcript" "$@" >"$out" ||
        die "session failed; transcript: $(tr '\r' '\n' <"$out.transcript" | tail -n 3)"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
SIZE=524288
WIRE_LIMIT=$(calc "$SIZE * 10 / 115200")

# 1 and 7: KM at 115200 against the paced target.
say "1/6 paced save at 115200 (46 s)"
start_target --pace --save-main "$work/main.img"
session "$work/r1" 60 --step 'B 115200\n' '-' 1 --step "KM $work/km.img\n" '0x7f00-' 1 \
    -- "$bin/rmon" --line "$target_pty"
stop_target
cmp -s -n $SIZE "$work/km.img" "$work/main.img" || die "the paced save differs from main memory"
[ "$(stat -c %s "$work/km.img")" = $SIZE ] || die "the paced save is not $SIZE bytes"
t1=$(val "$work/r1" step2)
cpu7=$(calc "100 * ($(val "$work/r1" user) + $(val "$work/r1" system)) / $(val "$work/r1" wall)")
say "  KM $t1 s, rmon CPU $cpu7 %"

# 2: P of a 512 KB file at 115200 against the paced target.
say "2/6 paced write at 115200 (46 s)"
head -c $SIZE /dev/urandom >"$work/card.src"
start_target --pace --save-card "$work/card.img"
session "$work/r2" 60 --step 'B 115200\n' '-' 1 --step "P $work/card.src\n" '\n-' 1 \
    -- "$bin/rmon" --line "$target_pty"
stop_target
cmp -s "$work/card.src" "$work/card.img" || die "the card image differs from the file written"
t2=$(val "$work/r2" step2)
say "  P $t2 s"

# 9 and 10: KM and P again with --verify, side by side, each against a paced target of its own.
say "2b/6 paced save and write at 115200 with --verify, side by side (92 s)"
start_target --pace --save-main "$work/main9.img"
pid9=$target_pid pty9=$target_pty
start_target --pace --save-card "$work/card10.img"
pid10=$target_pid pty10=$target_pty
session "$work/r9" 150 --step 'B 115200\n' '-' 1 --step "KM $work/km9.img\n" '0x7f00-' 1 \
    -- "$bin/rmon" --verify --line "$pty9" &
job9=$!
session "$work/r10" 150 --step 'B 115200\n' '-' 1 --step "P $work/card.src\n" '\n-' 1 \
    -- "$bin/rmon" --verify --line "$pty10" &
job10=$!
wait $job9 || die "the verified save failed"
wait $job10 || die "the verified write failed"
target_pid=$pid9 stop_target
target_pid=$pid10 stop_target
cmp -s -n $SIZE "$work/km9.img" "$work/main9.img" || die "the verified save differs from main memory"
cmp -s "$work/card.src" "$work/card10.img" || die "the verified card image differs from the file"
t9=$(val "$work/r9" step2)
t10=$(val "$work/r10" step2)
say "  KM --verify $t9 s, P --verify $t10 s"

# 11 to 17: the monitor's extensions (--extensions), each against a paced target of its own.
# A PC's low memory after boot: 125 of its 128 blocks zero, 3 of noise (the worst case for them).
block() { dd if=/dev/urandom of="$1" bs=4096 seek="$2" count=1 conv=notrunc status=none; }
head -c 1048576 /dev/zero >"$work/pc.img"
for b in 0 1 7; do block "$work/pc.img" $b; done
cp "$work/pc.img" "$work/pc4.img"
for b in 3 40 90 127; do block "$work/pc4.img" $b; done
head -c 1048576 /dev/urandom >"$work/random.img"
cp "$work/card.src" "$work/card8.src"
for b in 5 17 33 60 61 99 120 126; do block "$work/card8.src" $b; done

say "2c/6 paced transfers with the extensions: a PC's memory, saved again, a card changed"
start_target --pace --main "$work/pc.img"
session "$work/r11" 60 --step 'B 115200\n' '-' 1 --step "KM $work/km11.img\n" '0x7f00-' 1 \
    -- "$bin/rmon" --extensions --line "$target_pty"
stop_target
cmp -s -n $SIZE "$work/km11.img" "$work/pc.img" || die "the packed save differs from main memory"
start_target --pace --main "$work/pc4.img"
session "$work/r12" 60 --step 'B 115200\n' '-' 1 --step "KM $work/km11.img\n" '0x7f00-' 1 \
    -- "$bin/rmon" --extensions --line "$target_pty"
stop_target
cmp -s -n $SIZE "$work/km11.img" "$work/pc4.img" || die "the save again differs from main memory"
start_target --pace --card "$work/card.src" --save-card "$work/card13.img"
session "$work/r13" 60 --step 'B 115200\n' '-' 1 --step "P $work/card8.src\n" '\n-' 1 \
    -- "$bin/rmon" --extensions --line "$target_pty"
stop_target
cmp -s "$work/card8.src" "$work/card13.img" || die "the card differs from the file written"
t11=$(val "$work/r11" step2)
t12=$(val "$work/r12" step2)
t13=$(val "$work/r13" step2)
say "  KM $t11 s, KM again $t12 s, P $t13 s"

say "2d/6 paced random data with the extensions, with and without --verify, side by side (46 s)"
ext_pids=()
ext_ptys=()
for row in 14 15 16 17; do
    case $row in
        14 | 16) start_target --pace --main "$work/random.img" ;;
        *) start_target --pace --save-card "$work/card$row.img" ;;
    esac
    ext_pids+=("$target_pid")
    ext_ptys+=("$target_pty")
done
jobs_ext=()
for i in 0 1 2 3; do
    row=$((14 + i))
    args=(--extensions)
    [ $row -ge 16 ] && args+=(--verify)
    case $row in
        14 | 16) steps=(--step "KM $work/km$row.img\n" '0x7f00-' 1) ;;
        *) steps=(--step "P $work/card.src\n" '\n-' 1) ;;
    esac
    session "$work/r$row" 150 --step 'B 115200\n' '-' 1 "${steps[@]}" \
        -- "$bin/rmon" "${args[@]}" --line "${ext_ptys[$i]}" &
    jobs_ext+=($!)
done
for j in "${jobs_ext[@]}"; do wait "$j" || die "a transfer with the extensions failed"; done
for p in "${ext_pids[@]}"; do target_pid=$p stop_target; done
for row in 14 16; do
    cmp -s -n $SIZE "$work/km$row.img" "$work/random.img" || die "row $row's save differs"
done
for row in 15 17; do
    cmp -s "$work/card.src" "$work/card$row.img" || die "row $row's card differs from the file"
done
t14=$(val "$work/r14" step2)
t15=$(val "$work/r15" step2)
t16=$(val "$work/r16" step2)
t17=$(val "$work/r17" step2)
say "  KM $t14 s, P $t15 s, KM --verify $t16 s, P --verify $t17 s"

# 3 and 8: KM over an unpaced pty, RUNS3 times, against ZMODEM over a socat pty pair. Both are
# timed the same way, as a whole program from its start to its exit: rmon started at 115200
# (--rate, the settings of a paced transfer) for one KM, sz for one file. Both files are
# written on a memory file system where there is one: rz does not flush what it received to
# the disk and KM does, so on a disk the row would time KM's flush against nothing.
say "3/6 unpaced save against ZMODEM"
shm=/dev/shm
[ -d $shm ] && [ -w $shm ] || shm=$work
fast=$(mktemp -d "$shm/rmon-bench.XXXXXX")
RUNS3=9  # each way: a pty's hand-offs vary from run to run by a fifth and more
# A fresh rmon-target each time, as ZMODEM gets a fresh pty pair: each rmon finds its far end
# as the first host does.
for i in $(seq $RUNS3); do
    start_target --save-main "$work/main3.img"
    session "$work/r3.$i" 20 --step "KM $fast/km3.img\n" '0x7f00-' 1 \
        -- "$bin/rmon" --line "$target_pty" --rate 115200
    stop_target
    cmp -s -n $SIZE "$fast/km3.img" "$work/main3.img" || die "the unpaced save differs"
done
t3=$(for i in $(seq $RUNS3); do val "$work/r3.$i" wall; done | median)
rss8=$(calc "$(for i in $(seq $RUNS3); do val "$work/r3.$i" maxrss_kb; done | sort -g | tail -n 1) / 1024")

head -c $SIZE /dev/urandom >"$work/zmodem.src"
zt=()
for i in $(seq $RUNS3); do
    # A fresh pty pair each time: what a finished session leaves in a pair can hold the
    # next rz at its end.
    socat -d -d pty,raw,echo=0 pty,raw,echo=0 2>"$work/socat.err" &
    socat_pid=$!
    pids+=("$socat_pid")
    for j in $(seq 100); do
        [ "$(grep -c 'starting data transfer' "$work/socat.err" || true)" -ge 1 ] && break
        sleep 0.05
    done
    z_send=$(grep -o '/dev/pts/[0-9]*' "$work/socat.err" | sed -n 1p)
    z_recv=$(grep -o '/dev/pts/[0-9]*' "$work/socat.err" | sed -n 2p)
    [ -n "$z_recv" ] || die "socat made no pty pair"
    rm -rf "$fast/rz"
    mkdir "$fast/rz"
    # rz first, then sz: the other order can lose a handshake time-out.
    (cd "$fast/rz" && exec timeout 20 rz -y -q <"$z_recv" >"$z_recv" 2>/dev/null) &
    rz_pid=$!
    sleep 0.2
    # sz alone is timed, as rmon-bench-session times rmon alone: under timeout(1) the figure
    # would hold a second program's start (2 ms here). A watchdog ends a hung sz instead.
    start=$EPOCHREALTIME
    sz -b -q "$work/zmodem.src" <"$z_send" >"$z_send" 2>/dev/null &
    sz_pid=$!
    (sleep 20 && kill "$sz_pid" 2>/dev/null) &
    watchdog=$!
    sz_status=0
    wait "$sz_pid" || sz_status=$?
    end=$EPOCHREALTIME
    kill "$watchdog" 2>/dev/null || true
    wait "$watchdog" 2>/dev/null || true
    [ "$sz_status" = 0 ] || die "sz failed"
    # rz sometimes lingers after the last frame; the copy itself is what is checked.
    for j in $(seq 40); do kill -0 "$rz_pid" 2>/dev/null || break; sleep 0.05; done
    kill "$rz_pid" 2>/dev/null || true
    wait "$rz_pid" 2>/dev/null || true
    cmp -s "$work/zmodem.src" "$fast/rz/zmodem.src" || die "ZMODEM copy differs"
    kill "$socat_pid"
    wait "$socat_pid" 2>/dev/null || true
    zt+=("$(calc "$end - $start")")
done
tz=$(printf '%s\n' "${zt[@]}" | median)
say "  KM $t3 s, ZMODEM $tz s, peak RSS $rss8 MB"

# 4: the in-process save, the file on the memory file system too: the figure is of the
# transfer, not of the disk's flush.
say "4/6 in-process save"
TMPDIR=$fast "$bin/rmon-bench-sim" --benchmark_format=csv >"$work/r4.csv" 2>/dev/null
col() {
    awk -F, -v k="$1" 'NR == 1 { for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); c[$i] = i } }
        NR == 2 { print $c[k] }' "$work/r4.csv"
}
mbs4=$(calc "$(col bytes_per_second) / 1e6")
per_data4=$(col status_reads_per_data_byte)
per_line4=$(col status_reads_per_line_byte)
say "  $mbs4 MB/s, $per_data4 reads per data byte, $per_line4 per line byte"

# 5: 1,000 small reads over an unpaced pty.
say "5/6 small-request latency"
start_target
session "$work/r5" 20 --repeat 1000 --step 'D 1000:0 10\n' '\n-' 1 -- "$bin/rmon" --line "$target_pty"
stop_target
[ "$(grep -c '^-*01 00 03 02 05 04 07 06 09 08 0b 0a 0d 0c 0f 0e ' "$work/r5.transcript")" = 1000 ] ||
    die "the dumps are not as expected"
t5=$(val "$work/r5" step1)
us5=$(calc "$t5 * 1e6 / 1000")
rps5=$(calc "1000 / $t5")
say "  $us5 us per request"

# 6: S on a silent line, given up by --timeout 5.
say "6/6 waiting on a silent line (5 s)"
session "$work/r6" 20 --silent-line --step 'S\n' 'no sync\n-' 1 -- "$bin/rmon" --line '{LINE}' --timeout 5
cpu6=$(calc "100 * ($(val "$work/r6" user) + $(val "$work/r6" system)) / $(val "$work/r6" wall)")
wall6=$(val "$work/r6" wall)
say "  CPU $cpu6 % over $wall6 s"

# The table.
verdict() { awk "BEGIN { print ($1) ? \"met\" : \"**missed**\" }"; }
eff1=$(calc "$WIRE_LIMIT / $t1")
eff2=$(calc "$WIRE_LIMIT / $t2")
ratio3=$(calc "$tz / $t3")
one4=$(awk "BEGIN { print ($per_line4 == 1) ? \"met\" : \"**missed**\" }")
fmt() { awk -v v="$1" -v f="$2" 'BEGIN { printf f, v }'; }
table=$(
    cat <<EOF
| # | What | Measured | Reference | Ratio | Goal | Met |
|---|---|---|---|---|---|---|
| 1 | Save 512 KB at 115200 (KM, paced target) | $(fmt "$t1" %.2f) s | wire limit $(fmt "$WIRE_LIMIT" %.2f) s | efficiency $(fmt "$eff1" %.4f) | ≥ 0.993 | $(verdict "$eff1 >= 0.993") |
| 2 | Write 512 KB into the card at 115200 (P, paced target) | $(fmt "$t2" %.2f) s | wire limit $(fmt "$WIRE_LIMIT" %.2f) s | efficiency $(fmt "$eff2" %.4f) | ≥ 0.99 | $(verdict "$eff2 >= 0.99") |
| 3 | Save 512 KB over an unpaced pty (KM at 115200's settings, whole program, median of $RUNS3) | $(fmt "$(calc "$t3 * 1000")" %.1f) ms, $(fmt "$(calc "$SIZE / $t3 / 1e6")" %.1f) MB/s | ZMODEM (sz/rz over socat, whole sz, median of $RUNS3) $(fmt "$(calc "$tz * 1000")" %.1f) ms, $(fmt "$(calc "$SIZE / $tz / 1e6")" %.1f) MB/s | rmon / ZMODEM $(fmt "$ratio3" %.2f) | ≥ 1.0 | $(verdict "$ratio3 >= 1.0") |
| 4 | Save 512 KB in-process (rmon --sim, KM; wall time, the file on a memory file system) | $(fmt "$mbs4" %.0f) MB/s; $(fmt "$per_data4" %.4f) status reads per data byte, $(fmt "$per_line4" %.4f) per byte on the line | 200 MB/s; 1 read per byte | $(fmt "$(calc "$mbs4 / 200")" %.2f) | ≥ 200 MB/s, 1 read per byte | $(verdict "$mbs4 >= 200") / $one4 |
| 5 | 1,000 × D 1000:0 10 over an unpaced pty | $(fmt "$us5" %.1f) µs per request, $(fmt "$rps5" %.0f) requests/s | — | — | report | — |
| 6 | CPU while waiting: S on a silent line, --timeout 5 | $(fmt "$cpu6" %.2f) % of one core | wall time $(fmt "$wall6" %.2f) s | — | ≤ 0.2 % | $(verdict "$cpu6 <= 0.2") |
| 7 | CPU while transferring at 115200 (during 1) | $(fmt "$cpu7" %.2f) % of one core | wall time $(fmt "$(val "$work/r1" wall)" %.2f) s | — | ≤ 0.5 % | $(verdict "$cpu7 <= 0.5") |
| 8 | Peak memory of rmon during 3 (largest of the $RUNS3) | $(fmt "$rss8" %.1f) MB RSS | — | — | ≤ 8 MB | $(verdict "$rss8 <= 8") |
| 9 | Save 512 KB at 115200 with --verify (KM, paced target; every block read twice) | $(fmt "$t9" %.2f) s | row 1, $(fmt "$t1" %.2f) s | cost $(fmt "$(calc "$t9 / $t1")" %.2f) × | report | — |
| 10 | Write 512 KB into the card at 115200 with --verify (P, paced target; every block read back) | $(fmt "$t10" %.2f) s | row 2, $(fmt "$t2" %.2f) s | cost $(fmt "$(calc "$t10 / $t2")" %.2f) × | report | — |
| 11 | Save a PC's low 512 KB after boot with --extensions (KM, paced; 125 of 128 blocks zero, 3 of noise) | $(fmt "$t11" %.2f) s | row 1, plain, $(fmt "$t1" %.2f) s | $(fmt "$(calc "$t1 / $t11")" %.1f) × faster | ≥ 20 × | $(verdict "$t1 / $t11 >= 20") |
| 12 | Save it again with --extensions onto the saved file, 4 blocks changed (KM, paced) | $(fmt "$t12" %.2f) s | row 1, plain, $(fmt "$t1" %.2f) s | $(fmt "$(calc "$t1 / $t12")" %.1f) × faster | ≥ 20 × | $(verdict "$t1 / $t12 >= 20") |
| 13 | Write a 512 KB card image that differs from the card in 8 blocks with --extensions (P, paced) | $(fmt "$t13" %.2f) s | row 2, plain, $(fmt "$t2" %.2f) s | $(fmt "$(calc "$t2 / $t13")" %.1f) × faster | ≥ 10 × | $(verdict "$t2 / $t13 >= 10") |
| 14 | Save 512 KB of random data with --extensions (KM, paced) | $(fmt "$t14" %.2f) s | row 1, plain, $(fmt "$t1" %.2f) s | $(fmt "$(calc "$t14 / $t1")" %.4f) × the time | ≤ 1.01 × | $(verdict "$t14 / $t1 <= 1.01") |
| 15 | Write 512 KB of random data into the card with --extensions (P, paced) | $(fmt "$t15" %.2f) s | row 2, plain, $(fmt "$t2" %.2f) s | $(fmt "$(calc "$t15 / $t2")" %.4f) × the time | ≤ 1.01 × | $(verdict "$t15 / $t2 <= 1.01") |
| 16 | Save 512 KB of random data with --verify --extensions (KM, paced) | $(fmt "$t16" %.2f) s | row 1, unverified plain, $(fmt "$t1" %.2f) s | $(fmt "$(calc "$t16 / $t1")" %.4f) × the time | ≤ 1.05 × | $(verdict "$t16 / $t1 <= 1.05") |
| 17 | Write 512 KB of random data into the card with --verify --extensions (P, paced) | $(fmt "$t17" %.2f) s | row 2, unverified plain, $(fmt "$t2" %.2f) s | $(fmt "$(calc "$t17 / $t2")" %.4f) × the time | ≤ 1.05 × | $(verdict "$t17 / $t2 <= 1.05") |
EOF
)
echo
echo "$table"

# docs/PERFORMANCE.md: the part between the markers is replaced, the rest is kept.
doc=docs/PERFORMANCE.md
begin='<!-- bench.sh: table begin -->'
end='<!-- bench.sh: table end -->'
mkdir -p docs
[ -f "$doc" ] || printf '# Performance\n\n%s\n%s\n' "$begin" "$end" >"$doc"
{
    echo "$begin"
    echo "Measured by \`./bench.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'), nproc $(nproc), all figures from that one run" \
        "(load average $load_before at its start, $(cut -d' ' -f1-3 /proc/loadavg) at its end)."
    echo
    echo "$table"
    echo "$end"
} >"$work/table.md"
awk -v b="$begin" -v e="$end" -v f="$work/table.md" '
    $0 == b { while ((getline l < f) > 0) print l; skip = 1; next }
    $0 == e { skip = 0; next }
    !skip { print }' "$doc" >"$work/doc.md"
cp "$work/doc.md" "$doc"
say "table written to $doc"
