// Handlers of the eFuse pattern commands --efsgen, --efsgen3 and --efsproc, and the layout of the
// eFuse pattern they write.
#pragma once

#include <cstddef>
#include <cstdint>

/**
 * The secure-boot eFuse pattern, 512 bytes, zero except these fields. Bits count from the least
 * significant bit of a byte.
 */
namespace efuse_key_pattern {
constexpr size_t aes_key = 32;        ///< 32 bytes: the AES key, when one is given
constexpr size_t aes_key_size = 32;
constexpr size_t m4_aes_key = 80;     ///< 16 bytes: the first half of the M4 package's AES key
constexpr size_t m4_aes_key_size = 16;
constexpr size_t enable = 160;        ///< enable bits
constexpr size_t enable_hi = 165;     ///< eFuse bits 40, 41, 42 counted from byte 160
constexpr size_t aes_use = 176;
constexpr size_t hash_use = 178;
constexpr size_t root_hash = 320;     ///< 32 bytes: the root-key hash of the keymax in use
constexpr size_t m4_root_hash = 352;  ///< 32 bytes: the root-key hash of the M4 package's keymax
constexpr size_t hash_size = 32;

constexpr uint8_t enable_always = 0x05;  // bits 0, 2
constexpr uint8_t enable_aes = 0x0A;     // bits 1, 3
constexpr uint8_t enable_m4_hash = 0x10;
constexpr uint8_t enable_m4_aes = 0x20;
constexpr uint8_t enable_hi_always = 0x07;
constexpr uint8_t aes_use_aes = 0x0C;
constexpr uint8_t aes_use_m4_aes = 0x20;
constexpr uint8_t hash_use_always = 0x30;
constexpr uint8_t hash_use_m4_hash = 0xC0;
}  // namespace efuse_key_pattern

/**
 * --efsgen --zetuserkey PKG | --rootkeymax KMX [--aeskey AES] [--m4zetuserkey PKG] [--output F]
 *   [--debug enable] [--level L], or --efsgen --input PLAIN --output F [--debug enable]:
 * writes the encrypted eFuse pattern (default "<key source>.efuse"), and with --debug enable
 * also its plain 512 bytes as "<pattern file>.debug" (mode 0600).
 */
int zet_efuse_gen(int argc, char** argv);

/** --efsgen3: the same command. */
int zet_efuse_gen_v3(int argc, char** argv);

/**
 * --efsproc --input F [--output F] [--option debug|decrypt]: encrypts a plain 512-byte pattern
 * (default output "<input>.efuse"; "debug" also decrypts the result to "<output>.dec" as a check)
 * or, with "decrypt", decrypts a 1024-byte encrypted pattern (default output "<input>.dec").
 */
int zet_efuse_process(int argc, char** argv);
