#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Writes the seed corpora of the fuzz targets, fuzz/corpus/<target>/, from the test fixtures (and
# the inputs of earlier findings in tests/fixtures/fuzz-regressions/<target>/). Deterministic:
# running it again on the same fixtures changes nothing.
#
# Usage: fuzz/make-corpus.sh [PROGRAM [SEED-DIR]]. Given the built program, it also writes seeds
# that are outputs of the program's own commands (encrypted BL3x files, boot loader images before
# and after --bootsig, eFuse patterns) to SEED-DIR/<target>/ (default build-fuzz/seeds). Those hold
# random keys and numbers, so they differ on every run and are not committed; scripts/fuzz.sh
# makes them and hands them to each target next to its committed seeds.
#
# Targets whose inputs are told apart by size take a first byte that picks the form (see
# zet_fuzz::shape in fuzz_support.h): low three bits = index into the target's list of sizes
# (7 = the rest as it is), high five bits = the target's flags.
set -euo pipefail
cd "$(dirname "$0")/.."
fx=tests/fixtures
out=fuzz/corpus
regressions=$fx/fuzz-regressions

rm -rf "$out"
mkdir -p "$out"

# seed TARGET NAME FORM-BYTE FILE [BYTES]: FORM-BYTE, then FILE (its first BYTES bytes when given).
seed() {
    local target=$1 name=$2 form=$3 file=$4 count=${5:-}
    mkdir -p "$out/$target"
    {
        printf "\\$(printf %03o "$form")"
        if [ -n "$count" ]; then head -c "$count" "$file"; else cat "$file"; fi
    } >"$out/$target/$name"
}
# plain TARGET NAME FILE: the file as it is.
plain() {
    mkdir -p "$out/$1"
    cp "$3" "$out/$1/$2"
}
raw=7

