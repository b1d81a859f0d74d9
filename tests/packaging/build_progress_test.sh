#!/usr/bin/env bash
# run.sh's build step (scripts/build.sh: rmon_build) with a scripted cmake on PATH, on a
# terminal (a pseudo-terminal from script(1), 40 columns) and into pipes: what the operator sees
# for a first build, one that is up to date, a failing compile and a failing configuration.
# On the terminal <CR> and <EL> stand for a carriage return and "erase to the end of the line".
# usage: build_progress_test.sh ROOT
set -uo pipefail
root=$1
command -v script >/dev/null || { echo "skipped: script (util-linux) is not installed"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin"
# The scripted cmake: configures (or fails to) as FAKE_CONFIGURE says, builds as FAKE_BUILD
# says, and logs its arguments.
cat >"$scratch/bin/cmake" <<'FAKE'
#!/bin/sh
echo "cmake $*" >>"$FAKE_LOG"
if [ "$1" = "-S" ]; then
    echo "-- The CXX compiler identification is GNU"
    [ "$FAKE_CONFIGURE" = ok ] || { echo "CMake Error: Could not find nasm" >&2; exit 1; }
    touch "$4/build.ninja"
    exit 0
fi
case $FAKE_BUILD in
ok)
    echo "[1/3] Building CXX object console/CMakeFiles/rmon_console.dir/console.cpp.o"
    echo "app/main.cpp:3:1: warning: unused"
    echo "[2/3] Building CXX object app/CMakeFiles/rmon.dir/main.cpp.o"
    echo "[3/3] Linking CXX executable rmon"
    touch "$2/rmon" ;;
uptodate) echo "ninja: no work to do." ;;
fail)
    echo "[1/2] Building CXX object app/CMakeFiles/rmon.dir/main.cpp.o"
    echo "FAILED: app/CMakeFiles/rmon.dir/main.cpp.o"
    echo "app/main.cpp:3:1: error: expected ';'"
    echo "ninja: build stopped: subcommand failed." >&2
    exit 1 ;;
esac
FAKE
chmod +x "$scratch/bin/cmake"

failures=0
# case NAME WHERE(terminal|pipe) STATE(fresh|configured|built) FAKE_CONFIGURE FAKE_BUILD
#      EXPECTED_OUTPUT EXPECTED_STATUS [EXPECTED_CALLS]
# On a terminal the output is what reached it; into pipes, "out:" lines and "err:" lines.
case_() {
    local name=$1 where=$2 state=$3 configure=$4 build=$5 expected=$6 status=$7 calls=${8-}
    local dir=$scratch/$name got rc
    mkdir "$dir"
    [ "$state" = fresh ] || touch "$dir/build.ninja"
    [ "$state" != built ] || touch "$dir/rmon"
    export FAKE_LOG=$dir/calls FAKE_CONFIGURE=$configure FAKE_BUILD=$build
    local step="cd '$root' && PATH='$scratch/bin':\$PATH && . scripts/build.sh && rmon_build '$dir' rmon"
    if [ "$where" = terminal ]; then
        got=$(timeout 10 script -q -e -c "stty cols 40; bash -c \"$step\"" /dev/null </dev/null |
            sed 's/\r$//; s/\r/<CR>/g; s/\x1b\[K/<EL>/g')
        rc=${PIPESTATUS[0]}
    else
        timeout 10 bash -c "$step" >"$dir/out" 2>"$dir/err" </dev/null
        rc=$?
        got=$(sed 's/^/out: /' "$dir/out"; sed 's/^/err: /' "$dir/err")
    fi
    got=${got//$dir/DIR}
    if [ "$got" != "$expected" ] || [ "$rc" != "$status" ]; then
        echo "FAIL: $name: status $rc (expected $status), output:"
        echo "$got"
        echo "--- expected:"
        echo "$expected"
        failures=$((failures + 1))
    fi
    if [ -n "$calls" ] && [ "$(sed "s|$dir|DIR|g" "$dir/calls")" != "$calls" ]; then
        echo "FAIL: $name: cmake was called as:"
        cat "$dir/calls"
        failures=$((failures + 1))
    fi
}

case_ first-build terminal fresh ok ok "configuring the build in DIR/...
building rmon (the first time takes up to a minute)...
<CR><EL>[1/3] Building CXX object console/CMake<CR><EL>app/main.cpp:3:1: warning: unused
<CR><EL>[2/3] Building CXX object app/CMakeFile<CR><EL>[3/3] Linking CXX executable rmon<CR><EL>" 0 \
"cmake -S . -B DIR -G Ninja
cmake --build DIR --target rmon"
case_ first-build-piped pipe fresh ok ok "" 0 \
"cmake -S . -B DIR -G Ninja
cmake --build DIR --target rmon"
case_ rebuild terminal built ok ok "<CR><EL>[1/3] Building CXX object console/CMake<CR><EL>app/main.cpp:3:1: warning: unused
<CR><EL>[2/3] Building CXX object app/CMakeFile<CR><EL>[3/3] Linking CXX executable rmon<CR><EL>" 0 \
"cmake --build DIR --target rmon"
case_ up-to-date terminal built ok uptodate "" 0
case_ up-to-date-piped pipe built ok uptodate "" 0
case_ compile-error terminal configured ok fail "building rmon (the first time takes up to a minute)...
<CR><EL>[1/2] Building CXX object app/CMakeFile<CR><EL>FAILED: app/CMakeFiles/rmon.dir/main.cpp.o
app/main.cpp:3:1: error: expected ';'
ninja: build stopped: subcommand failed." 1
case_ compile-error-piped pipe configured ok fail "err: [1/2] Building CXX object app/CMakeFiles/rmon.dir/main.cpp.o
err: FAILED: app/CMakeFiles/rmon.dir/main.cpp.o
err: app/main.cpp:3:1: error: expected ';'
err: ninja: build stopped: subcommand failed." 1
case_ configure-error terminal fresh fail ok "configuring the build in DIR/...
-- The CXX compiler identification is GNU
CMake Error: Could not find nasm" 1 "cmake -S . -B DIR -G Ninja"
case_ configure-error-piped pipe fresh fail ok "err: -- The CXX compiler identification is GNU
err: CMake Error: Could not find nasm" 1 "cmake -S . -B DIR -G Ninja"

[ "$failures" -eq 0 ] && echo "build progress: all cases pass"
exit $((failures > 0))
