// SPDX-License-Identifier: Apache-2.0
// eFuse patterns: the 512 bytes a factory programmer burns into a part, and their encrypted form.
//
// Every pattern has one layout: a 32-bit little-endian mask at offset 12 names the 16-byte blocks
// that carry data, and the fields of its purpose lie in those blocks. The secure-boot pattern holds
// the root-key hashes and the AES keys; the password pattern the digest of a debug-port password;
// the customer-id pattern an id. All of them hold secrets in the clear.
//
// Encrypted eFuse data: an encrypted BL3x file of the plain data whose control block (and with it
// the AES key and IV) is sealed with the device-data key. A 512-byte pattern becomes 1024 bytes:
// the sealed control block, then the encrypted pattern.
//
// The device-data key: the RSA-2048 key pair whose private half seals eFuse data and whose public
// half the devices and the factory's programming side use to unseal it. The key is a setting, never
// part of the program: the environment variable ZET_DEVICE_KEY names a key file in any form a
// zet_key_file loads. It must be the key the devices hold; a pattern sealed with any other key is
// refused by every device.
//
// The outputs of the eFuse commands: every one holds a secret, plain or sealed, so each is opened
// with zet_output_mode::secret; each is made whole in memory and committed at the end of the run.
#pragma once

#include <string.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <mbedtls/rsa.h>

#include "format/bl3x_encrypted.h"
#include "format/description.h"
#include "keys/signer.h"
#include "util/fill_source.h"
#include "util/run_inputs.h"

namespace efuse_pattern {
constexpr size_t size = 512;
constexpr size_t block_mask = 12;  ///< u32: bit k set means bytes 16k..16k+15 carry data
constexpr size_t block_size = 16;
static_assert(size == 32 * block_size, "the mask names every block of a pattern");
/** An encrypted pattern: the sealed control block, then the encrypted 512 bytes. */
constexpr size_t sealed_size = ctrl_blk::size + size;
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
constexpr size_t enable_size = enable_hi + 1 - enable;
constexpr size_t aes_use = 176;
constexpr size_t hash_use = 178;
constexpr size_t root_hash = 320;     ///< 32 bytes: the root-key hash of the keymax in use
constexpr size_t hash_size = 32;
constexpr size_t m4_root_hash = root_hash + hash_size;  ///< 32 bytes: the root-key hash of the M4 package's keymax

constexpr uint8_t enable_always = 0x05;  // bits 0, 2
constexpr uint8_t enable_aes = 0x0A;     // bits 1, 3
constexpr uint8_t enable_m4_hash = 0x10;
constexpr uint8_t enable_m4_aes = 0x20;
constexpr uint8_t enable_hi_always = 0x07;
constexpr uint8_t aes_use_aes = 0x0C;
constexpr uint8_t aes_use_m4_aes = 0x20;
constexpr uint8_t hash_use_always = 0x30;
constexpr uint8_t hash_use_m4_hash = 0xC0;

static_assert(aes_key >= efuse_pattern::block_mask + 4 && aes_key + aes_key_size <= m4_aes_key);
static_assert(m4_aes_key + m4_aes_key_size <= enable && enable_hi < aes_use && aes_use < hash_use);
static_assert(hash_use < root_hash && m4_root_hash + hash_size <= efuse_pattern::size);
}  // namespace efuse_key_pattern

/**
 * The password pattern of a debug port: the port's enable bits, and the salted digest of its
 * password in the digest field of the port.
 */
