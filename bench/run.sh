#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Times the commands that move payload bytes, and --rsagen, against the openssl command pipeline
# that makes the same AES and SHA-256 passes over the same file in the same run, and prints one
# table: the program's median time, the pipeline's median time, their ratio and the program's
# peak memory (maximum resident set size from /usr/bin/time -v).
#
# Usage: bench/run.sh [--quick] [--runs N] [--rsa-runs N] [--program path] [--before path]
#   Without --program it builds the program (Release) into build-bench first.
#   --quick: small inputs, one run each; for the test suite, which never fails on a time.
#   --before: an older build of the program, run with the same command beside the program in each
#   run (each goes first in every other run); the table gains its median time and the change from
#   it to the program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

quick=0
runs=5
rsa_runs=11
program=
before=
while [ $# -gt 0 ]; do
    case $1 in
        --quick) quick=1; runs=1; rsa_runs=1 ;;
        --runs) runs=$2; shift ;;
        --rsa-runs) rsa_runs=$2; shift ;;
        --program) program=$2; shift ;;
        --before) before=$2; shift ;;
        *) echo "usage: bench/run.sh [--quick] [--runs N] [--rsa-runs N] [--program path] [--before path]" >&2; exit 2 ;;
    esac
    shift
done

for tool in openssl mkbootimg /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
if [ -z "$program" ]; then
    cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DZET_BUILD_TESTS=OFF >/dev/null
    cmake --build "$root/build-bench" -j "$(nproc)" >/dev/null
    program=$root/build-bench/zet_encrypt_tqv
fi
zet=$(realpath "$program")
old=
if [ -n "$before" ]; then old=$(realpath "$before"); fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zet-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

if [ $quick = 1 ]; then
    small=1 large=4 kernel=2 ramdisk=1
else
    small=64 large=256 kernel=32 ramdisk=8
fi

source "$root/scripts/input-bytes.sh"
mib() { bytes "$(($1 << 20))" "$2"; }
kib() { bytes "$(($1 << 10))" "$2"; }
now() { date +%s.%N; }
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

cp "$root/tests/fixtures/packages/rsa2048.pkg" user.pkg
key=$(tail -c 32 user.pkg | od -An -tx1 | tr -d ' \n')
iv=00000000000000000000000000000000
export ZET_DEVICE_KEY=$root/tests/fixtures/keys/rsa2048.k2a

mib $small 1 > small.bin
mib $large 2 > large.bin
# Boot stages of the sizes a build makes: BL2, the co-processor image, ARM trusted firmware,
# a trusted OS, the boot loader proper and one DDR firmware file.
kib 60 3 > bl2.bin
kib 40 4 > bl30.bin
{ leading_header 0x10100000 0x10000000 0x10100000 0x200000 0x100000; kib 256 5; } > bl31.bin
{ leading_header 0x5300000 0x32000000 0x32320000 0x3200 0x100; kib 512 6; } > bl32.bin
kib 1024 7 > bl33.bin
{ printf '@DFM'; le 4 1; le 4 0; le 4 0; head -c 48 /dev/zero; kib 200 8; } > .ddr
{ openssl dgst -sha256 -binary .ddr; cat .ddr; } > ddr.fw
rm -f .ddr
# An Android boot image.
mib $kernel 9 > kernel.bin
mib $ramdisk 10 > ramdisk.bin
mkbootimg --kernel kernel.bin --ramdisk ramdisk.bin --pagesize 2048 -o boot.img
"$zet" --bl2sig --input bl2.bin --output bl2.pkg >/dev/null
"$zet" --bl30sig --input bl30.bin --output bl30.pkg >/dev/null
"$zet" --bl3sig --input bl30.pkg --output bl30.img >/dev/null
for s in bl31 bl32 bl33; do "$zet" --bl3sig --input $s.bin --output $s.img >/dev/null; done
boot_stages=(--bl2 bl2.pkg --bl30 bl30.img --bl31 bl31.img --bl32 bl32.img --bl33 bl33.img --ddrfw0 ddr.fw)
"$zet" --bootmk "${boot_stages[@]}" --output u-boot.bin >/dev/null
# Key mode takes the stages signed and encrypted with the package (BL30 wrapped without a key).
"$zet" --bl2sig --input bl2.bin --zetuserkey user.pkg --output bl2.signed >/dev/null
"$zet" --bl2enc --input bl2.signed --aeskey user.pkg --output bl2.enc >/dev/null
"$zet" --bl30sig --input bl30.bin --zetuserkey user.pkg --output bl30.signed >/dev/null
"$zet" --bl30enc --input bl30.signed --aeskey user.pkg --output bl30.enc >/dev/null
"$zet" --bl3sig --input bl30.enc --output bl30.kimg >/dev/null
for s in bl31 bl32 bl33; do "$zet" --bl3sig --input $s.bin --zetuserkey user.pkg --type $s --output $s.kimg >/dev/null; done
key_stages=(--bl2 bl2.enc --bl30 bl30.kimg --bl31 bl31.kimg --bl32 bl32.kimg --bl33 bl33.kimg --ddrfw0 ddr.fw)

# The openssl passes: "enc FILE" encrypts the file, "sha FILE" hashes it.
enc() { openssl enc -aes-256-cbc -nopad -K "$key" -iv "$iv" -in "$1" -out pipe.out; }
sha() { openssl dgst -sha256 -binary -out pipe.sha "$1"; }

