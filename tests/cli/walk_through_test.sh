#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The README's walk-through ("From keys to a checked boot loader") as scripts/demo.sh runs it:
# taken from the README as it stands, run with the seven stage files as its only inputs, both boot
# loaders it makes pass --sigchk against its eFuse pattern.
# Usage: walk_through_test.sh <program> <project folder>
set -euo pipefail
zet=$1
project=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset ZET_DEVICE_KEY
fail() { echo "FAIL: $*" >&2; exit 1; }

ZET=$zet DEMO_OUT=$work/demo bash "$project/scripts/demo.sh" > "$work/demo.log" 2>&1 ||
    { cat "$work/demo.log"; fail "scripts/demo.sh failed"; }

# Checked here again, so that the block cannot lose its own check unnoticed.
for loader in u-boot.signed u-boot.stages.signed; do
    ZET_DEVICE_KEY=$work/demo/device.k2a "$zet" --sigchk --efuse "$work/demo/user.pkg.efuse" \
        --uboot "$work/demo/$loader" > "$work/sigchk.log" 2>&1 || { cat "$work/sigchk.log"; fail "$loader does not pass --sigchk"; }
done

# The demo takes the block from the README as it stands: a line added to the block runs, and a
# README that lost the block (or its markers) fails the demo instead of letting it run nothing.
copy_project() {
    mkdir -p "$work/$1/scripts"
    cp "$project/scripts/demo.sh" "$work/$1/scripts/"
    cp -r "$project/demo" "$work/$1/"
}
copy_project edited
sed '/^<!-- walk-through begin/,/^<!-- walk-through end/{/^```$/i touch added-line-ran
}' "$project/README.md" > "$work/edited/README.md"
ZET=$zet DEMO_OUT=$work/edited/out bash "$work/edited/scripts/demo.sh" > "$work/edited.log" 2>&1 ||
    { cat "$work/edited.log"; fail "the demo of the edited README failed"; }
[ -e "$work/edited/out/added-line-ran" ] || fail "a line added to the README's block did not run"

copy_project stale
grep -v '^<!-- walk-through' "$project/README.md" > "$work/stale/README.md"
if ZET=$zet DEMO_OUT=$work/stale/out bash "$work/stale/scripts/demo.sh" > "$work/stale.log" 2>&1; then
    fail "the demo ran with no walk-through block in the README"
fi
grep -q 'no walk-through block' "$work/stale.log" || { cat "$work/stale.log"; fail "the demo failed for another reason"; }
echo "walk-through: all checks passed"
