// SPDX-License-Identifier: Apache-2.0
// Handlers of the eFuse pattern commands (--efsgen, --efsgen3, --efsproc, --mkpsd, --mkcusid,
// --pxpproc) and the layouts of the patterns they write.
//
// The password and customer-id patterns are 512 plain bytes for the factory programmer, in the
// layout of the other eFuse patterns: a 32-bit little-endian mask at offset 12 names the 16-byte
// blocks that carry data. They hold secrets in the clear, so they are written with mode 0600.
#pragma once

#include "util/reporter.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

class zet_key_file;
class zet_fill_source;

namespace efuse_pattern {
constexpr size_t size = 512;
constexpr size_t block_mask = 12;  ///< u32: bit k set means bytes 16k..16k+15 carry data
}  // namespace efuse_pattern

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
 * --efsgen, --efsgen3: the encrypted pattern from keys or from --input (default "<key source>.efuse"),
 * with --debug enable also its plain 512 bytes as "<pattern file>.debug".
 */
int zet_efuse_gen(int argc, char** argv, const zet_reporter& reporter);

/**
 * What --efsgen does between reading its pattern and writing it: encrypts `pattern` (made from keys,
 * or a ready one from `input`) under the loaded device-data key and opens the result again as the
 * factory will, before anything is kept. Returns 0 with the encrypted pattern in `encrypted`, or
 * ZET_E_EFENC_NOT_WHOLE (noted with `input`), a code of the encryption, or ZET_E_EFSGEN_UNPROVEN
 * (noted with `name`, the pattern file); `encrypted` is untouched on failure.
 */
int zet_efsgen_encrypt(std::span<const uint8_t> pattern, zet_key_file& device_key, zet_fill_source& fill,
                       std::vector<uint8_t>& encrypted, const std::string& name, const char* input);

/**
 * --efsproc: encrypts a plain 512-byte pattern (default "<input>.efuse"; "debug" also decrypts the
 * result to "<output>.dec") or, with "decrypt", decrypts a 1024-byte one (default "<input>.dec").
 */
int zet_efuse_process(int argc, char** argv, const zet_reporter& reporter);

namespace password_pattern {
constexpr size_t jtag_usb_digest = 128;   ///< digest field of the jtag and usb ports (blocks 8, 9)
constexpr size_t scan_digest = 160;       ///< digest field of the scan port (blocks 10, 11)
constexpr size_t digest_field_size = 32;  ///< the 28-byte digest and 4 zero bytes
constexpr uint32_t jtag_usb_blocks = 0x00000300;
constexpr uint32_t scan_blocks = 0x00000C00;
constexpr size_t port_byte_6 = 6;  ///< carries the jtag (bit 52) and scan (bit 51) enables
constexpr size_t port_byte_8 = 8;  ///< carries the usb enable (bit 65)
constexpr uint8_t jtag_bit = 0x10;
constexpr uint8_t scan_bit = 0x08;
constexpr uint8_t usb_bit = 0x02;
constexpr size_t password_len = 16;
constexpr size_t digest_len = 28;
constexpr size_t salt_len = 4;
constexpr int rounds = 32;
}  // namespace password_pattern

namespace customer_id_pattern {
constexpr uint32_t blocks = 0x00010000;  ///< block 16
constexpr size_t id = 264;               ///< u64 number or up to 8 characters, bytes 264..271
constexpr size_t id_max = 8;
constexpr size_t text_min = 5;
constexpr size_t hex_min = 3;   ///< "0x" and one digit
constexpr size_t hex_max = 18;  ///< "0x" and sixteen digits
}  // namespace customer_id_pattern

/**
 * --mkpsd: the password pattern with the salted, 32 times iterated SHA-224 of the 16-character
 * password; prints the salt (its only record) and the digest field.
 */
int zet_mk_password(int argc, char** argv, const zet_reporter& reporter);

/** --mkcusid: the customer-id pattern of a nonzero 0x-number of up to 16 digits, or of 5 to 8 characters. */
int zet_mk_customer_id(int argc, char** argv, const zet_reporter& reporter);

/** --pxpproc: does no work and always fails. */
int zet_pxp_proc(int argc, char** argv, const zet_reporter& reporter);
