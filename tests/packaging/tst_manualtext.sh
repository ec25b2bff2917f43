#!/usr/bin/env bash
# The text layer of the manual PDF: what a reader copies out of it must be what was written.
# Usage: tst_manualtext.sh <qpix-manualpdf> <font> <manual pdf> <udev rule file>...
set -uo pipefail

manualpdf="$1" font="$2" manual="$3"
shift 3

if ! command -v pdftotext >/dev/null 2>&1; then
    echo "FAIL pdftotext is missing: install the Debian package poppler-utils." >&2
    exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL $*"
    failures=$((failures + 1))
}

# Every line of each udev rule file must come out whole and in order, so that pasting it gives valid rules.
if pdftotext "$manual" - | sed 's/^[[:space:]]*//; s/[[:space:]]*$//' >"$work/manual.txt"; then
    for rules in "$@"; do
        if ! awk -v rules="$rules" '
            BEGIN { while ((getline line < rules) > 0) want[++n] = line }
            { text[++m] = $0 }
            END {
                for (i = 1; i <= m - n + 1; ++i) {
                    for (j = 1; j <= n && text[i + j - 1] == want[j]; ++j) { }
                    if (j > n) exit 0
                }
                exit 1
            }' "$work/manual.txt"; then
            fail "$rules does not appear line for line in $manual"
        fi
    done
else
    fail "pdftotext cannot read $manual"
fi

# A long paragraph, a long list and a long code block all run across page breaks; every numbered
# word must appear once and in order, or a reader copies lines twice or loses them.
{
    echo "# Page breaks"
    echo
    seq -f 'w%04g' 1 2400 | tr '\n' ' '
    echo
    echo
    seq -f '- l%04g' 1 120
    echo
    echo '```'
    seq -f 'c%04g' 1 160
    echo '```'
} >"$work/breaks.md"
check_words() {
    local prefix="$1" count="$2"
    grep -o "\b${prefix}[0-9]\{4\}\b" "$work/breaks.txt" >"$work/found"
    seq -f "$prefix%04g" 1 "$count" >"$work/expected"
    if ! cmp -s "$work/found" "$work/expected"; then
        fail "words ${prefix}0001..${prefix}$count do not appear once each and in order:"
        diff "$work/expected" "$work/found" | grep '^[<>]' | head -n 10 | sed 's/^/     /'
    fi
}
if "$manualpdf" --font "$font" "$work/breaks.md" "$work/breaks.pdf" && pdftotext "$work/breaks.pdf" "$work/breaks.txt"; then
    pages="$(grep -c $'\f' "$work/breaks.txt")"
    [ "$pages" -ge 4 ] || fail "the page-break document has only $pages pages"
    check_words w 2400
    check_words l 120
    check_words c 160
else
    fail "cannot render or read the page-break document"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures manual text check(s) failed." >&2
    exit 1
fi
echo "The manual's text layer is intact."
