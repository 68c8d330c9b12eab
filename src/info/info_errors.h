// SPDX-License-Identifier: Apache-2.0
// Failure codes of --info (range 9000-9999).
#pragma once

#include "util/error_codes.h"

// Each row holds a name, a number and a text. The enum and the description list below are both
// expanded from these rows, so a new code needs one row here and the two cannot drift apart.
// Numbers have to stay unique and within the module's range.
#define ZET_INFO_ERRORS(X)                                                                                               \
    X(ZET_E_INFO_INPUT, 9001, "info: the file (--input) is missing or cannot be read")                                  \
    X(ZET_E_INFO_EMPTY, 9002, "info: the file is empty")                                                                \
    X(ZET_E_INFO_UNKNOWN, 9003, "info: the file has none of the layouts this program writes")                           \
    X(ZET_E_INFO_TRUNCATED, 9004, "info: the file is shorter than its layout says (truncated or cut)")                  \
    X(ZET_E_INFO_CHECK, 9005, "info: a signature, seal or digest of the file does not verify")                         \
    X(ZET_E_INFO_PACKAGE, 9006, "info: the key package (--zetuserkey) is not 6976 bytes or holds no usable key")       \
    X(ZET_E_INFO_KEYMAX, 9007, "info: the keymax (--rootkeymax) cannot be read or is no signed keymax")               \
    X(ZET_E_INFO_EFUSE, 9008, "info: the eFuse pattern (--efuse) cannot be read or does not decrypt")                 \
    X(ZET_E_INFO_KEY_OPTIONS, 9009, "info: give at most one of --zetuserkey, --rootkeymax and --efuse")               \
    X(ZET_E_INFO_ROOT_HASH, 9010, "info: the file's root-key hash is not that of the given keymax or eFuse pattern")

/** The --info module's failure codes with their names and descriptions. */
ZET_ERROR_LIST(info, ZET_INFO_ERRORS)
