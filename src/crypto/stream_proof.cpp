// SPDX-License-Identifier: Apache-2.0
#include "crypto/stream_proof.h"

#include <algorithm>
#include <cstring>

#include "format/image_errors.h"
#include "util/failure.h"
#include "util/test_hooks.h"

// Encrypts a payload slice by slice and decrypts each slice at once, so a wrong byte stops the run
// before the caller gets the piece. A successful start() must come first: it gives both directions
// the same IV, and two separate copies then carry the chain across slices and calls. A difference
// goes to mismatch(), which reports its payload offset.
int zet_cbc_proof::start(const uint8_t* key, const uint8_t* iv, int aes_code, std::string name)
{
    memcpy(encrypt_iv_, iv, sizeof encrypt_iv_);
    memcpy(decrypt_iv_, iv, sizeof decrypt_iv_);
    at_ = 0;
    aes_code_ = aes_code;
    name_ = std::move(name);
    if (encrypt_.set_key(key, true) != 0 || decrypt_.set_key(key, false) != 0) return aes_code;
    return 0;
}

namespace {

// Small enough that a slice, its plain bytes and its check stay in the processor's cache.
constexpr size_t proof_slice = size_t(64) << 10;

}  // namespace

int zet_cbc_proof::encrypt_proven(const uint8_t* plain, size_t len)
{
    // Buffers only grow, so made_ may be longer than this piece; len bounds what is valid.
    if (made_.size() < len) made_.resize(len);
    if (slice_.size() < std::min(len, proof_slice)) slice_.resize(std::min(len, proof_slice));
    for (size_t off = 0; off < len; off += proof_slice) {
        // A 100000-byte piece gives slices of 65536 and 34464.
        const size_t n = std::min(proof_slice, len - off);
        uint8_t* made = made_.data() + off;
        if (encrypt_.crypt(encrypt_iv_, plain + off, made, n) != 0) return aes_code_;
        ZET_TEST_HOOK(zet_stream_fault::strike(zet_stream_fault::payload, at_, made, n));
        // A chain that does not decrypt proves nothing: its slice counts as all wrong.
        if (decrypt_.crypt(decrypt_iv_, made, slice_.data(), n) != 0) {
            // The complement differs in every byte, so the compare below must fail, at i = 0.
            for (size_t i = 0; i < n; ++i) slice_[i] = uint8_t(~plain[off + i]);
        }
        if (memcmp(slice_.data(), plain + off, n) != 0) return mismatch(plain + off, slice_.data(), n);
        at_ += (long long)n;
    }
    return 0;
}

int zet_cbc_proof::mismatch(const uint8_t* plain, const uint8_t* found, size_t len)
{
    // Called only after memcmp found a difference, so i stays below len.
    const size_t i = size_t(std::mismatch(plain, plain + len, found).first - plain);
    return zet_fail_what(ZET_E_PROOF_PAYLOAD,
                         "the output made does not decrypt to the input: expected payload byte " +
                             std::to_string(at_ + (long long)i) + " to be " + std::to_string(plain[i]) + ", found " +
                             std::to_string(found[i]) + " (nothing was written)",
                         name_);
}
