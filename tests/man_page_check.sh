#!/bin/sh
# Checks the manual page.
#
#   man_page_check.sh groff|mandoc|readme PAGE README
#
# groff:  the page formats without a single warning (groff -mdoc -ww).
# mandoc: mandoc's lint finds nothing, down to its style remarks.
# readme: every message that README's tables list for the page's program stands in the page word
#         for word, so that the two references can't drift apart. The program is the page's name
#         without its section (man/talmerex-apply.1: talmerex-apply); its tables are those with a
#         "text" column in README's sections "## PROGRAM" and "## Messages of PROGRAM".
# Exits 77, which CTest counts as skipped, when the program a check needs is missing.
set -u
check=$1
page=$2
readme=$3

need() {
    command -v "$1" >/dev/null 2>&1 || {
        echo "$1 not found: check skipped"
        exit 77
    }
}

case $check in
groff)
    need groff
    # -z formats without output; every warning and error goes to standard error.
    out=$(groff -mdoc -ww -z "$page" 2>&1)
    status=$?
    ;;
mandoc)
    need mandoc
    # Whether the pages this one refers to are installed, and mandoc's own database of them, is
    # the machine's business, not the page's: those two remarks are left out.
    out=$(mandoc -T lint -W all "$page" 2>&1)
    status=$?
    out=$(printf '%s\n' "$out" | grep -v -e 'mandoc\.db' -e 'referenced manual not found')
    [ "$status" -ne 0 ] && [ -z "$out" ] && status=0
    ;;
readme)
    need mandoc
    # The page as plain text on one line: overstrikes (bold, underline) removed, every run of
    # white space one blank, wide enough that no message head is broken.
    bs=$(printf '\b')
    text=$(mandoc -T ascii -O width=400 "$page" | sed "s/.$bs//g" | tr '\n\t' '  ' | tr -s ' ')
    # The messages: every span in backquotes in the text column of the program's tables, without
    # the \n that README writes for a line end. A "..." in a span stands for words left out, and
    # each piece around it must stand in the page. A table's first row names its columns; a table
    # without a text column (the exit statuses) holds no messages.
    program=$(basename "$page" .1)
    messages=$(awk -F '|' -v program="$program" '
        /^## / { on = ($0 == "## " program || $0 == "## Messages of " program) }
        !/^\|/ { column = 0; next }
        !on { next }
        column == 0 {
            column = -1
            for (i = 2; i < NF; i++) if ($i ~ /^ *text *$/) column = i
            next
        }
        column > 0 {
            cell = $column
            while (match(cell, /`[^`]*`/)) {
                span = substr(cell, RSTART + 1, RLENGTH - 2)
                cell = substr(cell, RSTART + RLENGTH)
                gsub(/\\n/, "", span)
                n = split(span, pieces, /(^|[ ])[.][.][.]([ ]|$)/)
                for (i = 1; i <= n; i++) if (pieces[i] != "") print pieces[i]
            }
        }' "$readme")
    if [ -z "$messages" ]; then
        echo "no messages of $program found in $readme"
        exit 1
    fi
    status=0
    out=$(printf '%s\n' "$messages" | while IFS= read -r m; do
        case $text in
        *"$m"*) ;;
        *) echo "not in the page: $m" ;;
        esac
    done)
    ;;
*)
    echo "unknown check: $check"
    exit 2
    ;;
esac

if [ "$status" -ne 0 ] || [ -n "$out" ]; then
    printf '%s\n' "$out"
    echo "$check: the page $page fails (status $status)"
    exit 1
fi
echo "$check: no remark on $page"