namespace password_pattern {
constexpr size_t digest_field_size = 32;  ///< the 28-byte digest and 4 zero bytes
constexpr size_t jtag_usb_digest = 128;   ///< digest field of the jtag and usb ports (blocks 8, 9)
constexpr size_t scan_digest = jtag_usb_digest + digest_field_size;  ///< of the scan port (blocks 10, 11)
constexpr uint32_t jtag_usb_blocks = 3u << (jtag_usb_digest / efuse_pattern::block_size);
constexpr uint32_t scan_blocks = 3u << (scan_digest / efuse_pattern::block_size);
constexpr size_t port_byte_6 = 6;  ///< carries the jtag (bit 52) and scan (bit 51) enables
constexpr size_t port_byte_8 = 8;  ///< carries the usb enable (bit 65)
constexpr uint8_t jtag_bit = 0x10;
constexpr uint8_t scan_bit = 0x08;
constexpr uint8_t usb_bit = 0x02;
constexpr size_t password_len = 16;
constexpr size_t digest_len = 28;  ///< a SHA-224 digest
constexpr size_t salt_len = 4;
constexpr int rounds = 32;

static_assert(jtag_usb_blocks == 0x00000300 && scan_blocks == 0x00000C00);
static_assert(digest_len + salt_len == digest_field_size);
static_assert(port_byte_8 < efuse_pattern::block_mask && scan_digest + digest_field_size <= efuse_pattern::size);
}  // namespace password_pattern

/** The customer-id pattern: a number or a short text in block 16. */
namespace customer_id_pattern {
constexpr size_t id = 264;               ///< u64 number or up to 8 characters, bytes 264..271
constexpr size_t id_max = 8;
constexpr uint32_t blocks = 1u << (id / efuse_pattern::block_size);  ///< block 16
constexpr size_t text_min = 5;
constexpr size_t hex_min = 3;   ///< "0x" and one digit
constexpr size_t hex_max = 2 + 2 * id_max;  ///< "0x" and sixteen digits

static_assert(blocks == 0x00010000 && id % efuse_pattern::block_size + id_max <= efuse_pattern::block_size);
}  // namespace customer_id_pattern

/** The environment variable that names the device-data key file (an input of every run). */
constexpr const char* zet_device_key_env = zet_device_key_variable;

/** The most eFuse data a command reads, plain or encrypted; a pattern is 512 bytes. */
constexpr long long zet_efuse_data_max = 16LL << 20;

/** Bytes that hold an AES key or a plain pattern, cleared when they go. */
struct zet_secret_bytes : std::vector<uint8_t> {
    ~zet_secret_bytes()
    {
        if (!empty()) explicit_bzero(data(), size());
    }
};

/**
 * Encrypts `plain` into encrypted eFuse data in `out`: a fresh key-grade AES key and IV, the control
 * block sealed through `device_key` (the device-data key's signer). Empty data stays empty; data
 * that already starts with a plain control block is only sealed, and must then be a whole
 * encrypted file (at least 1024 bytes, whole 512-byte sectors). `out` is untouched on failure.
 * The seal's nonce and fill are drawn from `fill`.
 * Returns 0, ZET_E_EFENC_NOT_WHOLE, or a code of zet_bl3_encrypt() or of the sealing.
 */
int zet_efuse_encrypt_buffer(std::span<const uint8_t> plain, const zet_signer& device_key, zet_fill_source& fill,
                             std::vector<uint8_t>& out);

/**
 * Decrypts encrypted eFuse data into its padded plain data in `plain`: the control block unsealed
 * with `device_public_key` (key() of the device-data key), checked, and used. Empty data stays
 * empty; `plain` is untouched on failure. Returns 0, ZET_E_EFDEC_SHORT (under 512 bytes), an
 * unsealing code, ZET_E_EFDEC_CTRL (another key, or never sealed) or a zet_bl3_decrypt() code.
 * `ctrl_out`, when given, receives the unsealed 512-byte control block.
 */
int zet_efuse_decrypt_buffer(std::span<const uint8_t> encrypted, mbedtls_rsa_context* device_public_key,
                             std::vector<uint8_t>& plain, uint8_t* ctrl_out = nullptr);

// ---- Building the patterns

/** What a secure-boot pattern is made of. */
struct zet_efuse_key_request {
    std::span<const uint8_t> keymax;   ///< the signed keymax in use: its root matrix gives the root-key hash
    std::span<const uint8_t> aes_key;  ///< 32 bytes, or empty: the pattern holds no AES key
};

/**
 * The secure-boot pattern of `request` into `pattern` (512 bytes). Returns 0, or
 * ZET_E_EFSGEN_ROOT_HASH when the keymax has no root matrix of four hash-only records (not noted:
 * the caller names the file); `pattern` is then undefined.
 */
