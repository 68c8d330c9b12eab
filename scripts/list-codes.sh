#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Prints the program's failure codes, read from the modules' code lists (src/*/*_errors.h):
#   scripts/list-codes.sh         a Markdown table of every code with its name and meaning
#   scripts/list-codes.sh --doc   docs/failure-codes.md, by module, codes and meanings only (the
#                                 names are the code's own business and may change; numbers and
#                                 texts are what users see)
# The committed docs/failure-codes.md must equal the output of --doc; the test suite checks that.
set -euo pipefail
cd "$(dirname "$0")/.."

# One line per code of the lists named: code, tab, name, tab, meaning; sorted by code.
codes() {
  grep -h -o -E 'X\( *[A-Za-z_][A-Za-z0-9_]* *, *[0-9]+ *, *"[^"]*" *\)' "$@" |
    sed -E 's/X\( *([A-Za-z_][A-Za-z0-9_]*) *, *([0-9]+) *, *"([^"]*)" *\)/\2\t\1\t\3/' |
    sort -n
}

# Markdown-safe text of a meaning: a '<' would start a tag, a '|' end a cell.
escape() { sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' -e 's/|/\\|/g'; }

case "${1:-}" in
  "")
    echo "| code | name | meaning |"
    echo "|---|---|---|"
    codes src/*/*_errors.h | awk -F'\t' '{printf "| %s | `%s` | %s |\n", $1, $2, $3}'
    ;;
  --doc)
    cat <<'HEAD'
<!-- Made by scripts/list-codes.sh --doc from the code lists src/*/*_errors.h: do not edit, run
     scripts/list-codes.sh --doc > docs/failure-codes.md after changing a list. -->
# Failure codes

Every code the program prints in its fail line `zet_encrypt_tqv <command> fail[<code>]!`, with the
meaning its reason line starts from, by the module that owns it. The exit status does not carry
the code; see [Failure codes](behaviour-in-builds.md#failure-codes) in Behaviour in builds for the
exit status, the ranges and the codes of libraries, and [Behaviour in
builds](behaviour-in-builds.md) for the form of the reason lines. `scripts/list-codes.sh` prints the
same codes with the names the source gives them.
HEAD
    # The modules in the order of their ranges: that of their lowest code.
    for list in $(for l in src/*/*_errors.h; do
                    first=$(codes "$l" | head -n 1 | cut -f1)
                    [ -z "$first" ] || printf '%s\t%s\n' "$first" "$l"
                  done | sort -n | cut -f2); do
      module=${list##*/}; module=${module%_errors.h}
      printf '\n## `%s` (`%s`)\n\n| code | meaning |\n|---|---|\n' "$module" "$list"
      codes "$list" | cut -f1,3 | escape | awk -F'\t' '{printf "| %s | %s |\n", $1, $2}'
    done
    ;;
  *)
    echo "usage: scripts/list-codes.sh [--doc]" >&2
    exit 2
    ;;
esac
