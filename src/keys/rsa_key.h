// SPDX-License-Identifier: Apache-2.0
// The RSA key container: the cryptography library's RSA context and the big-number reads and
// writes the key forms fill it with, the private operation every signer uses, and the self-checks
// of a loaded key. The key file forms themselves (their slots and sizes, and their readers) are
// format/key_file.h.
//
// These files are the only place that calls the library's RSA and big-number code, so the
// library's version can change without touching a format.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <mbedtls/bignum.h>
#include <mbedtls/rsa.h>

#include "util/fill_source.h"

class zet_drbg;

static_assert(sizeof(mbedtls_mpi_uint) == 8, "word counts are counts of 64-bit limbs");

/** The key's eight numbers in the order every key form stores them: N, E, D, P, Q, DP, DQ, QP. */
template <class Key>
auto zet_rsa_numbers(Key* key)
{
    return std::array{&key->N, &key->E, &key->D, &key->P, &key->Q, &key->DP, &key->DQ, &key->QP};
}

/**
 * Drops the values the library derived from N, P and Q (Montgomery values, blinding): a key loaded
 * over another must not compute with the old ones.
 */
void zet_rsa_drop_cached(mbedtls_rsa_context* key);

/** Frees the key's numbers and initialises it afresh (for PKCS#1 v1.5). */
inline void zet_rsa_reset(mbedtls_rsa_context* key)
{
    mbedtls_rsa_free(key);
    mbedtls_rsa_init(key, MBEDTLS_RSA_PKCS_V15, 0);
}

/** An initialised key (for PKCS#1 v1.5) that is freed on every path. */
class zet_rsa_holder {
public:
    zet_rsa_holder() { mbedtls_rsa_init(&ctx_, MBEDTLS_RSA_PKCS_V15, 0); }
    ~zet_rsa_holder() { mbedtls_rsa_free(&ctx_); }
    zet_rsa_holder(const zet_rsa_holder&) = delete;
    zet_rsa_holder& operator=(const zet_rsa_holder&) = delete;

    mbedtls_rsa_context* get() { return &ctx_; }
    const mbedtls_rsa_context* get() const { return &ctx_; }
    mbedtls_rsa_context* operator->() { return &ctx_; }

private:
    mbedtls_rsa_context ctx_;
};

/**
 * Sets X to the unsigned little-endian number in exactly `len` bytes, sized to `len` rounded up to
 * whole 64-bit words (at least one): the word count the key checks look at. 0 or ZET_E_KEY_ALLOC.
 */
int mpi_read_binary_x(mbedtls_mpi* X, const uint8_t* buf, size_t len);

/** The big-endian twin, sized to the bytes after the leading zero bytes. 0 or ZET_E_KEY_ALLOC. */
int zet_mpi_read_be(mbedtls_mpi* X, const uint8_t* buf, size_t len);

/**
 * Sets X to the hexadecimal `digits` (most significant first, each one of 0-9, a-f, A-F), sized to
 * the bytes they make rounded up to whole 64-bit words (at least one), 16 digits a word; no digit
 * reads as 0. Returns 0 or ZET_E_KEY_ALLOC, leaving X as it was.
 */
int zet_mpi_read_hex(mbedtls_mpi* X, std::string_view digits);

/** True when both keys have a length and the same public key (N and E). */
bool zet_rsa_same_public(const mbedtls_rsa_context* a, const mbedtls_rsa_context* b);

/** The number of 64-bit words X was sized to when it was read. */
inline size_t zet_mpi_words(const mbedtls_mpi* X) { return X->n; }
/** The number of significant bits of X (0 for zero). */
inline size_t zet_mpi_bits(const mbedtls_mpi* X) { return mbedtls_mpi_bitlen(X); }
/** The number of significant bytes of X (0 for zero). */
inline size_t zet_mpi_size(const mbedtls_mpi* X) { return mbedtls_mpi_size(X); }
/** Writes X little-endian over exactly `len` bytes. Returns 0 or ZET_E_NUM_TOO_LONG. */
int zet_mpi_write_le(const mbedtls_mpi* X, uint8_t* out, size_t len);
/** Writes X big-endian over exactly `len` bytes. Returns 0 or ZET_E_NUM_TOO_LONG. */
int zet_mpi_write_be(const mbedtls_mpi* X, uint8_t* out, size_t len);

