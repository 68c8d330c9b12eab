// SPDX-License-Identifier: Apache-2.0
// A small RSA verifier that runs on the precomputed public keys key records carry: Montgomery
// arithmetic on 32-bit words with 64-bit intermediates (64-bit limbs when n0inv fits N), a fixed PKCS#1 v1.5 SHA-256 check, no heap
// and no big-number library. The image check uses it on key data read straight from an image, so
// every entry point stays inside the 1036-byte key, a message of len x 4 bytes and a workspace of
// 3 x len words, whatever the key data says.
//
// Numbers in memory are arrays of len 32-bit words, least significant word first. Numbers in
// messages (signatures, decoded blocks) are len x 4 big-endian bytes.
#pragma once

#include <cstddef>
#include <cstdint>

/** Verifier key: N, e, R^2 mod N, n0inv and the word count, every field little-endian. */
namespace verifier_key {
constexpr size_t modulus = 0;     ///< N, 128 words, least significant first; len of them are used
constexpr size_t exponent = 512;  ///< e, signed 32-bit, must be positive
constexpr size_t rr = 516;        ///< R^2 mod N with R = 2^(32 x len), 128 words
constexpr size_t n0inv = 1028;    ///< -N^-1 mod 2^32
constexpr size_t words = 1032;    ///< len: the word count of N
constexpr size_t size = 1036;

constexpr uint32_t max_words = 128;                  ///< RSA-4096
constexpr size_t max_block = 4 * max_words;          ///< 512 bytes
constexpr size_t workspace_words(uint32_t len) { return 3 * size_t(len); }
constexpr size_t max_workspace_words = workspace_words(max_words);
}  // namespace verifier_key

/** The zero separator and the DER DigestInfo prefix of SHA-256 that precede the hash. */
inline constexpr uint8_t sha256_tail[20] = {0x00, 0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48,
                                            0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

/** The word count a key claims (its len field), unchecked. */
uint32_t rsa_key_words(const uint8_t* key);

/**
 * Checks `sig` (len x 4 big-endian bytes) against the 32-byte SHA-256 `hash` with `key`.
 * `workspace` holds at least 3 x len words. Returns 1 for a valid PKCS#1 v1.5 SHA-256 signature,
 * 0 otherwise, including for a key whose len is not 32, 64 or 128 or whose e is not positive:
 * those are turned away before `sig` or `workspace` is touched. `sig` is not changed.
 */
int rsa_verify(const uint8_t* key, const uint8_t* sig, const uint8_t* hash, uint32_t* workspace);

/**
 * Raises `buf` (len x 4 big-endian bytes) to the key's e modulo N in place, using 3 x len words of
 * `workspace`. Returns 0, or ZET_E_VERIFY_ARG, ZET_E_VERIFY_KEY_WORDS (len 0 or above 128),
 * ZET_E_VERIFY_KEY_EXPONENT (e <= 0) or ZET_E_VERIFY_KEY_MODULUS (N = 0) without touching `buf`.
 * The result is always fully reduced below N.
 */
int mod_pow_F4(const uint8_t* key, uint8_t* buf, uint32_t* workspace);

/**
 * mod_pow_F4 one 32-bit word step at a time: what mod_pow_F4 computes for key data whose n0inv
 * does not fit N, and the reference its 64-bit form is tested against. Same contract.
 */
int mod_pow_F4_words(const uint8_t* key, uint8_t* buf, uint32_t* workspace);

/**
 * Checks the EMSA-PKCS1-v1_5 frame of a decoded block of n + 32 bytes: 00 01 FF...FF, then
 * sha256_tail; the 32 hash bytes after it are the caller's to compare. Every byte is examined.
 * Returns 0 when the frame is right, 1 otherwise (also for n below 22, too short for a frame).
 */
int check_padding(const uint8_t* block, unsigned n);
