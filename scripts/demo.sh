#!/usr/bin/env bash
# Installs what is missing, builds the program and runs it on the bundled demo inputs.
# Everything it writes goes to build/demo.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target zet_encrypt_tqv >/dev/null
zet=$PWD/build/zet_encrypt_tqv
out=build/demo
rm -rf "$out"
mkdir -p "$out"
cd "$out"

step() { printf '\n### %s\n' "$*"; }

step "zet_encrypt_tqv --help --bootsig"
"$zet" --help --bootsig

step "zet_encrypt_tqv --rsagen: a root key and a user key (2048 bits)"
"$zet" --rsagen --keylen 2048 --ned root.k2a --nex root.k2e --nxd root.k2d --txt root.txt --aes root.aes
"$zet" --rsagen --keylen 2048 --ned user.k2a --nex user.k2e --nxd user.k2d --txt user.txt --aes user.aes
ls -l root.* user.*

step "zet_encrypt_tqv --rsacheck: self-test of the key files"
"$zet" --rsacheck --rsakey root.k2a --pemkey root.k2a.pem
"$zet" --rsacheck --rsakey user.k2a

step "zet_encrypt_tqv --keysig: the keymax of the root key and the user key, signed with the root key"
"$zet" --keysig --rkey1 root.k2e --ukey1 user.k2e --skey root.k2a --output keymax.bin
ls -l keymax.bin

step "zet_encrypt_tqv --keybnd: the key package that the signing commands take"
"$zet" --keybnd --ukey user.k2a --rootkeymax keymax.bin --aeskey user.aes --output user.pkg
ls -l user.pkg

step "zet_encrypt_tqv --efsgen: the eFuse pattern of the key package, sealed with the device-data key"
# A demo device key made here. Real builds set ZET_DEVICE_KEY to the key their devices hold: a
# pattern sealed with any other key cannot be read by the devices.
"$zet" --rsagen --keylen 2048 --ned device.k2a --nex device.k2e --nxd device.k2d --txt device.txt --aes device.aes
ZET_DEVICE_KEY=$PWD/device.k2a "$zet" --efsgen --zetuserkey user.pkg --debug enable
ls -l user.pkg.efuse user.pkg.efuse.debug
step "the plain pattern (user.pkg.efuse.debug): AES key at 0x20, enable bits at 0xA0, root-key hash at 0x140"
xxd -a user.pkg.efuse.debug

step "boot stages prepared as a build prepares them (demo/*.bin and demo/ddr.fw, made by demo/make-inputs.sh)"
demo=../../demo
"$zet" --bl2sig --input $demo/bl2.bin --output bl2.pkg                       # BL2, digest-only
"$zet" --bl30sig --input $demo/bl30.bin --output bl30.pkg                    # BL30, digest-only co-processor image
"$zet" --bl3sig --input bl30.pkg --output bl30.img                           # ... wrapped unsigned
for s in bl31 bl32 bl33; do "$zet" --bl3sig --input $demo/$s.bin --output $s.img; done  # BL31/BL32 lead with image headers
ls -l bl2.pkg bl30.pkg bl30.img bl31.img bl32.img bl33.img

# One line per stage entry of a plain package header at offset $2 of file $1.
fip_entries() {
    local names=(BL30 BL31 BL32 BL33) n at
    for n in 0 1 2 3; do
        at=$(($2 + 32 + 40 * n))
        printf '  %s: offset=0x%x, size=0x%x\n' "${names[n]}" "0x$(od -An -tx8 -j $((at + 16)) -N8 "$1" | tr -d ' ')" \
            "0x$(od -An -tx8 -j $((at + 24)) -N8 "$1" | tr -d ' ')"
    done
}

step "zet_encrypt_tqv --bootmk: the digest-only boot loader image (BL2 area, package header, DDR area, stages, USB BL2)"
"$zet" --bootmk --bl2 bl2.pkg --bl30 bl30.img --bl31 bl31.img --bl32 bl32.img --bl33 bl33.img \
    --ddrfw0 $demo/ddr.fw --bl2usb $demo/usb_bl2.bin --output u-boot.bin
ls -l u-boot.bin u-boot.bin.*
fip_entries u-boot.bin 65536

step "zet_encrypt_tqv --bootsig: the boot loader signed and encrypted with the key package"
"$zet" --bootsig --input u-boot.bin --zetuserkey user.pkg --output u-boot.signed
ls -l u-boot.signed u-boot.signed.*
step "its package header decrypted with openssl (the package's AES key, zero IV), signature checked with openssl"
dd if=u-boot.signed of=fip.enc bs=16384 skip=4 count=1 status=none
openssl enc -d -aes-256-cbc -nopad -K "$(xxd -p -c 64 user.aes)" -iv 00000000000000000000000000000000 -in fip.enc -out fip.hdr
fip_entries fip.hdr 0
openssl rsa -in user.k2a.pem -pubout -out user.pub.pem 2>/dev/null
dd if=fip.hdr of=fip.signed bs=16 skip=1 count=$(((16384 - 256 - 16) / 16)) status=none
tail -c 256 fip.hdr > fip.sig
openssl dgst -sha256 -verify user.pub.pem -signature fip.sig fip.signed
step "zet_encrypt_tqv --upgsig --option chk: the upgrade signature at the end of the signed image"
"$zet" --upgsig --input u-boot.signed --zetuserkey user.pkg --option chk

step "an Android boot image of the demo kernel and ramdisk (mkbootimg, page size 2048)"
mkbootimg --kernel ../../demo/kernel.bin --ramdisk ../../demo/ramdisk.bin --pagesize 2048 -o boot.img
ls -l boot.img

step "zet_encrypt_tqv --sha boot.img  (digests of the kernel, ramdisk and second stage)"
"$zet" --sha boot.img
step "the same digests from sha256sum"
sha256sum ../../demo/kernel.bin ../../demo/ramdisk.bin

step "zet_encrypt_tqv --mksd: the boot image behind one sector of random bytes"
"$zet" --mksd --input boot.img --output boot.sd.bin
ls -l boot.img boot.sd.bin

step "zet_encrypt_tqv --bin2hex --size 16: the boot image header as hex lines"
"$zet" --bin2hex --input boot.img --output boot.hex --size 16
head -n 4 boot.hex

step "zet_encrypt_tqv --sigchk --level v3: the signed boot loader checked against the eFuse pattern of its package"
ZET_DEVICE_KEY=$PWD/device.k2a "$zet" --sigchk --efuse user.pkg.efuse --uboot u-boot.signed --level v3

step "zet_encrypt_tqv --info: what the signed boot loader holds, decrypted in memory with its package and checked"
"$zet" --info --input u-boot.signed --zetuserkey user.pkg
step "zet_encrypt_tqv --info --json: the key package as one JSON object (no private number or AES key, only fingerprints)"
"$zet" --info --input user.pkg --json

printf '\nDemo outputs are in %s\n' "$PWD"