/** A fresh key pair of `bits` bits and public exponent `exponent`. 0 or ZET_E_RSAGEN_GENERATE. */
int zet_rsa_gen_key(mbedtls_rsa_context* key, zet_drbg& drbg, unsigned bits, int exponent);

/**
 * The private-key operation on one `len`-byte big-endian block below N: input^D mod N for a
 * binary form (which needs only N and D), the library's CRT operation otherwise; `out` is written
 * only on success. Returns 0, ZET_E_RSA_NO_KEY, ZET_E_RSA_KEY_LENGTH, ZET_E_RSA_INPUT (input not
 * below N), ZET_E_RSA_PRIVATE or ZET_E_KEY_ALLOC.
 */
int zet_rsa_private(mbedtls_rsa_context* key, bool binary_form, const uint8_t* in, uint8_t* out);

/** The public-key operation on one block of `len` bytes. Returns 0, ZET_E_RSA_NO_KEY or ZET_E_RSA_PUBLIC. */
int zet_rsa_public(mbedtls_rsa_context* key, const uint8_t* in, uint8_t* out);

/**
 * PKCS#1 v1.5 signature (`len` bytes) over a SHA-256 digest, made with zet_rsa_private() so keys
 * from binary files sign with N and D alone. 0, ZET_E_RSA_NO_KEY, ZET_E_SIGN_KEY_SHORT or its code.
 */
int zet_rsa_pkcs1_sign_sha256(mbedtls_rsa_context* key, bool binary_form, const uint8_t hash[32], uint8_t* sig);

/**
 * The Montgomery values of a modulus given little-endian in `len` bytes (R = 2^(8 * len)):
 * R^2 mod N into `rr_le` (`len` bytes, little-endian) and n0inv = -N^-1 mod 2^32.
 * Returns 0, ZET_E_MONT_ARG (N zero, even, or longer than 1024 bytes) or ZET_E_KEY_ALLOC.
 */
int zet_rsa_montgomery(const uint8_t* n_le, size_t len, uint8_t* rr_le, uint32_t* n0inv);

/** The block a PKCS#1 v1.5 signature over a SHA-256 digest signs, `len` bytes. 0 or ZET_E_SIGN_KEY_SHORT. */
int zet_rsa_pkcs1_encode_sha256(const uint8_t hash[32], uint8_t* em, size_t len);

/** What zet_rsa_key_check() looks at. */
enum zet_rsa_check_mode : int {
    zet_check_private = 0,        ///< a complete private key (the check before signing)
    zet_check_public = 1,         ///< N and E only
    zet_check_private_no_e = 2,   ///< N and D, without the public exponent
};

/** The test buffers: blocks of the key length laid end to end. */
constexpr size_t zet_rsa_test_bytes = 512;

/**
 * Round trip: blocks of random bytes (each starting with a zero byte, so below N) through the
 * private-key operation of the key's form and back through the public one come out unchanged.
 * First checks that N and D have 8 bytes a word of the key length, E one word, and that the key
 * length divides the 512-byte test. The blocks are drawn from `fill`: one byte for each but the
 * first of every block. Returns 0 or a ZET_E_VERIFY_* code.
 */
int zet_rsa_key_verify(mbedtls_rsa_context* key, bool binary_form, zet_fill_source& fill);

/**
 * Size and consistency checks in the given mode; mode 0 also runs zet_rsa_key_verify() and, for
 * keys used through CRT (no binary form), checks that P, Q, DP, DQ and QP have half the key
 * length. Only mode 0 draws (its test blocks, from `fill`). Returns 0 or a ZET_E_CHECK_* /
 * ZET_E_VERIFY_* code.
 */
int zet_rsa_key_check(mbedtls_rsa_context* key, bool binary_form, int mode, zet_fill_source& fill);
