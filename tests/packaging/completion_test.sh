#!/usr/bin/env bash
# The bash completion of rmon and rmon-target, driven as bash drives it (COMP_WORDS, COMP_CWORD),
# in a scratch folder with known files: options from each program's --help (for rmon, exactly
# the flags of app/options.cpp's table), files after the options that take one, devices after
# --line (a pseudo-terminal that rmon-target opens among them).
# usage: completion_test.sh COMPLETION RMON RMON_TARGET OPTIONS_CPP
set -uo pipefail
completion=$1 rmon=$2 target=$3 options_cpp=$4
. "$completion"
scratch=$(mktemp -d)
target_pid=""
trap '[ -n "$target_pid" ] && { kill $target_pid; wait $target_pid; } 2>/dev/null; rm -rf "$scratch"' EXIT
cd "$scratch"
mkdir tdir
touch trace.log other

failures=0
# complete "EXPECTED" WORD... : the words of the command line, the last one being completed.
complete_as() {
    local expected=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMPREPLY=()
    _rmon
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
    got=${got% }
    expected=$(printf '%s\n' $expected | sort | tr '\n' ' ')
    expected=${expected% }
    if [ "$got" != "$expected" ]; then
        echo "FAIL: ${*@Q}: got '$got', expected '$expected'"
        failures=$((failures + 1))
    fi
}

flags=$(sed -n 's/^ *{"\(--[a-z-]*\)", \(NO_\)\{0,1\}VALUE,.*/\1/p' "$options_cpp" | tr '\n' ' ')
[ -n "$flags" ] || { echo "FAIL: no flags found in $options_cpp"; exit 1; }

# expected replies | the command line
complete_as "$flags" "$rmon" ""
complete_as "$flags" "$rmon" "--"
complete_as "--stats" "$rmon" "--st"
complete_as "--faults" "$rmon" --sim "--f"
complete_as "--sim --seed --stats" "$rmon" "--s"
complete_as "tdir trace.log" "$rmon" --trace t
complete_as "tdir trace.log" "$rmon" --trace = t
complete_as "other tdir trace.log" "$rmon" --sim --trace ""
complete_as "" "$rmon" --rate ""
complete_as "" "$rmon" --faults d
complete_as "" "$rmon" --gdb ""
complete_as "--save-main --save-card" "$target" "--save-"
complete_as "--strict-speed" "$target" "--str"
complete_as "tdir trace.log" "$target" --replay t
complete_as "other" "$target" --log o
complete_as "other" "$target" --main = o
complete_as "" "$target" --seed ""

# Devices: rmon-target's pseudo-terminal is offered after --line, and only serial devices are.
exec 3< <(exec "$target")
target_pid=$!
read -r -t 10 pty <&3 || { echo "FAIL: rmon-target printed no pseudo-terminal"; exit 1; }
for program in "$rmon" "$target"; do
    COMP_WORDS=("$program" --line /dev/) COMP_CWORD=2 COMPREPLY=()
    _rmon
    printf '%s\n' "${COMPREPLY[@]}" | grep -qx "$pty" ||
        { echo "FAIL: $program --line /dev/ does not offer $pty"; failures=$((failures + 1)); }
    others=$(printf '%s\n' "${COMPREPLY[@]}" | grep -Evx '/dev/(ttyS|ttyUSB|ttyACM)[0-9]+|/dev/pts/[0-9]+')
    [ -z "$others" ] ||
        { echo "FAIL: $program --line /dev/ offers $others"; failures=$((failures + 1)); }
done
complete_as "" "$rmon" --line /dev/nothing-here

[ "$failures" -eq 0 ] && echo "completion: all cases pass"
exit $((failures > 0))
