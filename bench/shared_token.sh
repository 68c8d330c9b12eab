#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Times a --bootsig of the golden boot loader with one 2048-bit key reached three ways, in turn:
# through `p11-kit server` and p11-kit's client module (a unix socket), the same SoftHSM2 token
# loaded directly, and the same key in the key package. Prints the median, minimum and maximum
# wall time of each in milliseconds; checks that every run gives the same bytes.
#
# Usage: bench/shared_token.sh [--runs N] --program path
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=41
program=
while [ $# -gt 0 ]; do
    case $1 in
        --runs) runs=$2; shift ;;
        --program) program=$2; shift ;;
        *) echo "usage: bench/shared_token.sh [--runs N] --program path" >&2; exit 2 ;;
    esac
    shift
done
[ -n "$program" ] || { echo "bench/shared_token.sh: --program is required" >&2; exit 2; }
program=$(realpath "$program")
fixtures=$root/tests/fixtures
softhsm=/usr/lib/softhsm/libsofthsm2.so
client=/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-client.so

work=$(mktemp -d)
server=
cleanup() {
    [ -z "$server" ] || { kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; }
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

mkdir tokens
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' "$work" > softhsm2.conf
export SOFTHSM2_CONF=$work/softhsm2.conf
softhsm2-util --init-token --free --label zet --pin 1234 --so-pin 87654321 >/dev/null
openssl pkcs8 -topk8 -nocrypt -in "$fixtures/keys/rsa2048.k2a.pem" -out user.p8
softhsm2-util --import user.p8 --token zet --label user --id 02 --pin 1234 >/dev/null
p11-kit server --foreground --provider "$softhsm" --name "$work/token.sock" "pkcs11:token=zet" >server.log 2>&1 &
server=$!
for _ in $(seq 100); do [ -S token.sock ] && break; sleep 0.05; done
[ -S token.sock ] || { echo "bench/shared_token.sh: p11-kit server did not start: $(cat server.log)" >&2; exit 1; }

export ZET_PKCS11_PIN=1234 SOURCE_DATE_EPOCH=1767225600
ZET_PKCS11_MODULE=$softhsm "$program" --keybnd --ukey "pkcs11:token=zet;object=user" \
    --rootkeymax "$fixtures/packages/keymax.bin" --aeskey "$fixtures/packages/aes.key" --output token.pkg >/dev/null
cp "$fixtures/golden/u-boot.bin" .

# One timed run in microseconds; its output must be the first run's bytes.
timed() {
    local start end
    start=$(date +%s%N)
    "$@" --input u-boot.bin --output out.signed >/dev/null
    end=$(date +%s%N)
    if [ -f first.signed ]; then cmp -s out.signed first.signed || { echo "bench/shared_token.sh: outputs differ" >&2; exit 1; }
    else mv out.signed first.signed; fi
    rm -f out.signed
    echo $(((end - start) / 1000))
}
for _ in $(seq "$runs"); do
    echo "server $(P11_KIT_SERVER_ADDRESS=unix:path=$work/token.sock ZET_PKCS11_MODULE=$client \
        timed "$program" --bootsig --zetuserkey token.pkg)"
    echo "local $(ZET_PKCS11_MODULE=$softhsm timed "$program" --bootsig --zetuserkey token.pkg)"
    echo "file $(timed "$program" --bootsig --zetuserkey "$fixtures/packages/rsa2048.pkg")"
done >times.txt

printf '%-50s %8s %8s %8s\n' "--bootsig, key reached (ms, $runs runs)" median min max
for way in server local file; do
    case $way in
        server) what="through p11-kit server and p11-kit-client.so" ;;
        local) what="the same token, its module loaded directly" ;;
        file) what="the same key in the package" ;;
    esac
    grep "^$way " times.txt | awk '{print $2}' | sort -n |
        awk -v what="$what" '{t[NR] = $1} END {printf "%-50s %8.1f %8.1f %8.1f\n", what, t[int((NR + 1) / 2)] / 1000, t[1] / 1000, t[NR] / 1000}'
done
