# Sourced by run.sh: rmon_build DIR TARGET configures the build folder DIR if it has not been
# yet and builds TARGET in it. On a terminal (standard output) it shows what it does: a line
# for each step and ninja's status on one line that it rewrites, cleared once the build is
# done; the compiler's messages stay. Elsewhere it is silent unless a step fails, and then
# prints that step's whole output on standard error. Its status is that of the failing step.

# Runs "$@" with its output rewritten for the terminal: "[n/m] ..." status lines replace one
# another on one line, cut to the terminal's width; "ninja: no work to do." is dropped; every
# other line is printed as it is.
rmon_show_progress() {
    local - width status=0 line status_shown=0
    set -o pipefail
    width=$(tput cols 2>/dev/null || echo 80)
    "$@" 2>&1 | {
        while IFS= read -r line; do
            case $line in
            "ninja: no work to do.") ;;
            \[[0-9]*/[0-9]*\]\ *)
                printf '\r\033[K%s' "${line:0:width-1}"
                status_shown=1
                ;;
            *)
                [ $status_shown = 0 ] || printf '\r\033[K'
                status_shown=0
                printf '%s\n' "$line"
                ;;
            esac
        done
        [ $status_shown = 0 ] || printf '\r\033[K'
    } || status=$?
    return $status
}

# Runs "$@" silently; when it fails, prints what it wrote on standard error.
rmon_quiet() {
    local log status=0
    log=$(mktemp)
    "$@" >"$log" 2>&1 || status=$?
    [ $status = 0 ] || cat "$log" >&2
    rm -f "$log"
    return $status
}

rmon_build() {
    local dir=$1 target=$2 terminal=false
    [ -t 1 ] && terminal=true
    if [ ! -f "$dir/build.ninja" ]; then
        $terminal && echo "configuring the build in $dir/..."
        rmon_quiet cmake -S . -B "$dir" -G Ninja || return
    fi
    if $terminal; then
        [ -e "$dir/$target" ] || echo "building $target (the first time takes up to a minute)..."
        rmon_show_progress cmake --build "$dir" --target "$target"
    else
        rmon_quiet cmake --build "$dir" --target "$target"
    fi
}
