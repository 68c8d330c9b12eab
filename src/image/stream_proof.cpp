/*
 * Encrypts a payload piece by piece along one AES-256-CBC chain and proves each piece by
 * decrypting it again and comparing it with the plain bytes. For each piece the order is
 * encrypt_piece, find_mismatch, finish; they share one buffer and a running payload offset. A
 * separate one-shot fault flips a bit in a chosen part.
 */
#include "image/stream_proof.h"

#include <algorithm>
#include <cstring>

#include "image/image_errors.h"
#include "util/failure.h"

namespace {

// The test hook's state: the part to damage (-1: none) and the byte.
int fault_part = -1;
long long fault_byte = 0;

}  // namespace

void zet_stream_fault::arm(part kind, long long byte)
{
    fault_part = kind;
    fault_byte = byte;
}

void zet_stream_fault::disarm() { fault_part = -1; }

void zet_stream_fault::strike(part kind, long long at, uint8_t* data, size_t len)
{
    // With byte 20 armed, a run at 16 of length 16 is hit at data[4]; runs that do not hold the
    // byte leave the fault armed.
    if (fault_part != kind || fault_byte < at || fault_byte >= at + (long long)len) return;
    data[fault_byte - at] ^= 1;
    fault_part = -1;
}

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

int zet_cbc_proof::encrypt_piece(const uint8_t* plain, size_t len)
{
    // The buffer never shrinks, so after a shorter piece the bytes past `len` are stale.
    if (made_.size() < len) made_.resize(len);
    return encrypt_.crypt(encrypt_iv_, plain, made_.data(), len) != 0 ? aes_code_ : 0;
}

long long zet_cbc_proof::find_mismatch(const uint8_t* plain, size_t len)
{
    // The piece was handed over: its buffer is free to be decrypted in place.
    if (decrypt_.crypt(decrypt_iv_, made_.data(), made_.data(), len) != 0) {
        // Forces a difference at index 0, which finish() then reports as an ordinary mismatch.
        made_[0] = uint8_t(~plain[0]);  // a chain that does not decrypt proves nothing
        return 0;
    }
    if (memcmp(made_.data(), plain, len) == 0) return -1;
    return std::mismatch(plain, plain + len, made_.data()).first - plain;
}

int zet_cbc_proof::finish(const uint8_t* plain, size_t len, long long mismatch)
{
    if (mismatch < 0) {
        // Advances only on a match: after 8192 proven bytes, mismatch 5 is reported as payload
        // byte 8197.
        at_ += (long long)len;
        return 0;
    }
    const uint8_t found = made_[size_t(mismatch)];
    return zet_fail_what(ZET_E_PROOF_PAYLOAD,
                         "the output written does not decrypt to the input: expected payload byte " +
                             std::to_string(at_ + mismatch) + " to be " + std::to_string(plain[mismatch]) +
                             ", found " + std::to_string(found) + " (nothing was written)",
                         name_);
}
