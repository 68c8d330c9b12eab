// SPDX-License-Identifier: Apache-2.0
// Failure codes of the file and data utilities (range 2000-2999).
#pragma once

#include "util/error_codes.h"

#define ZET_UTIL_ERRORS(X)                                                                        \
    X(ZET_E_OPT_TOO_LONG, 2001, "an option value is longer than a path may be")                    \
    X(ZET_E_NAME_TOO_LONG, 2002, "a derived file name is longer than a path may be")               \
    X(ZET_E_SAME_FILE, 2004, "the output would overwrite an input file")                          \
    X(ZET_E_OPT_UNKNOWN, 2005, "unknown option")                                                  \
    X(ZET_E_OPT_AMBIGUOUS, 2006, "ambiguous option")                                              \
    X(ZET_E_OPT_NO_VALUE, 2007, "option needs a value")                                           \
    X(ZET_E_OPT_STRAY, 2008, "stray argument")                                                    \
    X(ZET_E_AES_LENGTH, 2222, "region AES: region past the end or not a multiple of 16 bytes")    \
    X(ZET_E_AES_IO, 2223, "region AES: rewriting the region failed")                              \
    X(ZET_E_AES_UNIT_ALIGN, 2232, "unit AES: the region is not a multiple of 16 bytes")           \
    X(ZET_E_AES_UNIT_IO, 2233, "unit AES: rewriting the region failed")                           \
    X(ZET_E_AES_DERIVED_UNIT_ALIGN, 2242, "derived-key unit AES: the region is not a multiple of 16 bytes") \
    X(ZET_E_AES_DERIVED_UNIT_IO, 2243, "derived-key unit AES: rewriting the region failed")       \
    X(ZET_E_STAMP_ARG, 2251, "time stamp: no block, or a kind other than 0 and 1")                \
    X(ZET_E_RANDOM_SEED, 2261, "key-grade random: the generator could not be seeded")             \
    X(ZET_E_RANDOM_DRAW, 2262, "key-grade random: drawing bytes failed")                          \
    X(ZET_E_CRYPTO_KEY, 2263, "AES: the key schedule could not be set up")                        \
    X(ZET_E_CRYPTO_AES, 2264, "AES: no key was set up, or the transformation failed")             \
    X(ZET_E_SHA_SHORT_HEADER, 2301, "sha: the boot image is shorter than its 2048-byte header")   \
    X(ZET_E_SHA_PAGE_SIZE, 2302, "sha: the boot image header gives a page size of 0")             \
    X(ZET_E_SHA_SHORT_PAYLOAD, 2303, "sha: the boot image is shorter than its header claims")     \
    X(ZET_E_SHA_WRITE, 2304, "sha: the .sha marker could not be created")                         \
    X(ZET_E_SHA_NO_IMAGE, 2305, "sha: no boot image was named")                                   \
    X(ZET_E_SHA_READ, 2306, "sha: the boot image cannot be opened or read")                       \
    X(ZET_E_DERIVE_HMAC, 2530, "deriving a key or IV: HMAC-SHA-256 failed")                      \
    X(ZET_E_DERIVE_LENGTH, 2531, "deriving a key or IV: more bytes asked than one HMAC gives")   \
    X(ZET_E_SAME_OUTPUT, 2501, "two outputs of the run are one file")                           \
    X(ZET_E_SHA_HEADER_VERSION, 2500, "sha: the boot image has header version 3 or 4, which has no page size") \
    X(ZET_E_BIN2HEX, 2311, "bin2hex: no input, or a file cannot be opened or read")               \
    X(ZET_E_BIN2HEX_SIZE, 2312, "bin2hex: size is not a positive decimal number")                 \
    X(ZET_E_BIN2HEX_WRITE, 2313, "bin2hex: the text file cannot be created or written")           \
    X(ZET_E_MKSD_WRITE, 2321, "mksd: the output cannot be created or written")                    \
    X(ZET_E_MKSD_READ, 2322, "mksd: the input cannot be opened or read")                          \
    X(ZET_E_MKSD_ARG, 2323, "mksd: --input or --output is missing")

/** The util module's failure codes with their names and descriptions. */
ZET_ERROR_LIST(util, ZET_UTIL_ERRORS)
