# SPDX-License-Identifier: Apache-2.0
# Shell functions that make fixed test and demo inputs; sourced by the scripts that need them.

# bytes N STREAM: N pseudo-random bytes from a fixed-key AES-CTR stream, the stream selected by a
# number, so every run writes the same bytes.
bytes() { head -c "$1" /dev/zero |
              openssl enc -aes-128-ctr -nosalt -K 000102030405060708090a0b0c0d0e0f -iv "$(printf '%032x' "$2")"; }

# le WIDTH VALUE: a number as WIDTH little-endian bytes.
le() {
    local v=$2 i
    for ((i = 0; i < $1; i++)); do printf "\\x$(printf '%02x' $((v & 0xFF)))"; v=$((v >> 8)); done
}

# leading_header A B C D E: the 512-byte sector of a leading image header: magic 0x12348765, a zero
# word, then the load information as 64-bit words A, B, D, C, E; the rest of the sector zero.
leading_header() {
    le 4 0x12348765; le 4 0; le 8 "$1"; le 8 "$2"; le 8 "$4"; le 8 "$3"; le 8 "$5"
    head -c 464 /dev/zero
}
