#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# examples/Makefile run as a board build runs it, on the demo's stages: the signed boot loader
# passes --sigchk, touching one input redoes exactly what depends on it, a run with nothing changed
# does nothing, the keys are made once, and a failed step leaves no target make takes as made.
# Usage: board_makefile_test.sh <program> <project folder>
set -euo pipefail
zet=$1
project=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset ZET_DEVICE_KEY
in=$work/in
out=$work/out
mkdir "$in"
cp "$project"/demo/{bl2,bl30,bl31,bl32,bl33,usb_bl2}.bin "$project"/demo/ddr.fw "$in"

fail() { echo "FAIL: $*" >&2; exit 1; }
build() { make -f "$project/examples/Makefile" ZET="$zet" IN="$in" OUT="$out" "$@"; }
# Every file under OUT with its modification time, to the nanosecond.
snapshot() { find "$out" -type f -printf '%P %T@\n' | sort; }
# The files whose time differs between two snapshots, but for the one the test touched.
changed() { { diff <(echo "$1") <(echo "$2") || true; } | awk -v skip="$3" '$1 == ">" && $2 != skip { print $2 }' | sort | xargs; }
# Marks a file as changed now, strictly later than every file the build made: file times come
# from a clock that ticks in milliseconds, and make takes an input as new only when it is newer.
changed_now() {
    local newest
    newest=$(find "$out" -type f ! -path "$1" -printf '%T@\n' | sort -n | tail -1)
    touch "$1"
    while [ "$(stat -c %.9Y "$1")" = "$(printf '%s\n' "$(stat -c %.9Y "$1")" "$newest" | sort -n | head -1)" ]; do
        sleep 0.01
        touch "$1"
    done
}
sigchk() { ZET_DEVICE_KEY=$out/keys/device.k2a "$zet" --sigchk --efuse "$out/user.pkg.efuse" --uboot "$out/u-boot.signed"; }

# The first build runs in parallel, where a missing dependency shows as a race.
build -j 8 > "$work/first.log" 2>&1 || { cat "$work/first.log"; fail "the first build failed"; }
sigchk > /dev/null || fail "u-boot.signed does not pass --sigchk"
[ "$(grep -c -- '--rsagen' "$work/first.log")" = 6 ] || fail "each of the six keys is not made by exactly one --rsagen run"

before=$(snapshot)
build > /dev/null
[ "$(snapshot)" = "$before" ] || fail "a run with nothing changed remade: $(changed "$before" "$(snapshot)" -)"
build -q || fail "make -q takes the finished build as out of date"

