#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the README's walk-through ("From keys to a checked boot loader") on the bundled demo inputs,
# then opens what it made with outside tools and runs the kernel image utilities.
# Everything it writes goes to build/demo.
#
# With ZET=<program> DEMO_OUT=<new folder> it uses that program as it is, without installing or
# building anything, and writes into DEMO_OUT, which must not exist yet (the test suite runs it so).
set -euo pipefail
cd "$(dirname "$0")/.."
project=$PWD

if [ -z "${ZET:-}" ]; then
    bash scripts/install-deps.sh
    cmake -S . -B build >/dev/null
    cmake --build build -j "$(nproc)" --target zet_encrypt_tqv >/dev/null
    ZET=$project/build/zet_encrypt_tqv
fi
zet=$(realpath "$(command -v "$ZET")")

if [ -n "${DEMO_OUT:-}" ]; then
    out=$DEMO_OUT
    mkdir "$out"
else
    out=build/demo
    rm -rf "$out"
    mkdir -p "$out"
fi
cd "$out"

step() { printf '\n### %s\n' "$*"; }

# The README is the one source of the walk-through: a block that went missing or lost its markers
# fails here instead of leaving the demo to run nothing.
sed -n '/^<!-- walk-through begin/,/^<!-- walk-through end/p' "$project/README.md" |
    sed -n '/^```sh$/,/^```$/{/^```/d;p}' > walk-through.sh
[ -s walk-through.sh ] || { echo "demo: no walk-through block in README.md" >&2; exit 1; }

step "zet_encrypt_tqv --help --bootsig"
"$zet" --help --bootsig

step "the walk-through of README.md, run as a script (its lines are echoed as they run)"
cp "$project"/demo/{bl2,bl30,bl31,bl32,bl33,usb_bl2}.bin "$project"/demo/ddr.fw .
mkdir program
ln -s "$zet" program/zet_encrypt_tqv
PATH=$PWD/program:$PATH bash -v -euo pipefail walk-through.sh
export ZET_DEVICE_KEY=$PWD/device.k2a

step "zet_encrypt_tqv --rsacheck: self-test of the key files"
"$zet" --rsacheck --rsakey root1.k2a --pemkey root1.k2a.pem
"$zet" --rsacheck --rsakey user.k2a

step "the plain eFuse pattern of a second pattern made with --debug: AES key at 0x20, enable bits at 0xA0, root-key hash at 0x140"
"$zet" --efsgen --zetuserkey user.pkg --output check.efuse --debug enable
xxd -a check.efuse.debug

# One line per stage entry of a plain package header at offset $2 of file $1.
fip_entries() {
    local names=(BL30 BL31 BL32 BL33) n at
    for n in 0 1 2 3; do
        at=$(($2 + 32 + 40 * n))
        printf '  %s: offset=0x%x, size=0x%x\n' "${names[n]}" "0x$(od -An -tx8 -j $((at + 16)) -N8 "$1" | tr -d ' ')" \
            "0x$(od -An -tx8 -j $((at + 24)) -N8 "$1" | tr -d ' ')"
    done
}

step "the package header of the digest-only u-boot.bin (in the clear at 65536)"
ls -l u-boot.bin u-boot.bin.*
fip_entries u-boot.bin 65536

step "the package header of u-boot.signed decrypted with openssl (the package's AES key, zero IV), its signature checked with openssl"
ls -l u-boot.signed u-boot.signed.*
dd if=u-boot.signed of=fip.enc bs=16384 skip=4 count=1 status=none
openssl enc -d -aes-256-cbc -nopad -K "$(xxd -p -c 64 user.aes)" -iv 00000000000000000000000000000000 -in fip.enc -out fip.hdr
fip_entries fip.hdr 0
openssl rsa -in user.k2a.pem -pubout -out user.pub.pem 2>/dev/null
dd if=fip.hdr of=fip.signed bs=16 skip=1 count=$(((16384 - 256 - 16) / 16)) status=none
tail -c 256 fip.hdr > fip.sig
openssl dgst -sha256 -verify user.pub.pem -signature fip.sig fip.signed

step "zet_encrypt_tqv --upgsig --option chk: the upgrade signature at the end of each signed boot loader"
"$zet" --upgsig --input u-boot.signed --zetuserkey user.pkg --option chk
"$zet" --upgsig --input u-boot.stages.signed --zetuserkey user.pkg --option chk

step "an Android boot image of the demo kernel and ramdisk (mkbootimg, page size 2048)"
mkbootimg --kernel "$project/demo/kernel.bin" --ramdisk "$project/demo/ramdisk.bin" --pagesize 2048 -o boot.img
ls -l boot.img

step "zet_encrypt_tqv --sha boot.img  (digests of the kernel, ramdisk and second stage)"
"$zet" --sha boot.img
step "the same digests from sha256sum"
sha256sum "$project/demo/kernel.bin" "$project/demo/ramdisk.bin"

step "zet_encrypt_tqv --mksd: the boot image behind one sector of random bytes"
"$zet" --mksd --input boot.img --output boot.sd.bin
ls -l boot.img boot.sd.bin

step "zet_encrypt_tqv --bin2hex --size 16: the boot image header as hex lines"
"$zet" --bin2hex --input boot.img --output boot.hex --size 16
head -n 4 boot.hex

printf '\nDemo outputs are in %s\n' "$PWD"
