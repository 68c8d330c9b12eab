// Failure codes of signature verification (range 8000-8999).
#pragma once

#include "util/error_codes.h"

#define ZET_VERIFY_ERRORS(X)                                                                        \
    X(ZET_E_VERIFY_ARG, 8001, "RSA verifier: no key, buffer or workspace")                          \
    X(ZET_E_VERIFY_KEY_WORDS, 8002, "RSA verifier: the key's word count is 0 or above 128")          \
    X(ZET_E_VERIFY_KEY_EXPONENT, 8003, "RSA verifier: the key's public exponent is not positive")   \
    X(ZET_E_VERIFY_KEY_MODULUS, 8004, "RSA verifier: the key's modulus is zero")

enum zet_verify_error : int { ZET_VERIFY_ERRORS(ZET_ERROR_ENUM) };

/** The verification module's failure codes with their names and descriptions. */
std::span<const zet_error_info> zet_verify_error_list();
