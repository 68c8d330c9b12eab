// Failure codes of key records, keymax signing and key packages (range 4000-4999).
#pragma once

#include "util/error_codes.h"

// Holds the failure codes of key records, keymax files and key packages as one list, from which
// the enum below is expanded; the same list can be expanded with another X to get the
// descriptions. No comma stands between entries, so X must supply its own separator. Numbers are
// written out, so adding or removing an entry never shifts the others, and gaps such as 4010 are
// harmless. Entries are joined by backslashes: a // comment inside the list would swallow the
// entries after it. Sizes in the texts are plain literals: 416 is two matrices of 16 + 4 * 48 =
// 208 bytes, 2264 is 16 + 2248.
#define ZET_KEYMAX_ERRORS(X)                                                                             \
    X(ZET_E_KMX_NO_BUFFER, 4001, "root-key hash: no keymax given")                                       \
    X(ZET_E_KMX_MAGIC, 4002, "keymax: the matrix does not start with @KMX")                              \
    X(ZET_E_KMX_VERSION, 4003, "keymax: the matrix version is not 1")                                    \
    X(ZET_E_KMX_HEADER_SIZE, 4004, "keymax: the matrix header size is not 16")                           \
    X(ZET_E_KMX_BLOCK_SMALL, 4005, "keymax: the matrix block size is not above its header size")         \
    X(ZET_E_KMX_BLOCK_LARGE, 4006, "keymax: the matrix block size is above 16384")                       \
    X(ZET_E_KMX_RECORD_COUNT, 4007, "keymax: the matrix does not hold 4 records")                        \
    X(ZET_E_KMX_RECORD_SIZE, 4008, "keymax: the matrix records are not 48 bytes")                        \
    X(ZET_E_KMX_RECORD_TYPE, 4009, "keymax: a matrix record is not a hash-only key record")              \
    X(ZET_E_MEMBER_KMX_SIZE, 4012, "membership: the keymax file is neither 416 nor 2264 bytes")          \
    X(ZET_E_MEMBER_KEY_LOAD, 4014, "membership: the key file does not load")                             \
    X(ZET_E_MEMBER_KEY_RECORD, 4015, "membership: no key record can be built from the key file")         \
    X(ZET_E_MEMBER_NO_MATCH, 4016, "membership: the key is not one of the matrix's four keys")           \
    X(ZET_E_KEYSIG_ARGS, 4021, "keysig: fewer than eight arguments")                                     \
    X(ZET_E_KEYSIG_KEY_FILE, 4022, "keysig: a root or user key file cannot be read")                     \
    X(ZET_E_KEYSIG_NO_SKEY, 4023, "keysig: no --skey or no --output given")                              \
    X(ZET_E_KEYSIG_KEY_RECORD, 4025, "keysig: no key record can be built from a root or user key file")  \
    X(ZET_E_KEYSIG_OUTPUT, 4026, "keysig: the signed keymax cannot be written")                          \
    X(ZET_E_SIGFIX_BL2_PAYLOAD, 4034, "keymax signing: a bl2.encrypt payload above 45056 bytes")         \
    X(ZET_E_SIGFIX_KEY_LOAD, 4035, "keymax signing: the signing key cannot be read or holds no key")     \
    X(ZET_E_SIGFIX_BLOCK, 4036, "keymax signing: payload and key record do not fit the 2248-byte image") \
    X(ZET_E_SIGFIX_KEY_RECORD, 4038, "keymax signing: no key record can be built from the signing key")  \
    X(ZET_E_KEYBND_INPUT, 4041, "keybnd: --ukey or --rootkeymax is missing or cannot be read")           \
    X(ZET_E_KEYBND_UKEY_FORM, 4042, "keybnd: --ukey is not a binary key file a package can hold")        \
    X(ZET_E_KEYBND_KEYMAX_FORM, 4043, "keybnd: --rootkeymax is not a 2264-byte signed keymax")           \
    X(ZET_E_KEYBND_AES_DRAW, 4044, "keybnd: drawing the AES key failed")                                 \
    X(ZET_E_KEYBND_OPEN, 4045, "keybnd: the package cannot be written")                                  \
    X(ZET_E_KEYBND_AES_FILE, 4046, "keybnd: --aeskey cannot be read or is neither 32 nor 6976 bytes")    \
    X(ZET_E_BLOB_MISSING, 4051, "package check: no package path, or the package cannot be read")         \
    X(ZET_E_BLOB_V2, 4053, "package check: the package's keymax holds second-generation digests")

// The enum is unscoped with int beneath, so a function returning int can return a code without a
// cast. No entry has the number 0, which leaves 0 free for success and lets callers pass a failure
// up with "if (int ret = ...) return ret". The names land in the enclosing scope, so a name must
// not be used by another code enum seen by the same source.
enum zet_keymax_error : int { ZET_KEYMAX_ERRORS(ZET_ERROR_ENUM) };

/** The key record, keymax and key package failure codes with their descriptions. */
std::span<const zet_error_info> zet_keymax_error_list();
