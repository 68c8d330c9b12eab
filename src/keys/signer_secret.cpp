// SPDX-License-Identifier: Apache-2.0
#include "keys/signer_secret.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "crypto/crypto.h"
#include "format/image_errors.h"
#include "keys/rsa_key.h"
#include "keys/signer.h"

namespace {

// Runs `op` (0 or a failure) over each `len`-byte chunk of `block`.
template <class Op>
int transform_chunks(size_t len, uint8_t* block, size_t size, Op op, int fail_code)
{
    // The length test must come first, since it keeps a zero `len` out of the remainder. A
    // 512-byte block under a 128-byte key gives four chunks; an empty block succeeds without
    // running `op`.
    if (!zet_sealable_key_length(len) || size % len) return ZET_E_SEAL_KEY_LENGTH;
    // Work on a copy so a failing chunk leaves the caller's block as it was.
    std::vector<uint8_t> work(block, block + size);
    // A separate output keeps `op` from overwriting the chunk it is still reading.
    std::vector<uint8_t> out(len);
    for (size_t at = 0; at < size; at += len) {
        if (int ret = op(work.data() + at, out.data())) return zet_signer_failure(ret, fail_code);
        memcpy(work.data() + at, out.data(), len);
    }
    memcpy(block, work.data(), size);
    return 0;
}

}  // namespace

bool zet_sealable_key_length(size_t len) { return len == 128 || len == 256 || len == 512; }

// Needs only N and E, so no signer is involved and the result is not proven a second time.
int zet_rsa_unseal_chunks(mbedtls_rsa_context* key, uint8_t* block, size_t size)
{
    if (!key || !block) return ZET_E_SEAL_ARG;
    return transform_chunks(
        key->len, block, size, [key](const uint8_t* in, uint8_t* out) { return zet_rsa_public(key, in, out); },
        ZET_E_UNSEAL_PUBLIC);
}

// Each chunk goes through seal_block(), so it is proven before it replaces its input in the
// working copy.
int zet_signer_seal_chunks(const zet_signer& signer, uint8_t* block, size_t size)
{
    if (!signer.loaded() || !block) return ZET_E_SEAL_ARG;
    return transform_chunks(
        signer.length, block, size, [&signer](const uint8_t* in, uint8_t* out) { return signer.seal_block(in, out); },
        ZET_E_SEAL_PRIVATE);
}

int zet_signer_derive_secret(const zet_signer& signer, const char* purpose, uint8_t secret[32])
{
    // Keeps these signatures apart from those over other data. Hashing `sizeof tag` takes in the
    // terminator, 14 bytes in all, which separates the tag from `purpose`.
    static const char tag[] = "zet derive v1";
    zet_sha256 sha;
    sha.update(reinterpret_cast<const uint8_t*>(tag), sizeof tag);
    sha.update(reinterpret_cast<const uint8_t*>(purpose), strlen(purpose));
    uint8_t hash[32];
    sha.finish(hash);
    std::vector<uint8_t> sig(signer.length);
    if (int ret = signer.sign(hash, sig.data())) return zet_signer_failure(ret, ZET_E_DERIVE_SIGN);
    // The secret is written only here, after a proven signature, so a failure leaves it untouched.
    zet_sha256_digest(sig.data(), sig.size(), secret);
    std::fill(sig.begin(), sig.end(), uint8_t(0));
    return 0;
}
