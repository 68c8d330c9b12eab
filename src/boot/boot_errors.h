// Failure codes of the boot stages BL2, BL30 and BL40: signing, encryption and their commands
// (range 6001-6399; the boot package assembly and the boot loader signing use 6400 and up).
#pragma once

#include "util/error_codes.h"

#define ZET_BOOT_ERRORS(X)                                                                                   \
    X(ZET_E_BL2SIG_ARGS, 6001, "bl2sig/bl2sig3: fewer than four arguments")                                 \
    X(ZET_E_BL2SIG_KEY_ARGS, 6002, "bl2sig/bl2sig3: --zetuserkey given with fewer than six arguments")      \
    X(ZET_E_BL2SIG3_FILE, 6003, "bl2sig3: --input, --zetuserkey, --userkey or --keymax names no file")     \
    X(ZET_E_BL2SIG3_NO_INPUT, 6004, "bl2sig3: no --input given")                                           \
    X(ZET_E_STAGESIG_ARGS, 6005, "bl30sig/bl40sig: fewer than four arguments")                              \
    X(ZET_E_STAGESIG_KEY_ARGS, 6006, "bl30sig/bl40sig: --zetuserkey given with fewer than six arguments")   \
    X(ZET_E_STAGE_NO_INPUT, 6011, "stage signing: no --input given")                                        \
    X(ZET_E_STAGE_SKIP_RANGE, 6012, "stage signing: --skipsector is not a count from 0 to 0x7FFFFFFF")      \
    X(ZET_E_STAGE_SKIP_WITH_KEY, 6013, "stage signing: a key together with a nonzero --skipsector")         \
    X(ZET_E_STAGE_KIND, 6014, "stage signing: a BL30/BL40 kind other than 0x30 and 0x40")                  \
    X(ZET_E_STAGE_INPUT_MISSING, 6015, "stage signing: the BL30/BL40 input does not exist")                \
    X(ZET_E_STAGE_TOO_LONG, 6016, "stage signing: the BL30/BL40 input rounds up to more than 61440 bytes") \
    X(ZET_E_STAGE_INPUT_OPEN, 6017, "stage signing: the input cannot be opened")                            \
    X(ZET_E_STAGE_OUTPUT_CREATE, 6018, "stage signing: the output cannot be created")                       \
    X(ZET_E_STAGE_PACKAGE, 6019, "stage signing: the key package is missing or not 6976 bytes")            \
    X(ZET_E_STAGE_KEYMAX_FILE, 6020, "stage signing: the keymax file is missing or not 2264 bytes")        \
    X(ZET_E_STAGE_KEYMAX_READ, 6021, "stage signing: reading the signed keymax failed")                     \
    X(ZET_E_STAGE_KEYMAX_KEYLEN, 6022, "stage signing: the keymax's key-length byte is not 32, 64 or 128")  \
    X(ZET_E_STAGE_INPUT_READ, 6023, "stage signing: reading the input failed")                              \
    X(ZET_E_STAGE_KEY_LOAD, 6024, "stage signing: the RSA key does not load")                               \
    X(ZET_E_STAGE_KEY_RECORD, 6025, "stage signing: no key record can be built from the key file")         \
    X(ZET_E_STAGE_KEY_TOO_LARGE, 6026, "stage signing: the key does not fit the 1208-byte key area")       \
    X(ZET_E_STAGE_CH1, 6027, "stage signing: the key area offset check value (ch1) is not 0x240")          \
    X(ZET_E_STAGE_CHK3, 6028, "stage signing: the key data offset check value (chk3) is not 0x298")        \
    X(ZET_E_STAGE_SIGN, 6029, "stage signing: the RSA signature could not be made")                        \
    X(ZET_E_STAGE_WRITE, 6030, "stage signing: writing the output failed")                                  \
    X(ZET_E_ENC_NO_INPUT, 6101, "stage encryption: no --input given, or it does not exist")                 \
    X(ZET_E_ENC_NO_KEY, 6102, "stage encryption: no --aeskey given, or it does not exist")                  \
    X(ZET_E_ENC_KEY_OPEN, 6103, "stage encryption: the AES key source cannot be opened or read")           \
    X(ZET_E_ENC_KEY_SIZE, 6104, "stage encryption: the AES key source is neither 32 nor 6976 bytes")       \
    X(ZET_E_ENC_KIND, 6105, "stage encryption: a BL30/BL40 kind other than 0x30 and 0x40")                 \
    X(ZET_E_ENC_REOPEN, 6106, "stage encryption: the copy cannot be opened for update")                    \
    X(ZET_E_ENC_WRITE, 6107, "stage encryption: writing out the encrypted copy failed")

// A plain enum over int, so a code converts to int by itself: functions that return int can return
// ZET_E_ENC_KIND without a cast and compare a result with == directly. The values run from 6001 to
// 6531 and none is 0, which the calls of the form "if (int ret = ...) return ret" depend on,
// because they take 0 as success. An entry with the number 0 would be passed over there as if
// nothing had failed.
enum zet_boot_error : int { ZET_BOOT_ERRORS(ZET_ERROR_ENUM) };

/** The boot module's failure codes with their names and descriptions. */
std::span<const zet_error_info> zet_boot_error_list();
