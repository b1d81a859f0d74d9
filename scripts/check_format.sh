#!/usr/bin/env bash
# Checks that every C++ file git tracks is as .clang-format lays it out. Prints the files that
# are not and fails; silent when all are. Without clang-format it says so and fails.
set -euo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root"
command -v clang-format >/dev/null || { echo "clang-format is not installed" >&2; exit 1; }
status=0
while IFS= read -r file; do
    if ! clang-format --dry-run -Werror "$file" >/dev/null 2>&1; then
        echo "$file: not formatted (clang-format -i $file)"
        status=1
    fi
done < <(git ls-files '*.cpp' '*.h')
exit $status
