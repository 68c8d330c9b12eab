// SPDX-License-Identifier: Apache-2.0
// The request of an offline keymax signature: a small text file of "key: value" lines that holds
// the unsigned keymax (its signature slot zero) and everything a signer away from this machine
// needs, so that the second step reads nothing but the request and the signature.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keymax_request {
constexpr const char* format = "zet-keymax-request 1";
constexpr const char* algorithm = "rsa-pkcs1-v1.5-sha256";
constexpr size_t text_max = 16384;  // a request is about 5 KiB; anything far larger is not one
constexpr size_t digestinfo_size = 51;  // the DER DigestInfo of SHA-256: 19-byte prefix, 32-byte digest
}  // namespace keymax_request

/** What a request says. `keymax` is the whole 2264-byte file with a zero signature slot. */
struct zet_keymax_request {
    int generation = 3;            ///< 2 for --keysig, 3 for --keysig3: the second step takes the same word
    std::vector<uint8_t> keymax;   ///< the unsigned keymax file
    size_t key_length = 0;         ///< the signing key's length in bytes: 128, 256 or 512
    int key_index = 0;             ///< the signing key's place among the root keys, 0 to 3
    uint8_t key_digest[32] = {};   ///< the digest the root matrix lists the signing key by
    std::vector<uint8_t> modulus;  ///< N, big-endian, key_length bytes
    uint32_t exponent = 0;         ///< E
    uint8_t digest[32] = {};       ///< SHA-256 of the signed ranges of the keymax
};

/**
 * The request of an unsigned keymax that zet_keymax_build_unsigned() made (trusted: read at fixed
 * places): key length, index, key digest, public numbers and digest are taken from it.
 */
zet_keymax_request zet_keymax_request_of(std::span<const uint8_t> unsigned_keymax, int generation);

/** The DigestInfo a PKCS#1 v1.5 signature over `digest` signs. */
std::vector<uint8_t> zet_keymax_request_digestinfo(const uint8_t digest[32]);

/** The text of a request, comment lines on how to sign it first. */
std::string zet_keymax_request_text(const zet_keymax_request& request);

/**
 * Reads a request's text: every line "key: value" (or a comment starting with '#'), each key once,
 * none unknown or missing, every number well formed, the keymax 2264 bytes. Returns 0 or
 * ZET_E_KEYREQ_FORM with what is wrong in `what`. Checks nothing against the keymax yet.
 */
int zet_keymax_request_parse(std::string_view text, zet_keymax_request& out, std::string& what);

/**
 * Checks that a parsed request is whole: its digest and DigestInfo are those of its keymax
 * (ZET_E_KEYREQ_DIGEST), and its key lines are the signing key the keymax carries and lists at the
 * key index (ZET_E_KEYREQ_KEY). Reads the keymax at fixed places only. `what` says what differs.
 */
int zet_keymax_request_check(const zet_keymax_request& request, std::string& what);

/**
 * The signed keymax: the request's keymax with `signature` in its slot, once the signature is
 * key_length bytes (ZET_E_KEYREQ_SIG_LENGTH) and verifies over the digest under the key the keymax
 * carries (ZET_E_KEYREQ_SIG_VERIFY). The request must have passed zet_keymax_request_check().
 */
int zet_keymax_request_sign(const zet_keymax_request& request, std::span<const uint8_t> signature,
                            std::vector<uint8_t>& signed_keymax, std::string& what);
