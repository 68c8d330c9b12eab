// A payload encrypted with a fresh random key and sealed with a key package: the second-generation
// signed image that binary and kernel image signing cut their stored form from.
#pragma once

#include <cstddef>

#include "image/bl3_sig.h"

/** Where the parts of a second-generation signed image without a leading image header lie. */
namespace sealed_payload {
constexpr size_t body = bl3_key_record::length;  // sealed control block, then the encrypted payload
constexpr size_t key_digest_size = 32;
constexpr size_t key_digest = body - key_digest_size;  // SHA-256 of the sealing key's leading key data
}  // namespace sealed_payload

/**
 * Encrypts `payload` into `enc` (random AES key and IV), grows it with zero bytes to a multiple of
 * `align` (512 or a multiple of it), and seals it with `package` into `sig`, whose key record is
 * the package's public key. `enc` and `sig` are the caller's temporary files; both are written
 * whole or the call fails.
 *
 * A payload whose first word is the leading image header's is refused: the encryptor would drop
 * its first sector and the signed image would carry the header in front of the key record, where
 * no stored form has room for it. So is a payload that is already an encrypted BL3x file (the
 * encryptor would write nothing). Each refusal prints a message naming the payload.
 * Returns 0, a code of the encryptor or the sealing worker, or a ZET_E_PSEAL_* code.
 */
int zet_seal_payload(const char* payload, const char* enc, const char* sig, const char* package, int align);
