// SPDX-License-Identifier: Apache-2.0
// The private-key side of a command: a signer is loaded once and used for every signature and seal
// the command makes. Nothing else touches a private key. The signers here work over a key someone
// else loaded: the numbers of a key file held in memory (format/loaded_key.h), a token key or a
// signer program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "keys/external_signer.h"
#include "keys/keys_errors.h"
#include "keys/pkcs11_signer.h"
#include "keys/rsa_key.h"

struct zet_rsa_fast;  // the faster private operation a key file makes when its numbers allow it
class zet_pkcs11_key;  // a private key that stays in a token (keys/pkcs11_signer.h)
class zet_external_key;  // a private key behind an external signer program (keys/external_signer.h)

/**
 * A signer: the key length, the public key, and the two private-key operations the formats use.
 * A small table of functions over the state of whoever holds the key: zet_file_signer for numbers
 * held in memory, a token key, or a signer program.
 *
 * sign() and seal_block() open every result again with the public key, in the arithmetic of
 * src/verify, before they hand it out: a private operation that went wrong (a glitched CRT half
 * gives a signature that leaks the key once published) or a key whose halves do not match never
 * reaches an output.
 */
struct zet_signer {
    size_t length = 0;                                ///< key length in bytes: 128, 256 or 512
    mbedtls_rsa_context* public_key = nullptr;        ///< N and E, for records, checks and unsealing
    /** N and E in the verifier's form (verifier_key::size bytes); null for a key it cannot take. */
    const uint8_t* verifier_key = nullptr;
    /** PKCS#1 v1.5 signature over a SHA-256 digest into `length` bytes. 0 or a code. */
    int (*sign_sha256)(void* state, const uint8_t hash[32], uint8_t* sig) = nullptr;
    /** The raw private-key operation on one `length`-byte big-endian block below N. 0 or a code. */
    int (*raw_private)(void* state, const uint8_t* in, uint8_t* out) = nullptr;
    void* state = nullptr;

    bool loaded() const { return state != nullptr && length != 0; }

    /**
     * The signature over `hash` into `sig` (`length` bytes), written only once rsa_verify() accepts
     * it under verifier_key. Returns 0, the operation's code, or ZET_E_RSA_UNPROVEN with a note.
     */
    int sign(const uint8_t hash[32], uint8_t* sig) const;

    /**
     * The private operation on `in` into `out` (`length` bytes each, may be the same), written only
     * once the public operation gives `in` back. Returns 0, the operation's code, or
     * ZET_E_RSA_UNPROVEN with a note.
     */
    int seal_block(const uint8_t* in, uint8_t* out) const;
};

/**
 * The code a caller reports for a failed sign() or seal_block(): an unproven result keeps its own
 * code whichever step met it; any other failure becomes the caller's `code`.
 */
int zet_signer_failure(int ret, int code);

/**
 * True for the codes of whoever holds a private key outside the key file, a token or an external
 * signer program, which callers pass on with their note (it names the URI or program and why).
 */
bool zet_is_key_holder_failure(int code);

/**
 * The public key of `key` in the form the verifier of src/verify takes (verifier_key::size bytes),
 * so that every result is opened by arithmetic of its own and not by the libraries that made it.
 * Empty for a key length the formats do not sign with, for an E that is not a positive 32-bit
 * number, or for an even N.
 */
std::vector<uint8_t> zet_verifier_key_of(const mbedtls_rsa_context* key);

/**
 * The private operations over an RSA key whose numbers are held in memory (a loaded key file). A
 * binary key file is defined to compute input^D mod N; one whose P, Q and CRT values fit N and D,
 * and every other form, are computed through CRT, by the faster code when the numbers allow it.
 */
class zet_file_signer {
public:
    /** Over the numbers of `key`, which must outlive this object. Holds no key until key_loaded(). */
    explicit zet_file_signer(mbedtls_rsa_context* key) : key_(key) {}
    ~zet_file_signer();
    zet_file_signer(const zet_file_signer&) = delete;
    zet_file_signer& operator=(const zet_file_signer&) = delete;

    /** The key's numbers were just loaded (from a binary form when `binary_form`): decides how its private operation is computed. */
    void key_loaded(bool binary_form);
    /** Holds no key: no form, no faster computation. */
    void clear();

    /** True when the key came from a binary form. */
    bool binary_form() const { return binary_; }
    /** True when the private operation must be input^D mod N: a binary key without consistent CRT numbers. */
    bool exponent_form() const { return binary_ && !crt_; }
    /** The faster computation of the same private operation, when the key's numbers allow it. */
    zet_rsa_fast* fast() const { return fast_; }

    /** The signer over the key, its results proven under `verifier_key`; valid while both live. */
    zet_signer signer(const uint8_t* verifier_key);

private:
    // The two operations of the signer table, over this object.
    static int private_op(void* state, const uint8_t* in, uint8_t* out);
    static int sign_op(void* state, const uint8_t hash[32], uint8_t* sig);

    mbedtls_rsa_context* key_;
    bool binary_ = false;
    bool crt_ = false;
    zet_rsa_fast* fast_ = nullptr;
};

/** The signer over a token key, whose public key `public_key` holds; valid while both live. */
zet_signer zet_token_signer(zet_pkcs11_key& token, mbedtls_rsa_context* public_key, const uint8_t* verifier_key);

/** The signer over a key behind a signer program, whose public key `public_key` holds; valid while both live. */
zet_signer zet_external_key_signer(zet_external_key& key, mbedtls_rsa_context* public_key,
                                   const uint8_t* verifier_key);