# key_file: forms 0 = 1920, 1 = 1696, 2 = 4680, 3 = 6976 bytes, 7 = text (any size).
for k in 1024:k1 2048:k2 4096:k4; do
    bits=${k%%:*} ext=${k##*:}
    seed key_file "three-$bits" 0 "$fx/keys/rsa$bits.3num"
    seed key_file "eight-$bits" 2 "$fx/keys/rsa$bits.${ext}a"
done
seed key_file three-short-1024 1 "$fx/keys/rsa1024.k1a" 1696
seed key_file eight-public-1024 2 "$fx/keys/rsa1024.k1e"
seed key_file eight-private-1024 2 "$fx/keys/rsa1024.k1d"
seed key_file eight-e1374b-1024 2 "$fx/keymax/rsa1024x.k1a"
seed key_file eight-e3-2048 2 "$fx/keymax/rsa2048e3.k2a"
seed key_file package-1024 3 "$fx/packages/rsa1024.pkg"
seed key_file text-1024 $raw "$fx/keys/rsa1024.txt"
seed key_file text-2048 $raw "$fx/keys/rsa2048.txt"

# pem_key: the PEM files of --rsagen, with and without their AES block, their DER (first byte 0:
# the target wraps it in a PEM file), and standard PEM keys.
for bits in 1024 2048 4096; do
    ext=k$((bits / 1024))a
    plain pem_key "rsagen-$bits.pem" "$fx/keys/rsa$bits.$ext.pem"
done
sed '/BEGIN AES KEY/,/END AES KEY/d' "$fx/keys/rsa1024.k1a.pem" >"$out/pem_key/no-aes-1024.pem"
for bits in 1024 2048; do
    ext=k$((bits / 1024))a
    { printf '\000'; sed -n '/BEGIN RSA/,/END RSA/p' "$fx/keys/rsa$bits.$ext.pem" | sed '1d;$d' | base64 -d; } \
        >"$out/pem_key/der-$bits"
done
plain pem_key openssl-1024.pem "$fx/verify/rsa1024.pem"
plain pem_key openssl-e3-2048.pem "$fx/verify/rsa2048_e3.pem"

# standard_key: the key files openssl writes, every form of them.
for f in "$fx"/keys/openssl/*.pem "$fx"/keys/openssl/*.der; do
    plain standard_key "$(basename "$f")" "$f"
done

# base64: the RSA block of a PEM key as one line, and the padding cases.
mkdir -p "$out/base64"
sed -n '/BEGIN RSA/,/END RSA/p' "$fx/keys/rsa1024.k1a.pem" | sed '1d;$d' | tr -d '\n' >"$out/base64/rsa-1024"
printf 'QQ==' >"$out/base64/pad-2"
printf 'QUI=' >"$out/base64/pad-1"
printf 'QUJD' >"$out/base64/pad-0"

# keymax: forms 0 = 2264 (signed file), 1 = 416 (pair); flags 1 = root matrix, 2 = second generation.
for flags in 0 1 2 3; do
    seed keymax "signed-flags$flags" $((flags << 3)) "$fx/packages/keymax.bin"
done
pair_at=$((2264 - 416))
for flags in 0 1; do
    mkdir -p "$out/keymax"
    { printf "\\$(printf %03o $(((flags << 3) | 1)))"; tail -c +$((pair_at + 1)) "$fx/packages/keymax.bin"; } \
        >"$out/keymax/pair-flags$flags"
done

# keymax_request: the text of a signing request as it is.
plain keymax_request keysig3-2048 "$fx/keymax/rsa2048.req"

# key_record: forms 0 = 1696, 1 = 4680, 2 = 6976; flags 1 = hash-only, 2 = second generation,
# 4 = placed at the key data offset of a signed image.
for flags in 0 1 2 3 4; do
    seed key_record "eight-1024-flags$flags" $(((flags << 3) | 1)) "$fx/keys/rsa1024.k1a"
done
seed key_record short-1024 0 "$fx/keys/rsa1024.k1a" 1696
seed key_record eight-public-4096 $(((1 << 3) | 1)) "$fx/keys/rsa4096.k4e"
seed key_record eight-e1374b-1024 1 "$fx/keymax/rsa1024x.k1e"
seed key_record package-2048 2 "$fx/packages/rsa2048.pkg"

# key_package: form 0 = 6976 bytes.
for bits in 1024 2048 4096; do
    seed key_package "package-$bits" 0 "$fx/packages/rsa$bits.pkg"
done

# sha: Android boot images made by mkbootimg, with fixture bytes as their payloads.
mkdir -p "$out/sha"
mkbootimg --pagesize 2048 --kernel "$fx/keys/rsa1024.k1e" --ramdisk "$fx/keys/rsa1024.3num" \
    -o "$out/sha/kernel-ramdisk"
mkbootimg --pagesize 2048 --kernel "$fx/packages/aes.key" --ramdisk "$fx/packages/aes.key" \
    --second "$fx/packages/aes.key" -o "$out/sha/three-payloads"
mkbootimg --pagesize 4096 --kernel "$fx/packages/aes.key" -o "$out/sha/page-4096"

# ctrl_blk: form 0 = 512 bytes; flags 0..2 = the key (1024, 2048, 4096 bits). Blocks made here:
# a plain block of a 512-byte payload (zero lengths and digest are not checked), and one with a
# leading image header copy.
ctrl_block() {  # ctrl_block NAME FORM-BYTE HEADER-COPY-BYTE [TARGET [BYTES]]
    local target=${4:-ctrl_blk} count=${5:-513}
    mkdir -p "$out/$target"
    {
        printf "\\$(printf %03o "$2")"
        printf '\000\000\000\002\001\000\001\000\000\000\000\000ZETC\000\002\000\000\000\002\000\000'
        printf '\000\002\000\000\000\002\000\000'
        head -c 104 /dev/zero | tr '\000' '\021'  # digest, AES key and IV
        head -c 114 /dev/zero                     # time stamps
        printf '\000\002ZETC'
        head -c 80 /dev/zero | tr '\000' "\\$(printf %03o "$3")"
        head -c 176 /dev/zero
    } >"$out/$target/$1"
    truncate -s "$count" "$out/$target/$1"
}
for k in 0 1 2; do
    ctrl_block "plain-key$k" $((k << 3)) 0
done
ctrl_block header-copy-key1 $((1 << 3)) 135

# lz4c: first byte 0 = plain data put in its LZ4C form and read back; the LZ4C forms themselves
# come from the program (the USB appendix of a boot loader image).
for f in keys/rsa1024.txt packages/keymax.bin packages/aes.key; do
    seed lz4c "plain-$(basename "$f")" 0 "$fx/$f"
done
printf '\000' >"$out/lz4c/plain-empty"

# imgsig: Android boot images made by mkbootimg with 2048-byte pages.
mkdir -p "$out/imgsig"
mkbootimg --pagesize 2048 --kernel "$fx/keys/rsa1024.k1e" --ramdisk "$fx/keys/rsa1024.3num" \
    -o "$out/imgsig/kernel-ramdisk"
mkbootimg --pagesize 2048 --kernel "$fx/packages/aes.key" --ramdisk "$fx/packages/aes.key" \
    --second "$fx/packages/aes.key" -o "$out/imgsig/three-payloads"
mkbootimg --pagesize 2048 --kernel "$fx/keys/rsa2048.k2a" -o "$out/imgsig/kernel-only"
# Inputs it refuses: a command line that reaches the secure header, later header versions.
mkbootimg --pagesize 2048 --kernel "$fx/packages/aes.key" --cmdline "$(printf 'c%.0s' $(seq 1000))" \
    -o "$out/imgsig/long-cmdline"
mkbootimg --pagesize 2048 --kernel "$fx/packages/aes.key" --header_version 2 --dtb "$fx/packages/aes.key" \
    -o "$out/imgsig/version-2"
mkbootimg --kernel "$fx/packages/aes.key" --ramdisk "$fx/packages/aes.key" --header_version 3 \
    -o "$out/imgsig/version-3"

# ddr_fw: DDR firmware files (SHA-256 of the rest, a 64-byte "@DFM" descriptor, the data); first
# byte bit 0 = digest made to match, bit 1 = key mode.
ddr_file() {  # ddr_file NAME FORM-BYTE DATA-FILE
    mkdir -p "$out/ddr_fw"
    local body
    body=$(mktemp)
    { printf '@DFM'; head -c 60 "$fx/keys/rsa1024.k1e"; cat "$3"; } >"$body"
    {
        printf "\\$(printf %03o "$2")"
        printf "$(sha256sum "$body" | cut -c1-64 | sed 's/../\\x&/g')"
        cat "$body"
    } >"$out/ddr_fw/$1"
    rm -f "$body"
}
ddr_file digest-mode 0 "$fx/keys/rsa2048.k2a"
ddr_file key-mode 2 "$fx/keys/rsa2048.k2a"
ddr_file one-unit 0 "$fx/packages/keymax.bin"
ddr_file fixed-digest 1 "$fx/packages/aes.key"

# info: one file of every family; first byte 1 = with the RSA-1024 package's keys, 0 = without.
seed info key-all 0 "$fx/keys/rsa1024.k1a"
seed info key-text 0 "$fx/keys/rsa1024.txt"
seed info key-pem 0 "$fx/keys/rsa1024.k1a.pem"
seed info keymax 0 "$fx/packages/keymax.bin"
seed info key-package 0 "$fx/packages/rsa1024.pkg"
for f in bl2.pkg bl30.pkg bl31.img odd.bl3pkg hdr.enc u-boot.bin boot.imgsig user.efuse; do
    seed info "$f" 0 "$fx/golden/$f"
done
for f in kernel-ramdisk version-2 version-3; do
    seed info "android-$f" 0 "$out/imgsig/$f"
done

# efsgen: low three bits 0 = --efsproc on 512 bytes, 1 = --efsproc on 1024 bytes (decrypt), 7 =
# --efsgen --input on the rest as it is. The encrypted pattern of the golden tests, a 512-byte
# plain one (a key file's head), and a cut control block: the fault this target was made for.
seed efsgen encrypted-golden 1 "$fx/golden/user.efuse"
seed efsgen efsproc-512 0 "$fx/keys/rsa1024.k1a" 512
seed efsgen efsgen-512 $raw "$fx/keys/rsa1024.k1a" 512
seed efsgen efsgen-odd $raw "$fx/keys/rsa1024.txt"
ctrl_block block-cut-300 $raw 0 efsgen 301

# bl3enc: first byte bit 0 = with the package's AES key, bit 1 = --compress lz4; the rest is the
# payload.
for flags in 0 1 2 3; do
    seed bl3enc "key-file-flags$flags" "$flags" "$fx/keys/rsa1024.k1a"
done
seed bl3enc text-lz4 2 "$fx/keys/rsa1024.txt"
seed bl3enc aes-key 0 "$fx/packages/aes.key"

# upgsig: first byte bit 0 = verify mode (--option chk), else sign mode; the rest is the file
# (signing takes whole 16-byte units only: keymax.bin is refused). Signed files come from the
# program.
seed upgsig sign-aes-key 0 "$fx/packages/aes.key"
seed upgsig sign-key-file 0 "$fx/keys/rsa1024.k1a"
seed upgsig sign-keymax 0 "$fx/packages/keymax.bin"
seed upgsig verify-unsigned 1 "$fx/keys/rsa1024.k1a"

# Inputs of earlier findings, as the fuzzer saw them.
if [ -d "$regressions" ]; then
    for dir in "$regressions"/*/; do
        [ -d "$dir" ] || continue
        target=$(basename "$dir")
        mkdir -p "$out/$target"
        for f in "$dir"*; do
            [ -f "$f" ] && cp "$f" "$out/$target/regression-$(basename "$f")"
        done
    done
fi
echo "fuzz corpora written to $out"

# Seeds made by the program itself.
program=${1:-}
[ -n "$program" ] || exit 0
gen=${2:-build-fuzz/seeds}
case $program in /*) ;; *) program=$PWD/$program ;; esac
rm -rf "$gen"
mkdir -p "$gen"
gen=$(cd "$gen" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SOURCE_DATE_EPOCH=1767225600 ZET_DEVICE_KEY=$PWD/$fx/keys/rsa2048.k2a
cp "$fx/packages/rsa1024.pkg" "$work/user.pkg"
head -c 20000 /dev/zero | tr '\000' '\132' >"$work/bl2.bin"
cp "$fx/keys/rsa4096.k4a" "$work/bl30.bin"
cp "$fx/keys/rsa2048.k2a" "$work/bl31.bin"
cp "$fx/keys/rsa1024.k1a" "$work/bl32.bin"
cp "$fx/keys/rsa1024.txt" "$work/bl33.bin"
cp "$out/ddr_fw/digest-mode" "$work/ddr.fw.in"
tail -c +2 "$work/ddr.fw.in" >"$work/ddr.fw"
(
    cd "$work"
    z() { "$program" "$@" >/dev/null; }
    z --bl2sig --input bl2.bin --output bl2.pkg
    z --bl30sig --input bl30.bin --output bl30.s  # BL30 is wrapped as a signed co-processor image
    z --bl3sig --input bl30.s --output bl30.pkg
    for s in bl31 bl32 bl33; do z --bl3sig --input $s.bin --output $s.pkg; done
    z --bootmk --bl2 bl2.pkg --bl30 bl30.pkg --bl31 bl31.pkg --bl32 bl32.pkg --bl33 bl33.pkg \
        --ddrfw0 ddr.fw --bl2usb bl33.bin --output boot.bin
    z --bootmk --bl2 bl2.pkg --bl31 bl31.pkg --output boot-bl31.bin
    z --bootsig --input boot.bin --zetuserkey user.pkg --output boot.sig
    z --efsgen --zetuserkey user.pkg --output p.efuse
    head -c 512 bl32.bin >p512.bin
    z --efsproc --input p512.bin --output p512.efuse
    z --bl3enc --input bl31.bin --output bl31.enc
    z --bl3enc --input bl33.bin --compress lz4 --output bl33.enc
    z --bl3enc --input bl32.bin --aeskey user.pkg --output bl32.enc
    z --bl2sig --input bl2.bin --zetuserkey user.pkg --output bl2.sig
    z --bl30sig --input bl30.bin --zetuserkey user.pkg --output bl30.sig
    z --bl30enc --input bl30.sig --aeskey user.pkg --output bl30.sig.enc
    z --bl3sig --input bl31.bin --zetuserkey user.pkg --type bl31 --output bl31.sig
    z --binsig --input bl33.bin --zetuserkey user.pkg --output bl33.binsig
    cp bl33.bin upg.bin
    z --upgsig --input upg.bin --zetuserkey user.pkg
    z --bl2sig --input bl2.bin --zetuserkey user.pkg --output bl2.signed
    z --bl2enc --input bl2.signed --aeskey user.pkg --output bl2.signed.enc
    z --bl3sig --input bl30.sig.enc --output bl30.sig.img
    for s in bl32 bl33; do z --bl3sig --input $s.bin --zetuserkey user.pkg --type $s --output $s.sig; done
)
mkdir -p "$gen"/{bootsig,sigchk,bl3_dec,efuse_dec,lz4c,ctrl_blk,artefact,info,efsgen,bl3enc,upgsig,bootmk}
for f in bl2.sig bl30.sig bl30.sig.enc bl31.sig bl33.binsig boot.sig; do
    { printf '\000'; cat "$work/$f"; } >"$gen/artefact/$f"
    { printf '\001'; cat "$work/$f"; } >"$gen/info/$f"
done
cp "$work/boot.bin" "$gen/bootsig/bootmk-all-stages"
cp "$work/boot-bl31.bin" "$gen/bootsig/bootmk-bl31"
for g in 0 1; do
    { printf "\\$(printf %03o $g)"; cat "$work/boot.sig"; } >"$gen/sigchk/bootsig-gen$g"
done
for f in bl31.enc bl32.enc bl33.enc; do cp "$work/$f" "$gen/bl3_dec/$f"; done
cp "$work/p.efuse" "$gen/efuse_dec/efsgen"
cp "$work/p512.efuse" "$gen/efuse_dec/efsproc"
# The USB appendix: its offset is the u32 at byte 4 of the BL2U record at the image start.
usb_at=$(od -An -tu4 -j4 -N4 "$work/boot.bin" | tr -d ' ')
tail -c +$((usb_at + 1)) "$work/boot.bin" >"$gen/lz4c/usb-appendix"
{ printf '\010'; head -c 512 "$work/p.efuse"; } >"$gen/ctrl_blk/efsgen-sealed-key1"
{ printf '\000'; head -c 512 "$work/bl31.enc"; } >"$gen/ctrl_blk/bl3enc-plain"
# efsgen: ready encrypted BL3x files (only sealed), and the patterns of --efsgen and --efsproc.
for f in bl31.enc bl33.enc; do { printf "\\$(printf %03o $raw)"; cat "$work/$f"; } >"$gen/efsgen/$f"; done
{ printf '\001'; cat "$work/p.efuse"; } >"$gen/efsgen/efsgen-decrypt"
{ printf '\001'; cat "$work/p512.efuse"; } >"$gen/efsgen/efsproc-decrypt"
# bl3enc: outputs of the program, which it must refuse.
for f in bl31.enc bl31.sig bl2.sig bl30.sig.enc; do { printf '\001'; cat "$work/$f"; } >"$gen/bl3enc/$f"; done
# upgsig: a file with its upgrade signature, verified and signed again.
for m in 0 1; do { printf "\\$(printf %03o $m)"; cat "$work/upg.bin"; } >"$gen/upgsig/signed-mode$m"; done
# info: the signed boot loader with the keys of an eFuse pattern, a signed BL2 with a keymax alone.
{ printf '\003'; cat "$work/boot.sig"; } >"$gen/info/boot.sig-efuse"
{ printf '\002'; cat "$work/bl2.sig"; } >"$gen/info/bl2.sig-keymax"
# bootmk: low three bits = the slot (0-3 BL30-BL33, 4 DDR, 5 USB BL2, 6 BL2), bit 3 = key mode.
bootmk_seed() {  # bootmk_seed NAME FORM-BYTE FILE
    { printf "\\$(printf %03o "$2")"; cat "$work/$3"; } >"$gen/bootmk/$1"
}
for i in 0 1 2 3; do
    plain_stage=(bl30.pkg bl31.pkg bl32.pkg bl33.pkg)
    key_stage=(bl30.sig.img bl31.sig bl32.sig bl33.sig)
    bootmk_seed "stage$i" "$i" "${plain_stage[$i]}"
    bootmk_seed "stage$i-key" $((i | 8)) "${key_stage[$i]}"
    bootmk_seed "stage$i-alone" $((i | 16)) "${plain_stage[$i]}"
done
bootmk_seed ddr 4 ddr.fw
bootmk_seed ddr-key 12 ddr.fw
bootmk_seed usb 5 bl33.bin
bootmk_seed bl2 6 bl2.pkg
bootmk_seed bl2-key 14 bl2.signed.enc
bootmk_seed second-ddr 7 ddr.fw
echo "program-made seeds written to $gen"
