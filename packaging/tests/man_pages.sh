#!/usr/bin/env bash
# The man pages format without a warning, and every option that the programs'
# --help lists is in README and heads a paragraph of its rendered man page
# (a missing .TP runs an option into the text of the one before).
# Usage: man_pages.sh SOURCE_DIR BINARY_DIR
. "$(dirname "$0")/common.sh"
src=$1
bin=$2
command -v groff >/dev/null || skip "groff is not installed (Debian package groff-base)"

for page in "$src"/packaging/man/*.1; do
    warnings=$(groff -ww -man -z "$page" 2>&1) || fail "groff failed on $page: $warnings"
    [ -z "$warnings" ] || fail "groff warns on $page: $warnings"
done

check_options() {
    local program=$1 page=$2 option
    # Tags of paragraphs start at the page's first indent (7 columns), their
    # text further in.
    local tags
    tags=$(groff -man -Tascii -P-cbou "$page" 2>/dev/null | grep -E '^ {7}-' || true)
    for option in $("$bin/$program" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
        # A here-string, not a pipe: grep -q ending early would make the
        # writer of a pipe fail, and pipefail would call that a miss.
        grep -qE -- "(^|[ ,])$option([ ,=]|\$)" <<<"$tags" \
            || fail "$option of $program does not head a paragraph in $(basename "$page")"
        grep -qF -- "$option" "$src/README.md" || fail "$option of $program is not in README.md"
    done
}
check_options sip-tunnel-server "$src/packaging/man/sip-tunnel-server.1"
check_options sip-tunnel-client "$src/packaging/man/sip-tunnel-client.1"
echo "man pages: no warnings, every option documented"
