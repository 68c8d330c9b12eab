#!/usr/bin/env bash
# Prints the program's failure codes as a Markdown table, read from the modules' code lists.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "| code | name | meaning |"
echo "|---|---|---|"
grep -h -o 'X(ZET_E_[A-Z0-9_]*, *[0-9]*, *"[^"]*")' src/*/*_errors.h |
  sed -E 's/X\((ZET_E_[A-Z0-9_]*), *([0-9]*), *"([^"]*)"\)/\2\t\1\t\3/' |
  sort -n | awk -F'\t' '{printf "| %s | `%s` | %s |\n", $1, $2, $3}'