int zet_efuse_key_pattern_build(const zet_efuse_key_request& request, std::vector<uint8_t>& pattern);

/**
 * Adds the keys of an M4 key package to a secure-boot pattern made by zet_efuse_key_pattern_build():
 * the root-key hash of `m4_keymax` and the first half of `m4_aes_key`, with their enable and use
 * bits. Returns 0, or ZET_E_EFSGEN_M4_ROOT_HASH (not noted).
 */
int zet_efuse_key_pattern_add_m4(std::span<const uint8_t> m4_keymax, std::span<const uint8_t> m4_aes_key,
                                 std::vector<uint8_t>& pattern);

/** A debug port a password pattern opens: its enable bits, its blocks and its digest field. */
struct zet_password_port {
    const char* name;  ///< the word of --mkpsd --option
    uint8_t byte_6;
    uint8_t byte_8;
    uint32_t blocks;
    size_t digest_at;
};

/** The port named `name` ("jtag", "usb", "scan", "jtagusb"), or null. */
const zet_password_port* zet_password_port_find(const char* name);

/**
 * The salted digest field of a password pattern: 32 rounds of SHA-224, each over the previous
 * value, the 16 characters of `password` and the salt. The bytes behind the digest stay zero.
 */
void zet_password_digest(const char* password, const uint8_t (&salt)[password_pattern::salt_len],
                         uint8_t (&field)[password_pattern::digest_field_size]);

/** The password pattern of `port` with the digest field `field`. */
void zet_password_pattern_build(const zet_password_port& port, const uint8_t (&field)[password_pattern::digest_field_size],
                                uint8_t (&pattern)[efuse_pattern::size]);

/**
 * The customer-id pattern of `id`: a nonzero 0x-number of up to 16 digits, read up to its first
 * character that is no hex digit, or else a text of 5 to 8 characters. Returns 0, or
 * ZET_E_MKCUSID_INVALID (not noted) for a text of another length.
 */
int zet_customer_id_pattern_build(const char* id, uint8_t (&pattern)[efuse_pattern::size]);

// ---- Reading and checking a pattern

/** The fields of a plain secure-boot pattern, over its bytes. */
struct zet_efuse_pattern_view {
    uint32_t block_mask = 0;
    std::span<const uint8_t> enable_bits;  ///< bytes 160..165
    std::span<const uint8_t> aes_use, hash_use;  ///< one byte each
    std::span<const uint8_t> aes_key, root_hash, m4_root_hash;
};

/** `pattern` as a view; false (and `view` untouched) when it is not 512 bytes. */
bool zet_efuse_pattern_parse(std::span<const uint8_t> pattern, zet_efuse_pattern_view& view);

/**
 * The proof of an encrypted pattern made from `pattern`, before it is kept: `made` opens with
 * `device_public_key` by zet_efuse_decrypt_buffer(), the check every reader of a pattern makes,
 * to data that begins with the pattern (with the payload of `pattern`, when that is an encrypted
 * file whose control block is in the clear and was only sealed), and every key-length chunk of
 * its control block is as sealing leaves it. Returns 0 or ZET_E_EFSGEN_UNPROVEN (not noted).
 */
int zet_efuse_pattern_check(std::span<const uint8_t> made, std::span<const uint8_t> pattern,
                            mbedtls_rsa_context* device_public_key);

// ---- What --info lists

/** A plain 512-byte pattern: its kind, its one part and its fields. */
void zet_efuse_pattern_describe_plain(std::span<const uint8_t> pattern, zet_info_report& r);

/** An encrypted 1024-byte pattern as it lies in the file: its kind and parts. */
void zet_efuse_pattern_describe_sealed(zet_info_report& r);

/**
 * An encrypted pattern opened with the device-data key: the check that opens it and, from the
 * plain pattern, its fields. Returns the check's code; with 0, `ctrl` holds the unsealed control
 * block.
 */
int zet_efuse_pattern_describe_opened(std::span<const uint8_t> file, mbedtls_rsa_context* device_public_key,
                                      zet_info_report& r, uint8_t (&ctrl)[ctrl_blk::size]);