rows=()
# measure NAME "PREPARE" "PROGRAM COMMAND" "PIPELINE"; PREPARE runs untimed before each run. With
# --before, the older build runs the same command right after the program in each run, so both see
# the same machine, and the row gains its median time and the ratio of the two.
measure() {
    local name=$1 prepare=$2 command=$3 pipeline=$4 i t0 t1
    local -a pt=() ot=() bt=() mem=()
    # timed PROGRAM: one run after PREPARE; its seconds in $took. Dirty pages of earlier runs are
    # written out first, so no run pays for another's writes.
    timed() {
        eval "$prepare"
        sync
        t0=$(now)
        eval "/usr/bin/time -v -o time.log $1 $command" >/dev/null 2>&1 || { echo "bench: $name failed with $1: $command" >&2; exit 1; }
        t1=$(now)
        took=$(echo "$t1 - $t0" | bc -l)
        sync
    }
    for ((i = 0; i < runs; i++)); do
        # With an older build the two take turns to go first, so neither always meets a machine
        # the other has just warmed.
        if [ -n "$old" ] && ((i % 2)); then
            timed "$old"
            bt+=("$took")
        fi
        timed "$zet"
        pt+=("$took")
        mem+=("$(awk -F': ' '/Maximum resident set size/ {print $2}' time.log)")
        if [ -n "$old" ] && ! ((i % 2)); then
            timed "$old"
            bt+=("$took")
        fi
        t0=$(now)
        eval "$pipeline" >/dev/null 2>&1 || { echo "bench: the pipeline of $name failed: $pipeline" >&2; exit 1; }
        t1=$(now)
        ot+=("$(echo "$t1 - $t0" | bc -l)")
        sync
    done
    local pm om peak row
    pm=$(printf '%s\n' "${pt[@]}" | median)
    om=$(printf '%s\n' "${ot[@]}" | median)
    peak=$(printf '%s\n' "${mem[@]}" | sort -n | tail -1)
    row=$(printf '| %-34s | %9.3f | %9.3f | %6.2f | %8.1f |' "$name" "$pm" "$om" "$(echo "$pm / $om" | bc -l)" \
        "$(echo "$peak / 1024" | bc -l)")
    if [ -n "$old" ]; then
        local bm
        bm=$(printf '%s\n' "${bt[@]}" | median)
        row+=$(printf ' %9.3f | %+6.1f%% |' "$bm" "$(echo "($pm / $bm - 1) * 100" | bc -l)")
    fi
    rows+=("$row")
}

for size in $small $large; do
    f=$([ $size = $small ] && echo small.bin || echo large.bin)
    measure "--binsig ${size} MiB" "rm -f out.bin" \
        "--binsig --input $f --zetuserkey user.pkg --output out.bin" "enc $f; sha $f; sha $f"
    measure "--bl3enc ${size} MiB" "rm -f out.bin" "--bl3enc --input $f --output out.bin" "enc $f; sha $f"
    measure "--upgsig ${size} MiB" "cp $f upg.bin" "--upgsig --input upg.bin --zetuserkey user.pkg" "sha $f"
    measure "--bl3sig ${size} MiB (signed)" "rm -f out.bin" \
        "--bl3sig --input $f --zetuserkey user.pkg --type bl33 --output out.bin" "enc $f; sha $f"
done
measure "--imgsig ${kernel} MiB kernel" "rm -f out.img" \
    "--imgsig --input boot.img --zetuserkey user.pkg --output out.img" "enc boot.img; sha boot.img; sha boot.img"
measure "--bootmk (key mode)" "rm -f u.keyed*" \
    "--bootmk ${key_stages[*]} --userkey user.pkg --output u.keyed" "enc u-boot.bin; sha u-boot.bin; sha u-boot.bin"
measure "--bootsig" "rm -f u.signed*" \
    "--bootsig --input u-boot.bin --zetuserkey user.pkg --output u.signed" \
    "enc u-boot.bin; sha u-boot.bin; sha u-boot.bin"
measure "--efsgen" "rm -f user.efuse" "--efsgen --zetuserkey user.pkg --output user.efuse" \
    "head -c 1024 user.pkg > pat.bin; enc pat.bin; sha pat.bin"

runs_saved=$runs
runs=$rsa_runs
measure "--rsagen 2048 (${rsa_runs} runs)" "rm -f k.*" \
    "--rsagen --keylen 2048 --ned k.a --nex k.e --nxd k.d --txt k.txt --aes k.aes" \
    "openssl genrsa -out g.pem 2048"
if [ $quick = 0 ]; then
    measure "--rsagen 4096 (${rsa_runs} runs)" "rm -f k.*" \
        "--rsagen --keylen 4096 --ned k.a --nex k.e --nxd k.d --txt k.txt --aes k.aes" \
        "openssl genrsa -out g.pem 4096"
fi
runs=$runs_saved

echo "runs: $runs (rsagen: $rsa_runs); $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'); $(date -u '+%Y-%m-%d %H:%M UTC')"
if [ -n "$old" ]; then
    echo "older build: $old (run beside the program in each run, each first in turn)"
    echo "| workload                           | program s | openssl s |  ratio | peak MiB |   older s | change |"
    echo "|------------------------------------|----------:|----------:|-------:|---------:|----------:|-------:|"
else
    echo "| workload                           | program s | openssl s |  ratio | peak MiB |"
    echo "|------------------------------------|----------:|----------:|-------:|---------:|"
fi
printf '%s\n' "${rows[@]}"
