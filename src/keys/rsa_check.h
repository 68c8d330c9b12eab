// Self-checks of a loaded RSA key: the sizes its numbers must have, and a private-key operation
// that the public-key operation undoes.
#pragma once

#include <cstddef>

#include <mbedtls/rsa.h>

/** What zet_rsa_key_check() looks at. */
enum zet_rsa_check_mode : int {
    zet_check_private = 0,        ///< a complete private key (the check before signing)
    zet_check_public = 1,         ///< N and E only
    zet_check_private_no_e = 2,   ///< N and D, without the public exponent
};

/** The test buffers: blocks of the key length laid end to end. */
constexpr size_t zet_rsa_test_bytes = 512;

/** The rand() draws of one zet_rsa_key_verify() on a key of `len` bytes, without the test. */
void zet_rsa_key_verify_draws(size_t len);

/**
 * Round trip: blocks of random bytes (each starting with a zero byte, so below N) through the
 * private-key operation of the key's form (zet_key_file::binary_form()) and back through the
 * public one must come out unchanged.
 * First checks that N and D have 8 bytes a word of the key length and E one word, and that the key
 * length divides the 512-byte test. Returns 0 or a ZET_E_VERIFY_* code.
 */
int zet_rsa_key_verify(mbedtls_rsa_context* key, bool binary_form);

/**
 * Size and consistency checks in the given mode; mode 0 also runs zet_rsa_key_verify() and,
 * for keys used through CRT (not of a binary form), checks that P, Q, DP, DQ and QP have half the
 * key length. Prints nothing. Returns 0 or a ZET_E_CHECK_* / ZET_E_VERIFY_* code.
 */
int zet_rsa_key_check(mbedtls_rsa_context* key, bool binary_form, int mode);
