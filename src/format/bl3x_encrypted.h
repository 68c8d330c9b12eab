// SPDX-License-Identifier: Apache-2.0
// The encrypted BL3x file: a plain control block (the 512-byte "ZETC" block), then the payload
// zero-padded to a multiple of 512 and AES-256-CBC encrypted in one chain, with its first sector
// moved behind the last one. Also the leading image header some payloads carry, and sealing: the
// raw RSA private-key operation over the block, which only the holder of the private key can do
// and anyone with the public key can undo. A payload may be stored in its LZ4C form (format/lz4c.h).
//
//   0        512                      P        P + 512
//   | ctrl   | payload 512 .. P - 1   | payload 0 .. 511 |
#pragma once

#include <climits>

#include <mbedtls/rsa.h>

#include "crypto/bulk_io.h"
#include "format/description.h"
#include "format/lz4c.h"
#include "keys/signer_secret.h"
#include "util/fill_source.h"
#include "util/reporter.h"

struct zet_signer;

/** Leading image header: 80 bytes at the start of a 512-byte sector that is not payload. */
namespace image_header {
constexpr uint32_t magic = 0x12348765;  // first 32-bit word
constexpr size_t size = 80;
constexpr size_t sector = 512;  // what the BL3x workers leave out of the payload
}  // namespace image_header

/** True when `p` (at least 4 bytes) starts with the leading image header's first word. */
bool zet_is_image_header(const uint8_t* p);

/** Control block layout, 512 bytes, little-endian fields. */
namespace ctrl_blk {
constexpr size_t size = 512;
constexpr size_t block_size = 2;        // u16: 512
constexpr size_t encrypted_flag = 4;    // u16: 1 when the payload is AES-encrypted
constexpr size_t second_flag = 6;       // u16: 1 as written; 0 and 1 pass the check
constexpr size_t nonce = 8;             // 4 bytes: 0 as written, random once sealed
constexpr size_t nonce_size = 4;
constexpr size_t magic = 12;            // u32 "ZETC"
constexpr size_t payload_len = 16;      // u32 P: stored payload length, also where the moved first sector lies
constexpr size_t block_size_word = 20;  // u32: 512
constexpr size_t digest_len = 24;       // u32: payload bytes covered by the digest
constexpr size_t encrypted_len = 28;    // u32: payload bytes that are encrypted
constexpr size_t digest = 32;           // SHA-256 of the stored payload in payload order
constexpr size_t aes_record = 64;       // AES-256 key, then its CBC IV
constexpr size_t aes_key_size = 32;
constexpr size_t aes_iv_size = 16;
constexpr size_t aes_record_size = aes_key_size + aes_iv_size;
static_assert(aes_record_size == 48, "the key record form zet_aes256_cbc_decrypt_record() takes");
constexpr size_t enc_stamp = 136;       // "AES-CBC" time stamp
constexpr size_t sig_stamp = 176;       // room for the "RSA-SIG" time stamp
constexpr size_t block_size_copy = 250; // u16: 512
constexpr size_t magic_copy = 252;      // u32 "ZETC"
constexpr size_t header_copy = 256;     // the payload's leading image header, or zero
constexpr size_t fill = 336;            // zero as written, random once sealed
constexpr size_t fill_size = size - fill;  // 176

constexpr uint32_t magic_value = 0x4354455A;  // "ZETC"
constexpr uint16_t block_size_value = 512;
static_assert(block_size + 2 == encrypted_flag && encrypted_flag + 2 == second_flag && second_flag + 2 == nonce &&
              nonce + nonce_size == magic && magic + 4 == payload_len && payload_len + 4 == block_size_word &&
              block_size_word + 4 == digest_len && digest_len + 4 == encrypted_len && encrypted_len + 4 == digest &&
              digest + 32 == aes_record && aes_record + aes_record_size <= enc_stamp && enc_stamp < sig_stamp &&
              sig_stamp < block_size_copy && block_size_copy + 2 == magic_copy && magic_copy + 4 == header_copy &&
              header_copy + image_header::size == fill);
}  // namespace ctrl_blk

/** The most payload bytes an encrypted BL3x file stores: the file helpers count in int, and the file is one sector more. */
constexpr long long zet_bl3_max_stored = INT_MAX - 2 * (long long)ctrl_blk::size;

