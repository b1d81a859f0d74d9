#!/usr/bin/env bash
# Lists the C++ functions longer than a limit (80 lines unless --limit N), counted from the first
# line of the definition's head to its closing brace. Scans the files git tracks outside
# firmware/ and, unless --tests, outside tests/. Lambdas count towards the function holding them.
# Prints "file:line: name: N lines" for each and fails; silent when there are none.
#
# A brace scan, not a parser: comments, string and character literals and preprocessor lines
# are skipped; a brace opened at namespace or class scope after a head holding "(" (and no
# top-level "=") opens a function body; a brace written straight after a name inside such a
# head is a member's brace initialiser.
set -euo pipefail
limit=80
tests=0
while [ $# -gt 0 ]; do
    case $1 in
        --limit) limit=$2; shift 2 ;;
        --tests) tests=1; shift ;;
        *) break ;;
    esac
done
root=${1:-$(dirname "$0")/..}
cd "$root"
files=$(git ls-files '*.cpp' '*.h' | grep -v '^firmware/' |
            { if [ $tests -eq 1 ]; then cat; else grep -v '^tests/'; fi } || true)
[ -n "$files" ] || exit 0
# shellcheck disable=SC2086
awk -v limit="$limit" '
function reset_head() { head = ""; head_line = 0; pdepth = 0 }
function inside() { return depth > 0 && kind[depth] ~ /^(fn|in|init)$/ }
function add_head(c) {
    if (head_line == 0 && c !~ /[ \t]/) head_line = FNR
    if (head_line != 0) head = head c
}
# The kind of block a "{" opens: fn (function body), in (inside a function or an initialiser),
# init (an initialiser at namespace or class scope), member (a brace initialiser in a
# constructor head), scope (namespace, class, anything else).
function open_kind(   h, flat) {
    if (inside()) return "in"
    h = head
    gsub(/[ \t]+$/, "", h)
    if (h ~ /(^|[^A-Za-z0-9_])(namespace|extern)([^A-Za-z0-9_]|$)/ && h !~ /\(/) return "scope"
    if (h ~ /(^|[^A-Za-z0-9_])(class|struct|union|enum)([^A-Za-z0-9_]|$)/ && h !~ /\(/)
        return "scope"
    flat = h
    while (gsub(/\([^()]*\)/, "", flat) > 0) {}
    if (flat ~ /[^=!<>]=([^=]|$)/ && flat !~ /operator/) return "init"
    if (h ~ /\)[^(]*:[^:]/ && h ~ /[A-Za-z0-9_>]$/) return "member"
    if (h ~ /\(/) return "fn"
    return "scope"
}
function name_of(   h, p) {
    h = head
    p = index(h, "(")
    h = substr(h, 1, p - 1)
    gsub(/^.*[ \t*&]/, "", h)
    if (h ~ /^[A-Z_]+$/) {  # a test macro: its arguments name the function
        p = substr(head, index(head, "("))
        h = h substr(p, 1, index(p, ")"))
    }
    return h
}
FNR == 1 { depth = 0; incomment = 0; reset_head() }
{
    line = $0
    if (!incomment && !inraw && (line ~ /^[ \t]*#/ || continued)) {
        continued = (line ~ /\\$/)
        next
    }
    n = length(line)
    for (i = 1; i <= n; i++) {
        c = substr(line, i, 1)
        if (incomment) {
            if (c == "*" && substr(line, i + 1, 1) == "/") { incomment = 0; i++ }
            continue
        }
        if (inraw) {
            if (substr(line, i, length(rawend)) == rawend) { inraw = 0; i += length(rawend) - 1 }
            continue
        }
        if (c == "/" && substr(line, i + 1, 1) == "/") break
        if (c == "/" && substr(line, i + 1, 1) == "*") { incomment = 1; i++; continue }
        if (c == "R" && substr(line, i + 1, 1) == "\"" && substr(line, i - 1, 1) !~ /[A-Za-z0-9_]/) {
            p = index(substr(line, i + 2), "(")
            rawend = ")" substr(line, i + 2, p - 1) "\""
            inraw = 1
            i += p + 1
            add_head("\"\"")
            continue
        }
        if (c == "\047" && substr(line, i - 1, 1) ~ /[0-9A-Fa-f]/ &&
            substr(line, i + 1, 1) ~ /[0-9A-Fa-f]/)
            continue  # a digit separator
        if (c == "\"" || c == "\047") {
            for (j = i + 1; j <= n; j++) {
                d = substr(line, j, 1)
                if (d == "\\") { j++; continue }
                if (d == c) break
            }
            i = j
            add_head(c c)
            continue
        }
        if (c == "(") pdepth++
        if (c == ")") pdepth--
        if ((c == "{" || c == "}") && pdepth > 0 && !inside()) { add_head(c); continue }
        if (c == "{") {
            k = open_kind()
            depth++
            kind[depth] = k
            if (k == "fn") { start[depth] = head_line; name[depth] = name_of() }
            if (k != "member") reset_head()
            continue
        }
        if (c == "}") {
            if (depth > 0) {
                if (kind[depth] == "fn" && FNR - start[depth] + 1 > limit) {
                    printf "%s:%d: %s: %d lines\n", FILENAME, start[depth], name[depth],
                           FNR - start[depth] + 1
                    found = 1
                }
                k = kind[depth]
                depth--
            }
            if (k != "member") reset_head()
            continue
        }
        if (c == ";" && (depth == 0 || kind[depth] == "scope")) { reset_head(); continue }
        if (c == ":" && head ~ /^(public|private|protected)[ \t]*$/) { reset_head(); continue }
        add_head(c)
    }
    if (head_line != 0) head = head " "
}
END { exit found }
' $files
