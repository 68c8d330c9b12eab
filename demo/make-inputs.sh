#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes the small pseudo boot stages the demo assembles into a boot loader image: BL2, BL30, BL31
# and BL32 behind leading image headers, BL33, one DDR firmware file and a USB BL2. The bytes come
# from a fixed-key AES-CTR stream, so every run writes the same files.
# Usage: demo/make-inputs.sh [directory]   (default: the directory of this script)
set -euo pipefail
out=${1:-$(dirname "$0")}

source "$(dirname "$0")/../scripts/input-bytes.sh"

bytes 8192 1 > "$out/bl2.bin"
bytes 4000 2 > "$out/bl30.bin"
{ leading_header 0x10100000 0x10000000 0x10100000 0x200000 0x100000; bytes 6144 3; } > "$out/bl31.bin"
{ leading_header 0x5300000 0x32000000 0x32320000 0x3200 0x100; bytes 4096 4; } > "$out/bl32.bin"
bytes 10240 5 > "$out/bl33.bin"
bytes 8000 6 > "$out/usb_bl2.bin"

# DDR firmware: SHA-256 of the rest, a 64-byte descriptor that begins with "@DFM", the data.
{ printf '@DFM'; le 4 1; le 4 0; le 4 0; head -c 48 /dev/zero; bytes 3000 7; } > "$out/.ddr"
{ openssl dgst -sha256 -binary "$out/.ddr"; cat "$out/.ddr"; } > "$out/ddr.fw"
rm -f "$out/.ddr"
