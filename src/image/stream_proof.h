// Proof of what the streaming commands write, made while the bytes go out: each encrypted piece
// is decrypted again from the very bytes handed to the output writer, in the same buffer, and
// compared with the plain payload read again from its source; each sealed or signed part is
// opened with the public key by the verifier's own arithmetic (src/verify/rsa_verify.h). Nothing
// here draws a random number, so the outputs keep their bytes.
#pragma once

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
 * One AES-256-CBC chain opened again piece by piece, in order, and compared with the plain bytes
 * of `plain` (zero past its end, as the padding is).
 */
class zet_cbc_proof {
public:
    /** `key` (32 bytes) and the chain's first IV; `name` is the file the reason line names. */
    int start(const uint8_t* key, const uint8_t* iv, const zet_bulk_source& plain, std::string name);
    /**
     * Decrypts `piece` (`len` bytes, a multiple of 16, the next ones written) in place and compares
     * it with the plain bytes. Returns 0, the source's code or ZET_E_PROOF_PAYLOAD with a note.
     */
    int check(uint8_t* piece, size_t len);

private:
    zet_aes256_cbc cipher_;
    uint8_t iv_[16] = {};
    zet_bulk_source plain_;
    long long at_ = 0;
    std::string name_;
    std::vector<uint8_t> scratch_;
};
