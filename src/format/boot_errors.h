// SPDX-License-Identifier: Apache-2.0
// Failure codes of the boot module: BL2, BL30 and BL40 signing, encryption and their commands
// (6001-6399), boot package assembly and its side files (6400-6499), boot loader signing (6500-6999).
#pragma once

#include "util/error_codes.h"
#include "util/failure.h"

#include <cstddef>
#include <string>

// Keeps the boot module's failures in one X-macro table, each row tying a code name to its number
// and a sentence, and adds a helper that words size mismatches. ZET_BOOT_ERRORS applies whatever
// macro it is given as X to each row, and ZET_ERROR_LIST receives the table under the name boot.
// Rows are grouped by subject, not sorted: 6109 stands before 6107, and 6650 to 6653 follow 6034,
// so search the whole table before taking a number. Every row but the last ends in a backslash; a
// // comment inside would swallow the rows after it, because the lines are joined first.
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
    X(ZET_E_STAGE_KEY_AREA_OFFSET, 6027, "stage signing: the key area offset check value (ch1) is not 0x240") \
    X(ZET_E_STAGE_KEY_DATA_OFFSET, 6028, "stage signing: the key data offset check value (chk3) is not 0x298") \
    X(ZET_E_STAGE_SIGN, 6029, "stage signing: the RSA signature could not be made")                        \
    X(ZET_E_STAGE_WRITE, 6030, "stage signing: writing the signed file failed")                                  \
    X(ZET_E_STAGE_BL2_TOO_LONG, 6031, "stage signing: the BL2 input is longer than its 61440-byte payload room")  \
    X(ZET_E_STAGE_ENCRYPTED, 6032, "stage signing: the input is a stage file encrypted with the key package already") \
    X(ZET_E_STAGE_UNPROVEN, 6033, "stage signing: the signed file made does not pass the signed stage check") \
    X(ZET_E_STAGE_DIGEST_UNPROVEN, 6034, "stage signing: the digest-only file made does not carry the SHA-256 of its bytes") \
    X(ZET_E_STAGE_USERKEY_ALONE, 6650, "stage signing: --userkey given without the --keymax that lists it") \
    X(ZET_E_STAGE_KEYMAX_ALONE, 6651, "stage signing: --keymax given without the --userkey it lists") \
    X(ZET_E_STAGE_KEY_SOURCES, 6652, "stage signing: --zetuserkey given with --userkey or --keymax, which it leaves unused") \
    X(ZET_E_STAGE_AESKEY_UNUSED, 6653, "stage signing: --aeskey given, which signing does not use (the stage encryptors do)") \
    X(ZET_E_ENC_NO_INPUT, 6101, "stage encryption: no --input given, or it does not exist")                 \
    X(ZET_E_ENC_NO_KEY, 6102, "stage encryption: no --aeskey given, or it does not exist")                  \
    X(ZET_E_ENC_KEY_OPEN, 6103, "stage encryption: the AES key source cannot be opened or read")           \
    X(ZET_E_ENC_KEY_SIZE, 6104, "stage encryption: the AES key source is neither 32 nor 6976 bytes")       \
    X(ZET_E_ENC_KIND, 6105, "stage encryption: a BL30/BL40 kind other than 0x30 and 0x40")                 \
    X(ZET_E_ENC_OUTPUT_CREATE, 6109, "stage encryption: the output cannot be created")                     \
    X(ZET_E_ENC_WRITE, 6107, "stage encryption: writing the encrypted file failed")                        \
    X(ZET_E_ENC_INPUT_READ, 6108, "stage encryption: the signed stage file cannot be read")                \
    X(ZET_E_ENC_NOT_SIGNED, 6110, "stage encryption: the input is not a signed stage file in the clear")    \
    X(ZET_E_ENC_UNPROVEN, 6111, "stage encryption: the encrypted file made does not decrypt to its input") \
    X(ZET_E_BOOTMK_NO_BL2, 6401, "boot package: the BL2 file is not given or does not exist")              \
    X(ZET_E_BOOTMK_KEY_MISSING, 6402, "boot package: the named key package does not exist")                \
    X(ZET_E_BOOTMK_KEY_LOAD, 6403, "boot package: the named key package does not load as an RSA key")      \
    X(ZET_E_BOOTMK_KEY_LENGTH, 6404, "boot package: the key length is not 128, 256 or 512 bytes")          \
    X(ZET_E_BOOTMK_KEY_PACKAGE, 6405, "boot package: the key is not a 6976-byte key package")              \
    X(ZET_E_BOOTMK_KEY_READ, 6406, "boot package: the AES key of the key package cannot be read")          \
    X(ZET_E_BOOTMK_OUTPUT_CREATE, 6407, "boot package: the output cannot be created")                      \
    X(ZET_E_BOOTMK_DDR_OPEN, 6408, "boot package: a DDR firmware file exists but cannot be read")          \
    X(ZET_E_BOOTMK_BL2_SHORT, 6409, "boot package: the BL2 file is shorter than 65536 bytes or unreadable") \
    X(ZET_E_BOOTMK_STAGE_OPEN, 6410, "boot package: a stage image exists but cannot be opened or read")    \
    X(ZET_E_BOOTMK_STAGE_SHORT, 6411, "boot package: a stage image is shorter than its entry data start")  \
    X(ZET_E_BOOTMK_TOO_LARGE, 6412, "boot package: the image would be 2 GiB or larger")                    \
    X(ZET_E_BOOTMK_SIGN, 6413, "boot package: the RSA signature of the header failed")                     \
    X(ZET_E_BOOTMK_AES, 6414, "boot package: encrypting the header or a DDR area failed")                  \
    X(ZET_E_BOOTMK_WRITE, 6415, "boot package: writing the image failed")                                   \
    X(ZET_E_BOOTMK_USB_READ, 6416, "boot package: the USB BL2 file cannot be read")                        \
    X(ZET_E_BOOTMK_USB_COMPRESS, 6417, "boot package: compressing the USB BL2 gave no output")             \
    X(ZET_E_BOOTMK_SOURCE_SHORT, 6422, "boot package: the source image is shorter than 81920 bytes")       \
    X(ZET_E_BOOTMK_SOURCE_DDR, 6424, "boot package: the source's DDR table lies outside the source or overlaps the header") \
    X(ZET_E_UBOOT_CREATE, 6436, "side files: a side file cannot be created")                              \
    X(ZET_E_UBOOT_WRITE, 6433, "side files: a side file cannot be written")                     \
    X(ZET_E_BOOTMK_NAMED_MISSING, 6435, "bootmk: a stage, USB BL2 or DDR firmware file that is named does not exist") \
    X(ZET_E_BOOTMK_BL2_FORM, 6437, "boot package: the BL2 file is not the signed BL2 file the mode takes")    \
    X(ZET_E_BOOTMK_BL2_TOO_LONG, 6438, "boot package: the BL2 file is longer than the 65536-byte BL2 area")    \
    X(ZET_E_BOOTMK_STAGE_RAW, 6439, "boot package: a stage file is no BL3x image (a raw binary)")             \
    X(ZET_E_BOOTMK_STAGE_MODE, 6440, "boot package: a stage image is signed where the mode takes unsigned ones, or unsigned where it takes signed ones") \
    X(ZET_E_BOOTMK_STAGE_LENGTH, 6441, "boot package: a stage image's length is not what its signature block describes") \
    X(ZET_E_BOOTMK_BL30_FORM, 6442, "boot package: the BL30 image does not wrap the co-processor image the mode takes") \
    X(ZET_E_BOOTMK_USB_TOO_LONG, 6443, "boot package: the USB BL2 file is longer than 65536 bytes")           \
    X(ZET_E_BOOTMK_UNPROVEN, 6444, "boot package: the signed image made does not pass the boot loader check") \
    X(ZET_E_BOOTMK_DDR_SHORT, 6445, "boot package: a DDR firmware file is shorter than its digest and descriptor") \
    X(ZET_E_BOOTMK_DDR_MAGIC, 6446, "boot package: a DDR firmware file's descriptor does not begin with @DFM") \
    X(ZET_E_BOOTMK_DDR_DIGEST, 6447, "boot package: a DDR firmware file's leading SHA-256 is not that of the rest") \
    X(ZET_E_BOOTMK_DDR_TOO_LARGE, 6448, "boot package: a DDR firmware file's area does not fit the 2 GiB image") \
    X(ZET_E_BOOTMK_STAGE_NESTED, 6449, "boot package: a stage image's payload is itself a signed or encrypted stage file") \
    X(ZET_E_BOOTSIG_ARGS, 6501, "bootsig/bootsig3: fewer than four arguments")                             \
    X(ZET_E_BOOTSIG_KEY_ARGS, 6502, "bootsig/bootsig3: --zetuserkey given with fewer than six arguments")  \
    X(ZET_E_BOOTSIG_FILE, 6503, "bootsig/bootsig3: --input, --zetuserkey, --userkey or --rootkeymax names no file") \
    X(ZET_E_BOOTSIG_NO_INPUT, 6504, "bootsig/bootsig3: no --input given")                                  \
    X(ZET_E_BOOTSIG_KEY_UNUSED, 6654, "bootsig/bootsig3: --userkey, --rootkeymax or --aeskey given, which the package of --zetuserkey leaves unused") \
    X(ZET_E_BOOTSIG_INPUT, 6511, "boot loader signing: the source image is not given or does not exist")  \
    X(ZET_E_BOOTSIG_SHORT_BL2, 6512, "boot loader signing: the source is shorter than 65536 bytes")        \
    X(ZET_E_BOOTSIG_SHORT_HEADER, 6513, "boot loader signing: the source is shorter than 81920 bytes")     \
    X(ZET_E_BOOTSIG_READ, 6514, "boot loader signing: the source cannot be read")                          \
    X(ZET_E_BOOTSIG_STAGE_RANGE, 6516, "boot loader signing: a stage's bytes lie beyond the source's end")  \
    X(ZET_E_BOOTSIG_STAGE_SHORT, 6517, "boot loader signing: a stage entry is no longer than what is cut off its front") \
    X(ZET_E_BOOTSIG_STAGE_TWICE, 6518, "boot loader signing: the source lists a stage twice")              \
    X(ZET_E_BOOTSIG_USB_SHORT, 6521, "boot loader signing: fewer than 128 bytes at the BL2U offset")       \
    X(ZET_E_BOOTSIG_USB_RANGE, 6522, "boot loader signing: the USB BL2's compressed block runs past the source's end") \
    X(ZET_E_BOOTSIG_USB_DECOMPRESS, 6523, "boot loader signing: the USB BL2 does not decompress to exactly its length") \
    X(ZET_E_BOOTSIG_TOO_LARGE, 6525, "boot loader signing: the source image is 2 GiB or larger")        \
    X(ZET_E_BOOTSIG_PACKAGE, 6526, "boot loader signing: the key package cannot be read or is not 6976 bytes") \
    X(ZET_E_BOOTSIG_NOT_DIGEST_ONLY, 6527, "boot loader signing: the source is signed or encrypted already, not a digest-only boot loader") \
    X(ZET_E_BOOTSIG_UNPROVEN, 6528, "boot loader signing: the signed boot loader made does not pass the boot loader check") \
    X(ZET_E_BOOTSIG_STAGE_SIGNED, 6529, "boot loader signing: a stage entry's signature block is not in the clear (signed already)") \
    X(ZET_E_BOOTSIG_STAGE_NESTED, 6530, "boot loader signing: a stage entry's payload is itself a signed or encrypted stage file") \
    X(ZET_E_BOOTSIG_BL30_FORM, 6531, "boot loader signing: the BL30 entry is no co-processor image signed in the clear") \
    X(ZET_E_BOOTSIG_DIGEST, 6600, "boot loader signing: a part of the digest-only source does not match the digest or length it carries") \
    X(ZET_E_BOOTMK_INPUT_DIGEST, 6601, "boot package: the BL2 file or a stage image does not match the digest, signature or length it carries") \
    X(ZET_E_ENC_INPUT_DIGEST, 6602, "stage encryption: the signed stage file does not match the digest, signature or length it carries")

/** The boot module's failure codes with their names and descriptions. */
ZET_ERROR_LIST(boot, ZET_BOOT_ERRORS)

/**
 * Notes a file whose size does not fit its layout: "<what>: expected [at least ]N bytes, found M".
 * Returns `code`.
 */
inline int zet_boot_fail_size(int code, const std::string& what, size_t expected, size_t found, bool at_least,
                              const std::string& path = {})
{
    // Nothing here compares the two sizes: the caller has already found the mismatch, and at_least
    // changes only the wording. With what "BL2 file", expected 65536, found 4096 and at_least
    // true, the text is "BL2 file: expected at least 65536 bytes, found 4096"; with at_least
    // false, the words "at least " drop out. The parentheses around the conditional are needed
    // because + binds tighter than ?:, so without them the condition would be the string joined so
    // far plus at_least, which does not compile. An omitted path is passed on as an empty string,
    // and the result is whatever zet_fail_what returns.
    return zet_fail_what(code,
                         what + ": expected " + (at_least ? "at least " : "") + std::to_string(expected) +
                             " bytes, found " + std::to_string(found),
                         path);
}