/**
 * 0 when `blk` (512 bytes) is a plain control block: both magics "ZETC" and the second flag at most
 * 1, block size and its copy 512, block size word 512. Lengths, flags and digest are not examined.
 * Returns ZET_E_CTRL_NULL, ZET_E_CTRL_MAGIC, ZET_E_CTRL_BLOCK_SIZE or ZET_E_CTRL_SIZE_WORD.
 */
int zet_ctrl_blk_check(const uint8_t* blk);

/**
 * 0 when the sealed control block `sealed` opens with the signer's public key, in the verifier's
 * own arithmetic, to `meant` (both 512 bytes); ZET_E_PROOF_CTRL_BLK with a note naming `name`.
 */
int zet_ctrl_blk_prove(const uint8_t* sealed, const uint8_t* meant, const zet_signer& signer, const char* name);

/**
 * Seals a control block with `signer`: four bytes drawn from `fill` as the nonce, the header copy
 * zeroed (a caller that needs it saves it first), the fill drawn from `fill` except a zero byte at every
 * multiple of the key length counted from the fill and at the start of every key-length chunk of
 * the block, then the private-key operation on each chunk. The zero at the start of each chunk
 * keeps its value below the modulus: without it the chunk at 384 of an RSA-1024 seal would begin
 * with a random byte and fail now and then. Returns 0 or a code of zet_signer_seal_chunks(); the
 * block is unchanged when the key is refused. `meant` (512 bytes, may be null) receives the block
 * as it was sealed, nonce and fill included, for the proof.
 */
int zet_ctrl_blk_seal_with(uint8_t* blk, const zet_signer& signer, zet_fill_source& fill, uint8_t* meant = nullptr);

/**
 * zet_ctrl_blk_seal_with() on the control block at the front of `file`, for a caller whose data came
 * from outside: the sealing draws and seals all 512 bytes, so a file shorter than that is refused
 * with ZET_E_SEAL_SHORT and left as it was. Bytes behind the block are not touched.
 */
int zet_ctrl_blk_seal_file(std::span<uint8_t> file, const zet_signer& signer, zet_fill_source& fill,
                           uint8_t* meant = nullptr);

/** Undoes the sealing with the public key; the result is checked by the caller (zet_ctrl_blk_check). */
int zet_ctrl_blk_unseal(uint8_t* blk, mbedtls_rsa_context* key);

/** What a BL3x encryption is asked to do. */
struct zet_bl3_enc_request {
    const uint8_t* aes_key = nullptr;  ///< 32 bytes replacing the random key, or null
    /**
     * A secret of the key holder (32 bytes) from which the key and IV are derived for the content
     * instead of drawn (see zet_derive_bytes()), or null: reproducible runs set it.
     */
    const uint8_t* derive_secret = nullptr;
    bool compress_lz4 = false;         ///< store the payload in its LZ4C form
    const char* name = "";             ///< what the proof's reason line calls the payload
};

/**
 * Encrypts `input` into an encrypted BL3x file in `out`. A payload that starts with the leading
 * image header loses its first sector and keeps the 80 header bytes in the control block. The key
 * and IV are key-grade random, or derived from `request.derive_secret` and a digest of the input
 * (its first sector, the compression asked, the stored payload), the key replaced by
 * `request.aes_key` when given; `fill` draws the
 * LZ4C header's random bytes when compressing. An input that
 * already starts with a valid control block sets `*already_encrypted` and leaves `out` alone.
 * Every encrypted piece is decrypted again from the bytes written and compared with the payload.
 * Returns 0, a ZET_E_BL3ENC_* / LZ4 code or ZET_E_PROOF_PAYLOAD.
 */
int zet_bl3_encrypt(std::span<const uint8_t> input, const zet_bl3_enc_request& request, zet_fill_source& fill,
                    std::vector<uint8_t>& out, bool* already_encrypted);

/**
 * zet_bl3_encrypt() reading the input in pieces (LZ4 compression holds it whole) and writing to
 * `out`. The control block is known only at the end: it goes in by `out.patch()`, or, when
 * `ctrl_out` (512 bytes) is given, into `ctrl_out` alone, and the output keeps zero bytes in its
 * place (for a caller that seals it first: the plain key never reaches the output).
 */
int zet_bl3_encrypt_stream(const zet_bulk_source& input, const zet_bl3_enc_request& request, zet_fill_source& fill,
                           zet_bulk_sink& out, bool* already_encrypted, uint8_t* ctrl_out = nullptr);

