#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# docs/failure-codes.md is what scripts/list-codes.sh --doc makes of the code lists as they stand,
# and it lists every entry of every list: a code added, renumbered or reworded in a list without the
# document made again fails here, and so does a list the script can no longer read.
set -euo pipefail
project=$1
fail() { echo "failure_codes_doc: $*" >&2; exit 1; }

made=$(mktemp); trap 'rm -f "$made"' EXIT
bash "$project/scripts/list-codes.sh" --doc > "$made"
diff -u "$project/docs/failure-codes.md" "$made" ||
    fail "docs/failure-codes.md differs from the code lists; run: scripts/list-codes.sh --doc > docs/failure-codes.md"

entries=$(cat "$project"/src/*/*_errors.h | grep -c '^ *X(')
rows=$(grep -c '^| [0-9][0-9]* | ' "$made")
[ "$entries" -eq "$rows" ] ||
    fail "the code lists have $entries entries, the document $rows rows: scripts/list-codes.sh misses some"
codes=$(grep -o '^| [0-9][0-9]* |' "$made" | sort | uniq -d)
[ -z "$codes" ] || fail "codes listed twice: $codes"
