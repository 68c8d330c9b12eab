// A payload encrypted with a fresh random key and sealed with a key package: the stored form that
// binary and kernel image signing keep of the second-generation signed image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "image/bl3_sig.h"
#include "image/bulk_io.h"

struct zet_signer;

/** Where the parts of a second-generation signed image without a leading image header lie. */
namespace sealed_payload {
constexpr size_t body = bl3_key_record::length;  // sealed control block, then the encrypted payload
constexpr size_t key_digest_size = 32;
constexpr size_t key_digest = body - key_digest_size;  // SHA-256 of the sealing key's leading key data
}  // namespace sealed_payload

/** What sealing a payload is asked to do. */
struct zet_payload_seal_request {
    const zet_signer* signer = nullptr;          ///< the package's user key
    std::span<const uint8_t> key_record_source;  ///< the package's bytes: the key digest comes from its record
    size_t align = 512;                          ///< the stored form's length is a multiple of this (of 512)
    const char* name = "";                       ///< how the refusal messages name the payload
};

/**
 * Encrypts `payload` (random AES key and IV) and writes its stored form to `out`: the sealed
 * control block, then the encrypted payload (first sector at the end), zero-padded to a multiple
 * of `request.align`. `key_digest` receives the last 32 bytes of the key record built from
 * `request.key_record_source`, `stored` the stored form's length. The `rand` draws are those of
 * the file steps it replaces: the number of the sealed file's temporary name, the seal's, then the
 * record stamp's. The plain control block never reaches `out` (zero bytes stand in its place until
 * the sealed block is patched in).
 *
 * A payload whose first word is the leading image header's is refused: the encryptor would drop
 * its first sector and the signed image would carry the header in front of the key record, where
 * no stored form has room for it. So is a payload that is already an encrypted BL3x file. Each
 * refusal prints a message naming the payload.
 * Returns 0, a code of the encryptor or the sealing, or a ZET_E_PSEAL_* code.
 */
int zet_seal_payload_stream(const zet_bulk_source& payload, const zet_payload_seal_request& request,
                            zet_bulk_sink& out, uint8_t key_digest[sealed_payload::key_digest_size],
                            long long* stored);
