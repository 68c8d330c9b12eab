// SPDX-License-Identifier: Apache-2.0
// Proof of what the streaming commands write, made while the bytes go out: each encrypted piece
// is decrypted again from the very bytes then handed to the output writer and compared with the
// plain piece it was made from; each sealed or signed part is
// opened with the public key by the verifier's own arithmetic (src/verify/rsa_verify.h). Nothing
// here draws a random number, so the outputs keep their bytes.
#pragma once

#include <string>

#include "crypto/bulk_io.h"
#include "crypto/crypto.h"

/**
 * One AES-256-CBC chain made piece by piece into a buffer of its own, so the plain piece stays.
 * Each piece is made in slices small enough to stay in the processor's cache, and each slice is
 * decrypted again into a slice buffer and compared with its plain bytes right after it is made,
 * before the piece is handed over: the check then costs the decryption alone, not a second trip
 * through memory. Memory: one piece and one slice.
 */
class zet_cbc_proof {
public:
    /**
     * `key` (32 bytes) and the chain's first IV; `aes_code` is the code of a failed encryption;
     * `name` is the file the reason line names.
     */
    int start(const uint8_t* key, const uint8_t* iv, int aes_code, std::string name);

    /**
     * Encrypts the `len` plain bytes (a multiple of 16, the next ones of the payload), proves them
     * and hands them to `write(made, len, at)` (`at`: their payload offset), which must only read
     * them. Returns 0, the encryption's code, ZET_E_PROOF_PAYLOAD with a note, or what `write`
     * returned.
     */
    template <class Write>
    int encrypt(const uint8_t* plain, size_t len, Write write)
    {
        const long long at = at_;
        if (int ret = encrypt_proven(plain, len)) return ret;
        return write(made_.data(), len, at);
    }

private:
    int encrypt_proven(const uint8_t* plain, size_t len);
    int mismatch(const uint8_t* plain, const uint8_t* found, size_t len);

    zet_aes256_cbc encrypt_, decrypt_;
    uint8_t encrypt_iv_[16] = {}, decrypt_iv_[16] = {};
    long long at_ = 0;
    int aes_code_ = 0;
    std::string name_;
    std::vector<uint8_t> made_, slice_;
};
