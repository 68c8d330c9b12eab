// SPDX-License-Identifier: Apache-2.0
// Failure codes of the eFuse and device-secret commands (range 5000-5999).
#pragma once

#include "util/error_codes.h"

#define ZET_EFUSE_ERRORS(X)                                                                         \
    X(ZET_E_DEVKEY_NOT_SET, 5001, "device-data key: ZET_DEVICE_KEY is not set")                     \
    X(ZET_E_DEVKEY_LOAD, 5002, "device-data key: the key file does not load")                       \
    X(ZET_E_DEVKEY_SIZE, 5003, "device-data key: the key is not RSA-2048")                          \
    X(ZET_E_DEVKEY_INCOMPLETE, 5004, "device-data key: P, Q, DP, DQ or QP is missing")              \
    X(ZET_E_DEVKEY_SELF_TEST, 5005, "device-data key: the key fails its size and round-trip checks") \
    X(ZET_E_EFDEC_OUTPUT, 5032, "eFuse decryption: the output cannot be written")                   \
    X(ZET_E_EFDEC_SHORT, 5033, "eFuse decryption: the data is shorter than its 512-byte control block") \
    X(ZET_E_EFDEC_CTRL, 5034, "eFuse decryption: the unsealed block is no control block (other key?)") \
    X(ZET_E_EFENC_NOT_WHOLE, 5400, "eFuse encryption: the data starts with a control block but is no whole encrypted file (cut short?)") \
    X(ZET_E_EFSGEN_INPUT, 5101, "efsgen: --input cannot be read")                                   \
    X(ZET_E_EFSGEN_INPUT_NO_OUTPUT, 5102, "efsgen: --input given without --output")                 \
    X(ZET_E_EFSGEN_NO_SOURCE, 5104, "efsgen: no 6976-byte --zetuserkey and no --rootkeymax file")   \
    X(ZET_E_EFSGEN_KEYMAX_SIZE, 5105, "efsgen: --rootkeymax is not 2264 bytes")                     \
    X(ZET_E_EFSGEN_AESKEY_SIZE, 5106, "efsgen: --aeskey is not 32 bytes")                           \
    X(ZET_E_EFSGEN_READ, 5107, "efsgen: reading the key package, keymax or AES key failed")         \
    X(ZET_E_EFSGEN_ROOT_HASH, 5108, "efsgen: the keymax has no root matrix of four hash-only records") \
    X(ZET_E_EFSGEN_M4_SIZE, 5109, "efsgen: --m4zetuserkey is not a 6976-byte key package")          \
    X(ZET_E_EFSGEN_M4_READ, 5110, "efsgen: reading --m4zetuserkey failed")                          \
    X(ZET_E_EFSGEN_M4_ROOT_HASH, 5111, "efsgen: the M4 keymax has no root matrix of four hash-only records") \
    X(ZET_E_EFSGEN_OPEN, 5112, "efsgen: the pattern file cannot be created")                        \
    X(ZET_E_EFSGEN_WRITE, 5113, "efsgen: writing the pattern file failed")                          \
    X(ZET_E_EFSGEN_DEBUG_OPEN, 5114, "efsgen: the debug copy cannot be created")                    \
    X(ZET_E_EFSGEN_DEBUG_WRITE, 5115, "efsgen: writing the debug copy failed")                      \
    X(ZET_E_EFSGEN_NAMED_MISSING, 5116, "efsgen: an --aeskey or --m4zetuserkey that is named does not exist") \
    X(ZET_E_EFSGEN_KEY_UNUSED, 5401, "efsgen: a key option given that the run would not use (--rootkeymax or --aeskey beside --zetuserkey, any key beside --input)") \
    X(ZET_E_EFSGEN_UNPROVEN, 5117, "efsgen: the encrypted pattern made does not decrypt to the pattern")   \
    X(ZET_E_EFSPROC_INPUT, 5201, "efsproc: no --input given, or it cannot be read")                 \
    X(ZET_E_EFSPROC_OUTPUT, 5202, "efsproc: the output cannot be written")                          \
    X(ZET_E_EFSPROC_SIZE, 5203, "efsproc: the input is neither 512 nor 1024 bytes")                 \
    X(ZET_E_MKPSD_NO_PASSWORD, 5301, "mkpsd: no --password given")                                  \
    X(ZET_E_MKPSD_PASSWORD_LENGTH, 5302, "mkpsd: the password is not exactly 16 characters")        \
    X(ZET_E_MKPSD_NO_PORT, 5303, "mkpsd: no --option (port selection) given")                       \
    X(ZET_E_MKPSD_PORT, 5304, "mkpsd: the port selection is not jtag, usb, scan or jtagusb")        \
    X(ZET_E_MKPSD_NO_OUTPUT, 5305, "mkpsd: no --output given")                                      \
    X(ZET_E_MKPSD_OPEN, 5306, "mkpsd: the pattern file cannot be created")                          \
    X(ZET_E_MKPSD_WRITE, 5307, "mkpsd: writing the pattern file failed")                            \
    X(ZET_E_MKCUSID_NO_ID, 5311, "mkcusid: no --customerid given")                                  \
    X(ZET_E_MKCUSID_INVALID, 5312, "mkcusid: the id is neither a nonzero 0x number nor 5-8 characters") \
    X(ZET_E_MKCUSID_NO_OUTPUT, 5313, "mkcusid: no --output given")                                  \
    X(ZET_E_MKCUSID_OPEN, 5314, "mkcusid: the pattern file cannot be created")                      \
    X(ZET_E_MKCUSID_WRITE, 5315, "mkcusid: writing the pattern file failed")                        \
    X(ZET_E_PXPPROC, 5321, "pxpproc: the command does no work and always fails")

/** The eFuse module's failure codes with their names and descriptions. */
ZET_ERROR_LIST(efuse, ZET_EFUSE_ERRORS)
