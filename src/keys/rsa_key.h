// SPDX-License-Identifier: Apache-2.0
// The RSA key container: the cryptography library's RSA context, filled from key files held in
// memory (zet_rsa_load_key_bytes()), the private operation every signer uses, and the self-checks
// of a loaded key. The forms' own module, and the tool's PEM form, are format/key_file.h.
//
// These files are the only place that calls the library's RSA and big-number code, so the
// library's version can change without touching a format.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <mbedtls/bignum.h>
#include <mbedtls/rsa.h>

#include "util/fill_source.h"

class zet_drbg;

static_assert(sizeof(mbedtls_mpi_uint) == 8, "word counts are counts of 64-bit limbs");

/** One 552-byte number slot of the binary key files. */
namespace key_slot {
constexpr size_t number_bytes = 544;           // the number, least significant byte first
constexpr size_t words = number_bytes;         // its length in 32-bit words, little-endian signed
constexpr size_t size = words + 8;             // the count, and four zero bytes
constexpr int max_words = int(number_bytes / 4);
}  // namespace key_slot
static_assert(key_slot::size == 552 && key_slot::max_words == 136);

/** The binary key files, told apart from the text form by their exact sizes. */
namespace key_file {
constexpr size_t three_number_read = 3 * key_slot::size;
constexpr size_t eight_number_read = 8 * key_slot::size;
constexpr size_t info_block_size = 264;  // behind the slots of a written key file
constexpr size_t short_info_block_size = 40;  // the short three-number form's
constexpr long three_number_size = long(three_number_read + info_block_size);
constexpr long three_number_short_size = long(three_number_read + short_info_block_size);
constexpr long eight_number_size = long(eight_number_read + info_block_size);
constexpr long package_size = 6976;  // key package: an eight-number key at its head
// Text form: lines of this many characters (line end not counted) or more are refused.
constexpr size_t text_line_limit = 1247;
constexpr int text_numbers = 8;
// What the text reader can ever look at: eight lines below the limit and their line ends.
constexpr size_t text_read_limit = text_numbers * (text_line_limit + 2);
}  // namespace key_file
static_assert(key_file::three_number_size == 1920 && key_file::three_number_short_size == 1696 &&
              key_file::eight_number_size == 4680);
static_assert(key_file::package_size > key_file::eight_number_size);

/** True for the sizes of the binary key files; a file of any other size is read as text. */
constexpr bool zet_key_file_is_binary(long long size)
{
    return size == key_file::three_number_size || size == key_file::three_number_short_size ||
           size == key_file::eight_number_size || size == key_file::package_size;
}

/** The key's eight numbers in the order every key form stores them: N, E, D, P, Q, DP, DQ, QP. */
template <class Key>
auto zet_rsa_numbers(Key* key)
{
    return std::array{&key->N, &key->E, &key->D, &key->P, &key->Q, &key->DP, &key->DQ, &key->QP};
}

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
 * Reads the line of a text key file at `at` into X and moves `at` past it: the last run of
 * hexadecimal digits before the line end (and a carriage return), 16 digits a word; no digit at
 * the end reads as 0. Returns 0, ZET_E_KEY_TEXT_SHORT (no line left), ZET_E_KEY_TEXT_LINE (a line
 * of key_file::text_line_limit characters or more) or ZET_E_KEY_ALLOC, leaving X as it was.
 */
int zet_mpi_read_hex_line(mbedtls_mpi* X, std::span<const uint8_t> text, size_t& at);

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

/**
 * Reads what the key loaders look at of the key file at `path`: a binary form whole, at most
 * key_file::text_read_limit bytes of a text file. Returns 0, or `code` with a failure note.
 */
int zet_key_file_read(const std::string& path, std::vector<uint8_t>& out, int code);

/**
 * Loads a key file held in memory into an initialised key. The size tells the form: 1920 or 1696
 * bytes hold N, E and D; 4680 or 6976 bytes all eight numbers (lengths from N's word count); any
 * other size is text, eight lines of N, E, D, P, Q, DP, DQ, QP. Sets `len` from N; members a form
 * lacks stay as they were. `binary_form` (when given) is set only when a binary form loaded: how
 * zet_rsa_private() must compute this key. Returns 0, ZET_E_RSA_NO_KEY, ZET_E_KEY_N_WORDS or
 * ZET_E_KEY_D_WORDS (a word count outside 0..136), or the code of the first text line that fails.
 */
int zet_rsa_load_key_bytes(mbedtls_rsa_context* key, const uint8_t* data, size_t size, bool* binary_form);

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
