#!/usr/bin/env bash
# Writes the seed corpora of the fuzz targets, fuzz/corpus/<target>/, from the test fixtures (and
# the inputs of earlier findings in tests/fixtures/fuzz-regressions/<target>/). Deterministic:
# running it again on the same fixtures changes nothing.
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
