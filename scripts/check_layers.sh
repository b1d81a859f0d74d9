#!/usr/bin/env bash
# Checks the include edges between the source folders against the allowed ones: calls go one
# way (console -> monitor -> link -> wire), what stands behind the seam never includes the
# core above link/'s seam header, the GDB bridge (gdb/) sits beside the console and only the
# program includes it, nothing includes the programs (app/, rmon_target/) or the tools, and only
# the fuzz targets share a fixture of the tests (tests/support/sim_host.h); the soak and the
# benchmarks start their processes with the small process library (process/), which includes
# nothing; files replaced only by complete new ones (files/) include nothing either, and the
# console, the simulated target's program and the soak write them; the soak reads the console's
# texts (console/messages.h) and nothing else of it.
# Prints every edge that is not allowed and fails; silent when all are.
set -euo pipefail
root=${1:-$(dirname "$0")/..}
declare -A allowed=(
    [wire]=""
    [line]="wire"
    [link]="wire"
    [monitor]="link wire"
    [console]="files monitor link wire"
    [gdb]="console monitor link wire"
    [protocol]="wire"
    [platform]="link line protocol wire"
    [simulator]="line protocol wire"
    [trace]="console platform line protocol wire"
    [rmon_target]="files trace simulator line protocol wire"
    [app]="gdb trace console monitor link platform simulator line protocol wire"
    [process]=""
    [files]=""
    [soak]="files process simulator protocol line wire console/messages.h"
    [fuzz]="console monitor link platform simulator trace line protocol wire tests"
    [bench]="process console monitor link platform simulator line protocol wire"
)
status=0
for folder in "${!allowed[@]}"; do
    [ -d "$root/$folder" ] || continue
    while IFS= read -r line; do
        file=${line%%:*}
        header=${line#*#include \"}
        header=${header%%\"*}
        target=${header%%/*}
        [ "$target" = "$folder" ] && continue
        # A folder may be allowed whole, or one header of it (folder/name.h).
        case " ${allowed[$folder]} " in
            *" $target "* | *" $header "*) ;;
            *)
                echo "${file#"$root"/}: $folder/ may not include $target/"
                status=1
                ;;
        esac
    done < <(grep -rHE '^#include "[a-z_]+/' "$root/$folder" --include='*.cpp' --include='*.h' || true)
done
exit $status
