#!/usr/bin/env bash
# The Debian package, as a clean machine would get it: built by cpack from the build folder into
# a scratch folder, its files and dependencies listed, then extracted with dpkg-deb and its
# programs run from there with a bare environment (no build folder on any path).
# usage: deb_test.sh CPACK BUILD_DIR VERSION CAPSTONE_SONAME
# Exit status 77 (skipped) when cpack, dpkg-deb or dpkg-shlibdeps is missing.
set -uo pipefail
cpack=$1 build=$2 version=$3 capstone=$4
for tool in "$cpack" dpkg-deb dpkg-shlibdeps dpkg-query readelf; do
    command -v "$tool" >/dev/null ||
        { echo "skipped: $tool is not installed (scripts/deps.sh lists its package)"; exit 77; }
done
[ -f "$build/CPackConfig.cmake" ] || { echo "FAIL: no CPack configuration in $build"; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
# same WHAT GOT EXPECTED
same() {
    [ "$2" = "$3" ] || fail "$1:"$'\n'"--- got:"$'\n'"$2"$'\n'"--- expected:"$'\n'"$3"
}

if ! timeout 60 "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" \
    >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log"
    echo "FAIL: cpack -G DEB failed"
    exit 1
fi
deb=("$scratch"/out/*.deb)
same "the package's file" "${deb[*]##*/}" "rmon_${version}_$(dpkg --print-architecture).deb"
deb=${deb[0]}

same "the package's files" "$(dpkg-deb -c "$deb" | awk '!/^d/ {print $NF}' | sort)" \
    "./usr/bin/rmon
./usr/bin/rmon-target
./usr/share/bash-completion/completions/rmon
./usr/share/bash-completion/completions/rmon-target
./usr/share/man/man1/rmon-target.1
./usr/share/man/man1/rmon.1
./usr/share/rmon/rmon-monitor.img"
same "its name and version" "$(dpkg-deb -f "$deb" Package Version)" "Package: rmon
Version: $version"

# Every library the programs load, the dlopen'ed Capstone too, comes with a package named in
# Depends.
depends=" $(dpkg-deb -f "$deb" Depends | sed 's/ *([^)]*)//g; s/,/ /g') "
dpkg-deb -x "$deb" "$scratch/root"
bin=$scratch/root/usr/bin
libraries=$( {
    readelf -d "$bin/rmon" "$bin/rmon-target" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
    echo "$capstone"
} | sort -u)
for library in $libraries; do
    owners=$(dpkg-query -S "*/$library" 2>/dev/null | sed 's/[:,].*//' | sort -u)
    [ -n "$owners" ] || { fail "no installed package holds $library"; continue; }
    found=""
    for owner in $owners; do
        [[ $depends == *" $owner "* ]] && found=$owner
    done
    [ -n "$found" ] || fail "$library ($owners) is not in Depends:$depends"
done

# The extracted programs, run as from a clean installation.
run() { (cd "$scratch" && env -i PATH=/usr/bin:/bin timeout 10 "$@" 2>&1); }
same "rmon --version" "$(run "$bin/rmon" --version)" "rmon $version"
same "rmon-target --help, first line" "$(run "$bin/rmon-target" --help | head -1)" \
    "usage: rmon-target [options]"
same "a session on the simulated target" \
    "$(printf 'S\nD 0:0 10\nU F000:E000 2\n' | run "$bin/rmon" --sim)" \
    "-ok
-00 e0 00 f0 01 e0 00 f0 02 e0 00 f0 03 e0 00 f0  ................
-F000:E000  CF  iret
F000:E001  CF  iret
-"
same "the installed completion" "$(bash -c '. "$1"; COMP_WORDS=("$2" --vers); COMP_CWORD=1
    _rmon; echo "${COMPREPLY[*]}"' - "$scratch/root/usr/share/bash-completion/completions/rmon" \
    "$bin/rmon")" "--version"

[ "$failures" -eq 0 ] && echo "package: all checks pass"
exit $((failures > 0))
