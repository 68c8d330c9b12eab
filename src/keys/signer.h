// The private-key side of a command: a signer is loaded once and used for every signature and seal
// the command makes. Nothing else touches a private key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "keys/rsa_key.h"

struct zet_rsa_fast;  // the faster private operation a key file makes when its numbers allow it

/**
 * A signer: the key length, the public key, and the two private-key operations the formats use.
 * A small table of functions over the state of whoever holds the key (a key file in memory today).
 */
struct zet_signer {
    size_t length = 0;                                ///< key length in bytes: 128, 256 or 512
    mbedtls_rsa_context* public_key = nullptr;        ///< N and E, for records, checks and unsealing
    /** PKCS#1 v1.5 signature over a SHA-256 digest into `length` bytes. 0 or a code. */
    int (*sign_sha256)(void* state, const uint8_t hash[32], uint8_t* sig) = nullptr;
    /** The raw private-key operation on one `length`-byte big-endian block below N. 0 or a code. */
    int (*raw_private)(void* state, const uint8_t* in, uint8_t* out) = nullptr;
    void* state = nullptr;

    bool loaded() const { return state != nullptr && length != 0; }
    int sign(const uint8_t hash[32], uint8_t* sig) const { return sign_sha256(state, hash, sig); }
    int seal_block(const uint8_t* in, uint8_t* out) const { return raw_private(state, in, out); }
};

/**
 * A key file held in memory: its bytes (what key records and AES keys are cut from), the RSA key
 * loaded from them, and the form that decides how its private operation is computed (a binary key
 * file may carry N, E and D alone).
 */
class zet_key_file {
public:
    zet_key_file() = default;
    ~zet_key_file();
    zet_key_file(const zet_key_file&) = delete;
    zet_key_file& operator=(const zet_key_file&) = delete;

    /** Loads a key file of any form from its bytes. Returns 0 or the key loader's code. */
    int load(std::span<const uint8_t> bytes);

    /** Reads and loads the key file at `path`: 0, `code` when it cannot be read, or the loader's code. */
    int load_path(const std::string& path, int code);

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    mbedtls_rsa_context* key() { return key_.get(); }
    /** True when the key came from a binary form (its private operation is input^D mod N). */
    bool binary_form() const { return binary_; }
    /** The key length in bytes (that of N). */
    size_t length() const { return key_.get()->len; }

    /** True when the private operation must be input^D mod N: a binary key without consistent CRT numbers. */
    bool exponent_form() const { return binary_ && !crt_; }

    /** The faster computation of the same private operation, when the key's numbers allow it. */
    zet_rsa_fast* fast() const { return fast_; }

    /** The signer over this key; valid while this object lives. */
    zet_signer signer();

private:
    std::vector<uint8_t> bytes_;
    zet_rsa_holder key_;
    bool binary_ = false;
    bool crt_ = false;
    zet_rsa_fast* fast_ = nullptr;
};
