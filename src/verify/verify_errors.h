// SPDX-License-Identifier: Apache-2.0
// Failure codes of signature verification (range 8000-8999).
#pragma once

#include "util/error_codes.h"

// Holds one X(name, number, text) row per failure, so a code's name, value and message stay
// together when ZET_ERROR_LIST receives the list below. Callers in this module test `if (int ret =
// ...) return ret`, so a number must never be 0, and two rows sharing one would make their
// failures indistinguishable. Rows are grouped by check, not sorted: 8137 stands between 8120 and
// 8121, and 8179 and 8180 follow 8199, so search the whole list before taking a number. Every row
// but the last ends in a backslash; a // comment inside would swallow all rows after it, because
// lines are joined before comments are removed.
#define ZET_VERIFY_ERRORS(X)                                                                                              \
    X(ZET_E_VERIFY_ARG, 8001, "RSA verifier: no key, buffer or workspace")                                                \
    X(ZET_E_VERIFY_KEY_WORDS, 8002, "RSA verifier: the key's word count is 0 or above 128")                               \
    X(ZET_E_VERIFY_KEY_EXPONENT, 8003, "RSA verifier: the key's public exponent is not positive")                         \
    X(ZET_E_VERIFY_KEY_MODULUS, 8004, "RSA verifier: the key's modulus is zero")                                          \
    X(ZET_E_SIGCHK_EFUSE, 8101, "sigchk: the eFuse pattern (--efuse) is missing or cannot be read")                       \
    X(ZET_E_SIGCHK_UBOOT, 8102, "sigchk: the boot loader (--uboot) is missing")                                           \
    X(ZET_E_SIGCHK_PATTERN, 8103, "sigchk: the eFuse pattern does not decrypt to 512 bytes")                              \
    X(ZET_E_SIGCHK_UBOOT_SHORT, 8104, "sigchk: the boot loader is shorter than its 65536-byte BL2 area")                  \
    X(ZET_E_SIGCHK_UBOOT_LARGE, 8105, "sigchk: the boot loader is larger than 2 GiB + 64 KiB")                                     \
    X(ZET_E_SIGCHK_UBOOT_READ, 8106, "sigchk: the boot loader cannot be read or held in memory")                          \
    X(ZET_E_SIGCHK_BL2_AES, 8107, "sigchk: decrypting the BL2 area failed")                                               \
    X(ZET_E_SIGCHK_ROOT_HASH, 8108, "sigchk: the BL2 keymax's root-key hash is not the pattern's")                        \
    X(ZET_E_SIGCHK_BL2_UNSIGNED, 8109, "sigchk: no listed user key signed BL2 (a digest-only image)")                     \
    X(ZET_E_SIGCHK_BL2_KEY, 8110, "sigchk: the BL2 key data at 2928 is not the key that signed BL2")                      \
    X(ZET_E_SIGCHK_ENTRY_FAILED, 8112, "sigchk: at least one present entry failed its check")                             \
    X(ZET_E_SIGCHK_STATE, 8113, "sigchk: an object check ran before the steps it depends on passed")                      \
    X(ZET_E_SIGCHK_NESTED_STAGE, 8114, "sigchk: BL2's payload is itself a signed or encrypted stage file (signed twice)")  \
    X(ZET_E_SIGCHK_SIZE, 8115, "sigchk: the file is not as long as its header and tables describe")                      \
    X(ZET_E_SIGCHK_DDR_TABLE, 8116, "sigchk: the DDR table lists more entries than the header holds")                     \
    X(ZET_E_UPGCHK_KEY, 8117, "upgrade signature: the key is not RSA-1024, -2048 or -4096, or does not open the block")  \
    X(ZET_E_UPGCHK_CONTENT, 8118, "upgrade signature: the digest it binds is not that of the bytes before it")           \
    X(ZET_E_UPGCHK_ROOT_HASH, 8119, "upgrade signature: the root-key hash it binds is not the keymax's")                 \
    X(ZET_E_UPGCHK_AES, 8120, "upgrade signature: the AES key it binds is not the package's")                          \
    X(ZET_E_UPGCHK_FILL, 8137, "upgrade signature: the opened block is not zero where it must be")                        \
    X(ZET_E_CHAIN_SHORT, 8121, "chain check: the signed image header runs past the data")                                 \
    X(ZET_E_CHAIN_MAGIC, 8122, "chain check: the image does not start with @ZET")                                         \
    X(ZET_E_CHAIN_FIXED10, 8123, "chain check: header byte 10 is not 1")                                                  \
    X(ZET_E_CHAIN_FIXED11, 8124, "chain check: header byte 11 is not 1")                                                  \
    X(ZET_E_CHAIN_HEADER_LENGTH, 8125, "chain check: the header length is not 64")                                        \
    X(ZET_E_CHAIN_SIG_OFFSET, 8126, "chain check: the signature offset is not 64")                                        \
    X(ZET_E_CHAIN_SIG_TYPE, 8127, "chain check: the signature type is above 3")                                           \
    X(ZET_E_CHAIN_SIG_SLOT, 8128, "chain check: the signature slot is not 128, 256 or 512 bytes")                         \
    X(ZET_E_CHAIN_RANGE, 8129, "chain check: the second digest range runs past the data")                                 \
    X(ZET_E_CHAIN_DIGEST, 8130, "chain check: the digest of a digest-only image differs")                                 \
    X(ZET_E_CHAIN_KEY_RANGE, 8131, "chain check: the key record or key data runs past the data")                          \
    X(ZET_E_CHAIN_SIGNATURE, 8132, "chain check: the RSA signature does not verify")                                      \
    X(ZET_E_CHAIN_KEY_NOT_LISTED, 8133, "chain check: the signing key is not in the given keymax")                        \
    X(ZET_E_CHAIN_KEYMAX_RANGE, 8134, "chain check: the keymax pair runs past the data")                                  \
    X(ZET_E_CHAIN_ROOT_MATRIX, 8135, "chain check: the root matrix header is malformed")                                  \
    X(ZET_E_CHAIN_NOT_ROOT_KEY, 8136, "chain check: the keymax is not signed by a listed root key")                       \
    X(ZET_E_ART_UNKNOWN, 8181, "artefact check: the file has none of the layouts the signing commands write")              \
    X(ZET_E_ART_SHORT, 8182, "artefact check: the file is shorter than its layout")                                        \
    X(ZET_E_ART_SIZE, 8183, "artefact check: the file is not as long as its headers describe")                             \
    X(ZET_E_ART_NEEDS_AES, 8184, "artefact check: the part is encrypted; give the key package (--zetuserkey) with its AES key") \
    X(ZET_E_ART_NEEDS_PACKAGE, 8185, "artefact check: this kind is checked with a key package's user key (--zetuserkey)")  \
    X(ZET_E_ART_DECRYPT, 8186, "artefact check: the file does not decrypt to a signed stage file with the AES key")        \
    X(ZET_E_ART_ROOT_HASH, 8187, "artefact check: the file's keymax has another root-key hash than the given keymax")       \
    X(ZET_E_ART_UNSIGNED, 8188, "artefact check: the image is digest-only or carries no key, so nothing signed it")        \
    X(ZET_E_ART_KEY_PLACE, 8189, "artefact check: the key data at 2928 is not the key that signed the image")              \
    X(ZET_E_ART_NOT_PACKAGE_KEY, 8190, "artefact check: the image is signed by another key than the package's user key")  \
    X(ZET_E_ART_KEY_NOT_LISTED, 8191, "artefact check: the key record's key is not in the keymax's user matrix")           \
    X(ZET_E_ART_NESTED, 8192, "artefact check: the payload is itself a signed or encrypted stage file (signed twice)")     \
    X(ZET_E_ART_KEY_DIGEST, 8193, "artefact check: the key digest is not that of the package's user key")                 \
    X(ZET_E_ART_PAGE_SIGNATURE, 8194, "artefact check: the kernel image's header page signature does not verify")          \
    X(ZET_E_ART_PIECE_RANGE, 8195, "artefact check: a kernel image piece overlaps another or lies outside the file")       \
    X(ZET_E_ART_PACKAGE, 8198, "sigchk: the key package (--zetuserkey) is not 6976 bytes or holds no usable key")          \
    X(ZET_E_ART_KEYMAX_FILE, 8199, "sigchk: the keymax (--rootkeymax) cannot be read")                                     \
    X(ZET_E_ART_NO_KEYS, 8179, "sigchk: --input needs --zetuserkey or --rootkeymax to check against")                     \
    X(ZET_E_ART_INPUT, 8180, "sigchk: the artefact (--input) cannot be read")                                              \
    X(ZET_E_SECOND_GEN_INDEX, 8141, "second-generation check: the entry index is not -1 to 9")                            \
    X(ZET_E_SECOND_GEN_NO_KEY, 8142, "second-generation check: no key block carries the entry's key digest")              \
    X(ZET_E_SECOND_GEN_KEY_SIZE, 8143, "second-generation check: the key is not RSA-1024, -2048 or -4096")                \
    X(ZET_E_SECOND_GEN_SHORT, 8144, "second-generation check: the object is shorter than its control block")              \
    X(ZET_E_SECOND_GEN_PLAIN, 8145, "second-generation check: the control block was never sealed")                        \
    X(ZET_E_SECOND_GEN_UNSEAL, 8146, "second-generation check: the public-key operation failed")                          \
    X(ZET_E_SECOND_GEN_PAYLOAD_RANGE, 8147, "second-generation check: the moved first sector lies past the object")       \
    X(ZET_E_SECOND_GEN_DIGEST_RANGE, 8148, "second-generation check: the digest length runs past the object")             \
    X(ZET_E_SECOND_GEN_DIGEST, 8149, "second-generation check: the payload digest differs")                               \
    X(ZET_E_SECOND_GEN_AES_RANGE, 8150, "second-generation check: the encrypted length runs past the object or splits a block") \
    X(ZET_E_SECOND_GEN_AES, 8151, "second-generation check: decrypting the FIP area failed")                              \
    X(ZET_E_SECOND_GEN_TABLE, 8152, "second-generation check: the FIP area's payload is too short for its tables")        \
    X(ZET_E_SECOND_GEN_NESTED, 8153, "second-generation check: the entry payload is itself a signed or encrypted stage file") \
    X(ZET_E_THIRD_GEN_INDEX, 8161, "third-generation check: the entry index is not -1 to 3")                              \
    X(ZET_E_THIRD_GEN_SHORT, 8162, "third-generation check: the object is shorter than its signed layout")                \
    X(ZET_E_THIRD_GEN_ALIGN, 8163, "third-generation check: the object is not whole AES blocks")                          \
    X(ZET_E_THIRD_GEN_AES, 8164, "third-generation check: decrypting the object failed")                                  \
    X(ZET_E_THIRD_GEN_SIGNATURE, 8165, "third-generation check: the RSA signature does not verify")                       \
    X(ZET_E_THIRD_GEN_PAYLOAD_RANGE, 8166, "third-generation check: the payload length runs past the object")             \
    X(ZET_E_THIRD_GEN_DIGEST, 8167, "third-generation check: the payload digest differs")                                 \
    X(ZET_E_THIRD_GEN_BL30_ROOT_HASH, 8168, "third-generation check: BL30's keymax root-key hash is not the pattern's")   \
    X(ZET_E_THIRD_GEN_BL30_UNSIGNED, 8169, "third-generation check: no listed user key signed BL30 (digest-only image)")   \
    X(ZET_E_THIRD_GEN_NESTED, 8170, "third-generation check: the stage payload is itself a signed or encrypted stage file") \
    X(ZET_E_SIGCHK_DDR_RANGE, 8200, "boot loader check: a DDR area its table lists lies outside the file")                \
    X(ZET_E_SIGCHK_DDR_DIGEST, 8201, "boot loader check: a DDR area's SHA-256, in the clear or decrypted, is not the one its table entry records") \
    X(ZET_E_THIRD_GEN_BL30_PADDING, 8202, "boot loader check: the BL30 entry holds bytes behind its co-processor image that are not zero padding") \
    X(ZET_E_THIRD_GEN_ENTRY_LENGTH, 8203, "third-generation check: the entry is not exactly its signature block and the payload length it records") \
    X(ZET_E_SECOND_GEN_DIGEST_SHORT, 8204, "second-generation check: the digest covers another length than the payload the control block records") \
    X(ZET_E_SECOND_GEN_ENTRY_LENGTH, 8205, "second-generation check: the entry is not exactly its control block and the payload it records") \
    X(ZET_E_DIGEST_HEADER, 8206, "digest-only check: the package header's SHA-256 at 16352 is not that of its bytes 16 to 16351") \
    X(ZET_E_DIGEST_BLOCK, 8207, "digest-only check: the BL3x signature block's SHA-256 at 624 is not that of its bytes 16 to 623") \
    X(ZET_E_DIGEST_PAYLOAD, 8208, "digest-only check: the BL3x payload's SHA-256 is not the one its signature block records") \
    X(ZET_E_DIGEST_LENGTH, 8209, "digest-only check: the BL3x stage is not exactly its signature block and the payload length it records") \
    X(ZET_E_DIGEST_ENTRY_RANGE, 8210, "digest-only check: a stage entry lies outside the file")                          \
    X(ZET_E_DIGEST_USB_RANGE, 8211, "digest-only check: the USB BL2 its BL2U record points at runs past the end of the file") \
    X(ZET_E_DIGEST_BL3X_HDR, 8290, "digest-only check: the BL3X header block is not the one its copy of the image header gives (its load information)")

/** The verification module's failure codes with their names and descriptions. */
ZET_ERROR_LIST(verify, ZET_VERIFY_ERRORS)