/**
 * The test the checks of a BL3x payload make of it, so a payload signed or encrypted twice fails.
 * `kind_of` names what a payload (plain, or encrypted under the 48-byte zero-IV key record `aes`
 * when that is given) is when it is itself a stage file, or null: zet_stage_file_kind()
 * (format/boot_loader_check.h) is the program's. What the probe finds it says through `reporter`
 * ("zet log : the payload is ..., signed or encrypted twice!") and keeps in `found`, for the words
 * of the failure.
 */
struct zet_stage_probe {
    using kind_fn = const char* (*)(std::span<const uint8_t> payload, const uint8_t* aes);

    kind_fn kind_of;
    zet_reporter reporter;
    const char* found = nullptr;  ///< what the last payload found to be a stage file is, or null

    zet_stage_probe(kind_fn kind, const zet_reporter& says) : kind_of(kind), reporter(says) {}

    /** True when `payload` is a stage file; then `found` names it and the line is said. */
    bool nested(std::span<const uint8_t> payload, const uint8_t* aes);
};

/**
 * Opens the sealed control block at the start of `d` (`size` bytes) with `key` (verifier key data)
 * into `blk` (512 bytes) and compares the digest it records with the payload's, after moving the
 * payload's first sector back in front (in place, over the sealed block). `check` receives the
 * control block check's code once the block is opened, -1 before. Draws nothing.
 * Returns 0, that code, or ZET_E_SECOND_GEN_KEY_SIZE, _SHORT, _PLAIN, _UNSEAL, _PAYLOAD_RANGE,
 * _DIGEST_RANGE, _DIGEST.
 */
int zet_sealed_file_open(const uint8_t* key, uint8_t* d, size_t size, uint8_t* blk, int& check);

/**
 * The payload of a second-generation BL3x file whose control block `blk` was opened by
 * zet_sealed_file_open() (`payload`: its `size` bytes, in order, still encrypted): decrypted with
 * the AES key the block carries, it must be no stage file itself (`nested` with that key).
 * Returns 0, ZET_E_SECOND_GEN_NESTED, ZET_E_SECOND_GEN_AES_RANGE or ZET_E_SECOND_GEN_AES. Draws nothing.
 */
int zet_sealed_payload_check(const uint8_t* payload, size_t size, const uint8_t* blk, zet_stage_probe& nested);

/**
 * The digest a plain (or unsealed) control block `blk` records, against the stored payload `body`
 * behind it (its first sector behind the last). Returns 0, ZET_E_SECOND_GEN_DIGEST_RANGE or
 * ZET_E_SECOND_GEN_DIGEST.
 */
int zet_ctrl_blk_digest_check(const uint8_t* blk, std::span<const uint8_t> body);

/**
 * How a description ends: the file's length checked against `end`, where its layout says it ends
 * (`what` names that check), or a trailing upgrade signature listed and checked (--info's
 * zet_info_file_end()).
 */
using zet_describe_end = void (*)(std::span<const uint8_t> file, uint64_t end, const zet_info_keys& keys,
                                  zet_info_report& r, const char* what);

/**
 * What --info lists for an encrypted BL3x file of --bl3enc (a plain control block that carries its
 * own AES key, then the payload): its parts, lengths, digest and AES key, the checks of the stored
 * digest and of the decryption, and the file's end (`file_end`).
 */
void zet_bl3_encrypted_describe(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& r,
                                zet_describe_end file_end);

/**
 * Decrypts an encrypted BL3x file whose control block is plain into its padded payload (the LZ4C
 * form stays compressed, a leading image header is not restored). The control block is not
 * validated; unseal it first. Returns 0, ZET_E_BL3DEC_SIZE or ZET_E_BL3DEC_AES.
 */
int zet_bl3_decrypt(std::span<const uint8_t> file, std::vector<uint8_t>& payload);

/** Size limits of a payload a BL3x step stores, and the codes that refuse it. */
struct zet_payload_limits {
    long long max;   ///< the most bytes stored (after compression too)
    int empty_code;  ///< no payload bytes
    int large_code;  ///< more than `max` bytes
};

/**
 * The payload a BL3x step stores: `input` without its first `skip` bytes, in its LZ4C form when
 * `compress` (held whole in `packed`, which `payload` then reads from, its header's random bytes
 * drawn from `fill`). Returns 0, a limit code, an LZ4 code or the source's code.
 */
int zet_stored_payload(const zet_bulk_source& input, long long skip, bool compress, const zet_payload_limits& limits,
                       zet_fill_source& fill, std::vector<uint8_t>& packed, zet_bulk_source& payload);
