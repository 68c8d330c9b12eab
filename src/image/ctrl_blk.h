// The BL3x control block (the 512-byte "ZETC" block in front of an encrypted payload), the leading
// image header some payloads carry, and sealing: the raw RSA private-key operation over the block,
// which only the holder of the private key can do and anyone with the public key can undo.
#pragma once

#include <cstddef>
#include <cstdint>

#include <mbedtls/rsa.h>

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
constexpr size_t aes_record = 64;       // AES-256 key (32) and CBC IV (16)
constexpr size_t enc_stamp = 136;       // "AES-CBC" time stamp
constexpr size_t sig_stamp = 176;       // room for the "RSA-SIG" time stamp
constexpr size_t block_size_copy = 250; // u16: 512
constexpr size_t magic_copy = 252;      // u32 "ZETC"
constexpr size_t header_copy = 256;     // the payload's leading image header, or zero
constexpr size_t fill = 336;            // zero as written, random once sealed
constexpr size_t fill_size = size - fill;  // 176

constexpr uint32_t magic_value = 0x4354455A;  // "ZETC"
constexpr uint16_t block_size_value = 512;
}  // namespace ctrl_blk

/**
 * 0 when `blk` (512 bytes) is a plain control block: both magics "ZETC" and the second flag at most
 * 1, block size and its copy 512, block size word 512. Lengths, flags and digest are not examined.
 * Returns ZET_E_CTRL_NULL, ZET_E_CTRL_MAGIC, ZET_E_CTRL_BLOCK_SIZE or ZET_E_CTRL_SIZE_WORD.
 */
int zet_ctrl_blk_check(const uint8_t* blk);

/**
 * True for the key lengths (bytes) that seal and sign BL3x blocks: 128, 256 and 512. Each divides
 * the 512-byte blocks, so every chunk starts at a byte the block keeps zero.
 */
bool zet_sealable_key_length(size_t len);

/**
 * The reverse of zet_signer_seal_chunks(): the raw public-key operation on each chunk.
 * Returns 0, ZET_E_SEAL_ARG, ZET_E_SEAL_KEY_LENGTH or ZET_E_UNSEAL_PUBLIC.
 */
int zet_rsa_unseal_chunks(mbedtls_rsa_context* key, uint8_t* block, size_t size);

/**
 * Replaces each key-length chunk of `block` (`size` bytes, a multiple of the key length) by the
 * signer's raw private-key operation on it, as a big-endian number. Every chunk must be below the
 * modulus (a chunk that starts with a zero byte always is). The block is unchanged on failure.
 * Returns 0, ZET_E_SEAL_ARG, ZET_E_SEAL_KEY_LENGTH or ZET_E_SEAL_PRIVATE.
 */
int zet_signer_seal_chunks(const zet_signer& signer, uint8_t* block, size_t size);

/**
 * Seals a control block with `signer` (key length 128, 256 or 512): four `rand` bytes as the nonce,
 * the header copy zeroed, the fill random (`rand`) except a zero byte at every multiple of the key
 * length counted from the fill and at the start of every key-length chunk of the block, then the
 * private-key operation on each chunk. A caller that needs the header copy saves it first.
 * The zero at the start of each chunk keeps its value below the modulus: without it the chunk at
 * 384 of an RSA-1024 seal would begin with a random byte and fail now and then.
 * Returns 0 or a code of zet_signer_seal_chunks(); the block is unchanged when the key is refused.
 */
int zet_ctrl_blk_seal_with(uint8_t* blk, const zet_signer& signer);

/** Undoes the sealing with the public key; the result is checked by the caller (zet_ctrl_blk_check). */
int zet_ctrl_blk_unseal(uint8_t* blk, mbedtls_rsa_context* key);