made() { echo "$1" "$1.usb.bl2" "$1.usb.tpl" "$1.sd.bin"; }
loader="$(made u-boot.bin) $(made u-boot.signed) u-boot.sigchk"
signed="$(made u-boot.signed) u-boot.sigchk"
# touched file (under IN, or under OUT for keys/) | what must be remade, and nothing else
while IFS='|' read -r touched expected; do
    touched=$(echo $touched)
    [ -n "$touched" ] || continue
    case $touched in keys/*) path=$out/$touched ;; *) path=$in/$touched ;; esac
    before=$(snapshot)
    changed_now "$path"
    build > "$work/touch.log" 2>&1 || { cat "$work/touch.log"; fail "the build after touching $touched failed"; }
    got=$(changed "$before" "$(snapshot)" "$touched")
    want=$(echo $expected | tr ' ' '\n' | sort | xargs)
    [ "$got" = "$want" ] || fail "touching $touched remade [$got], expected [$want]"
done <<CASES
bl2.bin          | bl2.pkg $loader
bl30.bin         | bl30.pkg bl30.img $loader
bl31.bin         | bl31.img $loader
bl32.bin         | bl32.img $loader
bl33.bin         | bl33.img $loader
ddr.fw           | $loader
usb_bl2.bin      | $loader
keys/user.pkg    | $signed user.pkg.efuse
keys/device.k2a  | user.pkg.efuse u-boot.sigchk
CASES
sigchk > /dev/null || fail "u-boot.signed does not pass --sigchk after the rebuilds"

# A stage the program refuses (a BL2 longer than its 61440-byte payload area): the build fails at
# that step, and the next run tries it again instead of taking anything as made.
before=$(snapshot)
head -c 70000 /dev/zero > "$in/bl2.bin"
changed_now "$in/bl2.bin"
if build > "$work/bad.log" 2>&1; then fail "a build with a BL2 that is too long succeeded"; fi
grep -q 'bl2sig fail\[6031\]' "$work/bad.log" || { cat "$work/bad.log"; fail "the build did not fail at --bl2sig"; }
! build -q || fail "after the failed --bl2sig make takes the build as up to date"
[ "$(changed "$before" "$(snapshot)" -)" = "" ] || fail "the failed build changed: $(changed "$before" "$(snapshot)" -)"
cp "$project/demo/bl2.bin" "$in/bl2.bin"
changed_now "$in/bl2.bin"
build > /dev/null 2>&1 || fail "the build with the good BL2 back failed"
sigchk > /dev/null || fail "u-boot.signed does not pass --sigchk once BL2 is good again"

# A boot loader damaged after it was made: the check fails, and leaves no report behind that
# would let the next run pass.
printf '\xff' | dd of="$out/u-boot.signed" bs=1 seek=70000 conv=notrunc status=none
changed_now "$out/u-boot.signed"
if build > "$work/check.log" 2>&1; then fail "the check of a damaged boot loader passed"; fi
grep -q 'sigchk fail' "$work/check.log" || { cat "$work/check.log"; fail "the build did not fail at --sigchk"; }
[ ! -e "$out/u-boot.sigchk" ] || fail "the failed check left its report"
! build > /dev/null 2>&1 || fail "the run after the failed check passed"

# clean removes what the build made but the keys; the next build makes no key.
build clean > /dev/null
[ "$(find "$out" -maxdepth 1 -type f | wc -l)" = 0 ] || fail "clean left: $(find "$out" -maxdepth 1 -type f)"
keys=$(find "$out/keys" -type f -printf '%P %T@\n' | sort)
build > "$work/again.log" 2>&1 || { cat "$work/again.log"; fail "the build after clean failed"; }
! grep -q -- '--rsagen' "$work/again.log" || fail "the build after clean made keys"
[ "$(find "$out/keys" -type f -printf '%P %T@\n' | sort)" = "$keys" ] || fail "the build after clean changed the keys"
sigchk > /dev/null || fail "u-boot.signed does not pass --sigchk after clean and rebuild"
# With ZET_DEVICE_KEY set (the key the devices hold) the pattern is sealed with that key, no demo
# key is made, and the build log does not show where the key is.
"$zet" --rsagen --keylen 2048 --ned "$work/factory.k2a" --nex "$work/factory.k2e" --nxd "$work/factory.k2d" \
    --txt "$work/factory.txt" --aes "$work/factory.aes"
ZET_DEVICE_KEY=$work/factory.k2a make -f "$project/examples/Makefile" ZET="$zet" IN="$in" OUT="$work/board" \
    > "$work/board.log" 2>&1 || { cat "$work/board.log"; fail "the build with ZET_DEVICE_KEY set failed"; }
[ ! -e "$work/board/keys/device.k2a" ] || fail "a demo device key was made although ZET_DEVICE_KEY was set"
! grep -q factory "$work/board.log" || fail "the build log shows the device key's path"
ZET_DEVICE_KEY=$work/factory.k2a "$zet" --sigchk --efuse "$work/board/user.pkg.efuse" --uboot "$work/board/u-boot.signed" \
    > /dev/null || fail "the pattern made with ZET_DEVICE_KEY set is not sealed with that key"
echo "board Makefile: all checks passed"
