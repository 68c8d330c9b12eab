// Proof of what the streaming commands write, made while the bytes go out: each encrypted piece
// is decrypted again from the very bytes handed to the output writer, in the same buffer, and
// compared with the plain payload read again from its source; each sealed or signed part is
// opened with the public key by the verifier's own arithmetic (src/verify/rsa_verify.h). Nothing
// here draws a random number, so the outputs keep their bytes.
#pragma once

#include <algorithm>
#include <string>

#include "image/bulk_io.h"
#include "util/crypto.h"

/**
 * For tests only, nothing in the program switches it on: damage done to a part after it is made
 * and before it is proven. arm() flips the lowest bit of byte `byte` of the next part of kind
 * `part` (payload: counted from the payload's start across its pieces); disarm() stops it.
 */
namespace zet_stream_fault {
enum part : int { payload, control_block, signature_block, header_page, upgrade_block };
void arm(part kind, long long byte);
void disarm();
/** Where the program makes a part: `data` (`len` bytes) lies at `at` within it. */
void strike(part kind, long long at, uint8_t* data, size_t len);
}  // namespace zet_stream_fault

/**
 * One AES-256-CBC chain made and opened again in small runs: each run is encrypted out of the
 * plain piece, handed to the writer, then decrypted again from the bytes handed over and compared
 * with the plain bytes, which stay in their piece. A run stays in the cache between the steps, so
 * the proof costs one decryption and one comparison, and memory one run.
 */
class zet_cbc_proof {
public:
    /**
     * `key` (32 bytes) and the chain's first IV; `aes_code` is the code of a failed encryption;
     * `name` is the file the reason line names.
     */
    int start(const uint8_t* key, const uint8_t* iv, int aes_code, std::string name);

    /**
     * Encrypts the `len` plain bytes (a multiple of 16, the next ones of the payload), run by run:
     * `made(run, n)` sees each run as made, `write(run, n, at)` hands it out (`at`: its payload
     * offset), then the run is proven. Returns 0, the encryption's code, what a callback returned,
     * or ZET_E_PROOF_PAYLOAD with a note.
     */
    template <class Made, class Write>
    int encrypt(const uint8_t* plain, size_t len, Made made, Write write)
    {
        for (size_t done = 0; done < len;) {
            const size_t n = std::min(len - done, run_.size());
            if (encrypt_.crypt(encrypt_iv_, plain + done, run_.data(), n) != 0) return aes_code_;
            made(run_.data(), n);
            zet_stream_fault::strike(zet_stream_fault::payload, at_, run_.data(), n);
            if (int ret = write(run_.data(), n, at_)) return ret;
            if (int ret = check(plain + done, n)) return ret;
            done += n;
        }
        return 0;
    }

private:
    // Decrypts the run as written in place and compares it with `plain`; moves on by `len`.
    int check(const uint8_t* plain, size_t len);

    zet_aes256_cbc encrypt_, decrypt_;
    uint8_t encrypt_iv_[16] = {}, decrypt_iv_[16] = {};
    long long at_ = 0;
    int aes_code_ = 0;
    std::string name_;
    std::vector<uint8_t> run_;
};
