// SPDX-License-Identifier: Apache-2.0
// The one place where the program calls the cryptography libraries for SHA-2, AES and key-grade
// random bytes; RSA and big numbers live in keys/rsa_key.*. Bulk SHA-256 and AES-256-CBC go through
// libcrypto's EVP interface, which uses the CPU's SHA and AES instructions; entropy and CTR_DRBG
// stay on mbed TLS with RSA. Formats above this file never see the libraries' types beyond the
// contexts held here.
#pragma once

#include <cstddef>
#include <cstdint>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/sha256.h>

struct evp_md_ctx_st;
struct evp_cipher_ctx_st;

/** Incremental SHA-256. */
class zet_sha256 {
public:
    zet_sha256();
    ~zet_sha256();
    zet_sha256(const zet_sha256&) = delete;
    zet_sha256& operator=(const zet_sha256&) = delete;

    void update(const uint8_t* data, size_t len);
    void finish(uint8_t digest[32]);

private:
    evp_md_ctx_st* evp_ = nullptr;
    // Used only when libcrypto could not set up a context, so the digest is never lost.
    mbedtls_sha256_context fallback_;
};

/** SHA-256 of one buffer. */
void zet_sha256_digest(const uint8_t* data, size_t len, uint8_t digest[32]);
/** SHA-224 of one buffer (28 bytes). */
void zet_sha224_digest(const uint8_t* data, size_t len, uint8_t digest[28]);

/** AES-256 in CBC mode; crypt() advances the IV it is given, so calls continue one chain. */
class zet_aes256_cbc {
public:
    zet_aes256_cbc();
    ~zet_aes256_cbc();
    zet_aes256_cbc(const zet_aes256_cbc&) = delete;
    zet_aes256_cbc& operator=(const zet_aes256_cbc&) = delete;

    /** Sets up the key schedule for encryption (true) or decryption. Returns 0 or ZET_E_CRYPTO_KEY. */
    int set_key(const uint8_t key[32], bool encrypt);
    /**
     * Transforms `len` bytes (a multiple of 16); `in` and `out` may be the same buffer.
     * Returns 0, or a nonzero code when no key is set or the transformation fails.
     */
    int crypt(uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t len);

private:
    evp_cipher_ctx_st* ctx_ = nullptr;
    bool encrypt_ = true;
    bool keyed_ = false;
};

/**
 * Decrypts `len` bytes (a multiple of 16) in place as one AES-256-CBC chain under a 48-byte key
 * record: the key, then the chain's IV. Returns 0, or nonzero when the key or the length is refused.
 */
int zet_aes256_cbc_decrypt_record(const uint8_t record[48], uint8_t* data, size_t len);

/**
 * Key-grade random bytes: CTR_DRBG seeded from the library's entropy collector. Every AES key and
 * IV the program makes comes from here, or in a reproducible run from zet_derive_bytes() where the
 * run holds a secret; the fill source (fill_source.h) is only for what the formats call random fill.
 */
class zet_drbg {
public:
    zet_drbg();
    ~zet_drbg();
    zet_drbg(const zet_drbg&) = delete;
    zet_drbg& operator=(const zet_drbg&) = delete;

    /** Seeds the generator with a personalisation text. Returns 0 or the library's negative code. */
    int seed(const char* personalisation);
    /** Fills `out`. Returns 0 or the library's negative code. */
    int random(uint8_t* out, size_t len);

    /** The generator in the library's callback form, for RSA key generation. */
    static int f_rng(void* self, unsigned char* out, size_t len);
    void* p_rng() { return this; }

private:
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context drbg_;
    bool seeded_ = false;
};

/** Fills `out` with key-grade random bytes from a freshly seeded generator. Returns 0 or a code. */
int zet_keygrade_random(uint8_t* out, size_t len);

/** HMAC-SHA-256 of `data` under `key` into `mac`. Returns 0 or ZET_E_DERIVE_HMAC. */
int zet_hmac_sha256(const uint8_t* key, size_t key_len, const uint8_t* data, size_t len, uint8_t mac[32]);

/**
 * The bytes a reproducible run uses where it would draw key-grade random ones: the first `len`
 * (at most 32) bytes of HMAC-SHA-256 under `secret` of "zet derive v1", `purpose` and
 * `content_digest`, each of the first two ended by a zero byte. A secret only the key holder has
 * keeps them as unpredictable as drawn ones to everybody else; the purpose keeps a key and an IV
 * of one content apart. Returns 0, ZET_E_DERIVE_LENGTH or ZET_E_DERIVE_HMAC.
 */
int zet_derive_bytes(const uint8_t* secret, size_t secret_len, const char* purpose, const uint8_t content_digest[32],
                     uint8_t* out, size_t len);

/**
 * Whether the run makes its keys and IVs as a function of its inputs (SOURCE_DATE_EPOCH is set to
 * a number) instead of drawing them.
 */
bool zet_reproducible_run();
