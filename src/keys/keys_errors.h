// SPDX-License-Identifier: Apache-2.0
// Failure codes of the keys module, one list per part: the RSA and AES key files (key container,
// key-file reader, Base64, rsagen and rsacheck), keys in a token (3200-3299, 4500-4549) and keys
// behind an external signer program (4550-4599); and key records, keymax signing and key packages
// (range 4000-4499, a token key's package 4200-4299).
#pragma once

#include "util/error_codes.h"

#define ZET_KEYS_ERRORS(X)                                                                                  \
    X(ZET_E_KEY_N_WORDS, 3001, "key file: the modulus word count is negative or above 136")                 \
    X(ZET_E_KEY_D_WORDS, 3002, "key file: the private exponent word count is negative or above 136")        \
    X(ZET_E_KEY_OPEN, 3004, "key file: the file cannot be read")                                            \
    X(ZET_E_KEY_ALLOC, 3005, "key file: no memory for a number of the key")                                 \
    X(ZET_E_KEY_TEXT_SHORT, 3006, "text key file: fewer than eight lines of numbers")                       \
    X(ZET_E_KEY_TEXT_LINE, 3007, "text key file: a line of 1247 characters or more")                        \
    X(ZET_E_RSA_NO_KEY, 3011, "RSA operation: no key, input or output given")                               \
    X(ZET_E_RSA_KEY_LENGTH, 3012, "RSA operation: the key length does not match its modulus")               \
    X(ZET_E_SIGN_KEY_SHORT, 3013, "PKCS#1 signing: the key is too short for a SHA-256 DigestInfo")          \
    X(ZET_E_MONT_ARG, 3014, "Montgomery values: the modulus is missing, even or too long")                  \
    X(ZET_E_NUM_TOO_LONG, 3015, "number export: the number does not fit the space given")                   \
    X(ZET_E_RSA_PRIVATE, 3016, "RSA operation: the private-key operation failed (the key is inconsistent)") \
    X(ZET_E_RSA_PUBLIC, 3017, "RSA operation: the public-key operation failed")                             \
    X(ZET_E_RSA_INPUT, 3018, "RSA operation: the input block is not below the modulus")                     \
    X(ZET_E_RSA_UNPROVEN, 3019, "RSA operation: the private-key result does not verify with the public key") \
    X(ZET_E_VERIFY_NO_KEY, 3021, "key self-test: no key given")                                             \
    X(ZET_E_VERIFY_N_WORDS, 3022, "key self-test: the key length is not 8 bytes per modulus word")          \
    X(ZET_E_VERIFY_E_WORDS, 3023, "key self-test: the public exponent is not one word long")                \
    X(ZET_E_VERIFY_D_WORDS, 3024, "key self-test: the key length is not 8 bytes per private exponent word") \
    X(ZET_E_VERIFY_KEY_LENGTH, 3025, "key self-test: the key length does not divide the 512-byte test")     \
    X(ZET_E_VERIFY_MISMATCH, 3026, "key self-test: the public operation does not undo the private one")     \
    X(ZET_E_CHECK_NO_KEY, 3031, "key check: no key given")                                                  \
    X(ZET_E_CHECK_N_WORDS, 3032, "key check: the key length is not 8 bytes per modulus word")               \
    X(ZET_E_CHECK_E_WORDS, 3033, "key check: the public exponent is not one word long")                     \
    X(ZET_E_CHECK_D_WORDS, 3034, "key check: the key length is not 8 bytes per private exponent word")      \
    X(ZET_E_CHECK_P_WORDS, 3035, "key check: P is not half the key length")                                 \
    X(ZET_E_CHECK_Q_WORDS, 3036, "key check: Q is not half the key length")                                 \
    X(ZET_E_CHECK_DP_WORDS, 3037, "key check: DP is not half the key length")                               \
    X(ZET_E_CHECK_DQ_WORDS, 3038, "key check: DQ is not half the key length")                               \
    X(ZET_E_CHECK_QP_WORDS, 3039, "key check: QP is not half the key length")                               \
    X(ZET_E_CHECK_PUB_N_WORDS, 3040, "public key check: the key length is not 8 bytes per modulus word")    \
    X(ZET_E_CHECK_PUB_E_WORDS, 3041, "public key check: the public exponent is not one word long")          \
    X(ZET_E_CHECK_PRV_N_WORDS, 3042, "private key check: the key length is not 8 bytes per modulus word")   \
    X(ZET_E_CHECK_PRV_D_WORDS, 3043, "private key check: the private exponent has the wrong word count")    \
    X(ZET_E_CHECK_MODE, 3044, "key check: the mode is not 0, 1 or 2")                                       \
    X(ZET_E_BASE64_LENGTH, 3051, "Base64: the text length is not a multiple of 4")                          \
    X(ZET_E_BASE64_CHAR, 3052, "Base64: a character outside the alphabet, or padding before the end")       \
    X(ZET_E_PEM_NO_BLOCK, 3061, "PEM key: no BEGIN line of an RSA PRIVATE KEY or AES KEY block")            \
    X(ZET_E_PEM_TOO_LONG, 3062, "PEM key: the RSA text is longer than 16 KiB")                              \
    X(ZET_E_PEM_INTEGER, 3064, "PEM key: an INTEGER header is not one of the fixed forms")                  \
    X(ZET_E_PEM_TRUNCATED, 3065, "PEM key: an INTEGER runs past the end of the decoded key")                \
    X(ZET_E_PEM_OPEN, 3066, "PEM key: the file cannot be read")                                             \
    X(ZET_E_RSACHECK_NO_KEY, 3071, "rsacheck: neither --rsakey nor --pemkey given")                         \
    X(ZET_E_RSAGEN_KEYLEN, 3101, "rsagen: the key length is not 1024, 2048 or 4096")                        \
    X(ZET_E_RSAGEN_EXP, 3102, "rsagen: the exponent is not 3, 0x10001 or 0x1374B")                          \
    X(ZET_E_RSAGEN_SAME_NAME, 3104, "rsagen: two of the files to write have the same name")                 \
    X(ZET_E_RSAGEN_AES_DRAW, 3106, "rsagen: drawing the AES key failed")                                    \
    X(ZET_E_RSAGEN_WIDTH, 3109, "rsagen: a number has a width the PEM key form does not allow")             \
    X(ZET_E_RSAGEN_SLOT, 3110, "rsagen: a generated number does not fit its 544-byte slot")                 \
    X(ZET_E_RSAGEN_WRITE_ALL, 3111, "rsagen: the all-numbers key file cannot be written")                   \
    X(ZET_E_RSAGEN_WRITE_PUB, 3112, "rsagen: the public-key file cannot be written")                        \
    X(ZET_E_RSAGEN_WRITE_PRV, 3113, "rsagen: the private-key file cannot be written")                       \
    X(ZET_E_RSAGEN_WRITE_TXT, 3114, "rsagen: the text key file cannot be written")                          \
    X(ZET_E_RSAGEN_WRITE_AES, 3115, "rsagen: the AES key file cannot be written")                           \
    X(ZET_E_RSAGEN_WRITE_PEM, 3116, "rsagen: the PEM file cannot be written")                               \
    X(ZET_E_RSAGEN_EXISTS, 3117, "rsagen: a file to write exists already (a key is never overwritten)")     \
    X(ZET_E_RSAGEN_SEED, 3118, "rsagen: seeding the random generator failed")                               \
    X(ZET_E_RSAGEN_GENERATE, 3119, "rsagen: generating the key pair failed")                               \
    X(ZET_E_KEY_NOT_PRIVATE, 3141, "key file: its private numbers do not match its public key")            \
    X(ZET_E_P11_URI, 3201, "token key: the pkcs11: URI does not parse")                                     \
    X(ZET_E_P11_MODULE, 3202, "token key: the PKCS#11 module cannot be loaded or initialised")              \
    X(ZET_E_P11_NO_TOKEN, 3203, "token key: no token matches the URI")                                      \
    X(ZET_E_P11_TOKENS, 3204, "token key: more than one token matches the URI")                             \
    X(ZET_E_P11_SESSION, 3205, "token key: no session with the token can be opened")                        \
    X(ZET_E_P11_NO_PIN, 3206, "token key: the token needs a PIN and none is given")                         \
    X(ZET_E_P11_PIN_FILE, 3207, "token key: the PIN file of pin-source cannot be read")                     \
    X(ZET_E_P11_PIN, 3208, "token key: the token refuses the PIN")                                          \
    X(ZET_E_P11_PIN_LOCKED, 3209, "token key: the token's PIN is locked")                                   \
    X(ZET_E_P11_NO_OBJECT, 3210, "token key: no RSA private key object matches the URI")                    \
    X(ZET_E_P11_OBJECTS, 3211, "token key: more than one private key object matches the URI")               \
    X(ZET_E_P11_PUBLIC, 3212, "token key: the key's modulus and public exponent cannot be read")            \
    X(ZET_E_P11_KEY_LENGTH, 3213, "token key: the key is not an RSA-1024, -2048 or -4096 key")              \
    X(ZET_E_P11_MECHANISM, 3214, "token key: the token does not offer the raw RSA operation CKM_RSA_X_509") \
    X(ZET_E_P11_OPERATION, 3215, "token key: the token refused a signature or raw RSA operation")           \
    X(ZET_E_P11_REMOVED, 3216, "token key: the token was removed or stopped answering during the run")      \
    X(ZET_E_P11_EXISTS, 3217, "rsagen --token: an object with the label exists in the token already")       \
    X(ZET_E_P11_GENERATE, 3218, "rsagen --token: the token failed to generate the key pair")                \
    X(ZET_E_P11_NO_LABEL, 3219, "rsagen --token: the URI names no object label for the new key")            \
    X(ZET_E_P11_TOKEN_OPTIONS, 3220, "rsagen --token: an option that writes a private key file is given")   \
    X(ZET_E_P11_PIN_TERMINAL, 3221, "token key: the PIN cannot be asked for at the terminal")               \
    X(ZET_E_P11_PIN_NOT_TYPED, 3222, "token key: no PIN was typed at the prompt")                           \
    X(ZET_E_P11_PIN_TOO_LONG, 3223, "token key: the PIN typed at the prompt is too long")                   \
    X(ZET_E_P11_TOKEN_FULL, 4500, "token key: the token or its module is out of memory or sessions")        \
    X(ZET_E_P11_LOGIN, 4501, "token key: logging in to the token failed for a reason other than the PIN")    \
    X(ZET_E_P11_TIMEOUT, 4502, "token key: the token did not answer within the time allowed")              \
    X(ZET_E_P11_TIMEOUT_SETTING, 4503, "token key: ZET_PKCS11_TIMEOUT is not a whole number of seconds")     \
    X(ZET_E_P11_RAW_NEEDED, 4510, "token key: the command seals with the raw RSA operation, which the token does not offer") \
    X(ZET_E_P11_NO_RSA_MECHANISM, 4511, "token key: the token offers neither CKM_RSA_PKCS nor CKM_RSA_X_509") \
    X(ZET_E_SIGNER_PROGRAM, 4550, "external signer: ZET_SIGNER is not an absolute path")                    \
    X(ZET_E_SIGNER_TIMEOUT_SETTING, 4551, "external signer: ZET_SIGNER_TIMEOUT is not a whole number of seconds") \
    X(ZET_E_SIGNER_START, 4552, "external signer: the program cannot be started")                          \
    X(ZET_E_SIGNER_EXIT, 4553, "external signer: the program exited with a failure status or was killed")   \
    X(ZET_E_SIGNER_TIMEOUT, 4554, "external signer: the program did not answer within the time allowed")    \
    X(ZET_E_SIGNER_SHORT, 4555, "external signer: the program printed fewer bytes than the answer needs")   \
    X(ZET_E_SIGNER_LONG, 4556, "external signer: the program printed more bytes than the answer holds")     \
    X(ZET_E_SIGNER_WRONG, 4557, "external signer: the program's result does not verify with the public key") \
    X(ZET_E_SIGNER_CAPABILITIES, 4558, "external signer: its capabilities line is malformed or lacks sign") \
    X(ZET_E_SIGNER_NO_RAW, 4559, "external signer: the command needs the raw RSA operation, which it lacks") \
    X(ZET_E_SIGNER_PIPE, 4560, "external signer: the pipes to the program or waiting for it failed")

/** The key-file module's failure codes with their names and descriptions. */
ZET_ERROR_LIST(keys, ZET_KEYS_ERRORS)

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
    X(ZET_E_KEYSIG_UNPROVEN, 4027, "keysig: the signed keymax made does not pass the whole keymax check") \
    X(ZET_E_KEYMAX_SIGN_BL2_PAYLOAD, 4034, "keymax signing: a bl2.encrypt payload above 45056 bytes")    \
    X(ZET_E_KEYMAX_SIGN_KEY_LOAD, 4035, "keymax signing: the signing key cannot be read or holds no key") \
    X(ZET_E_KEYMAX_SIGN_BLOCK, 4036, "keymax signing: payload and key record do not fit the 2248-byte image") \
    X(ZET_E_KEYMAX_SIGN_KEY_RECORD, 4038, "keymax signing: no key record can be built from the signing key") \
    X(ZET_E_KEYBND_INPUT, 4041, "keybnd: --ukey or --rootkeymax is missing or cannot be read")           \
    X(ZET_E_KEYBND_UKEY_FORM, 4042, "keybnd: --ukey is not a binary key file a package can hold")        \
    X(ZET_E_KEYBND_KEYMAX_FORM, 4043, "keybnd: --rootkeymax is not a 2264-byte signed keymax")           \
    X(ZET_E_KEYBND_AES_DRAW, 4044, "keybnd: drawing the AES key failed")                                 \
    X(ZET_E_KEYBND_OPEN, 4045, "keybnd: the package cannot be written")                                  \
    X(ZET_E_KEYBND_AES_FILE, 4046, "keybnd: --aeskey cannot be read or is neither 32 nor 6976 bytes")    \
    X(ZET_E_KEYBND_UNPROVEN, 4047, "keybnd: the package made does not pass the whole package check")     \
    X(ZET_E_PACKAGE_CHECK_MISSING, 4051, "package check: no package path, or the package cannot be read") \
    X(ZET_E_PACKAGE_CHECK_SECOND_GEN, 4053, "package check: the package's keymax holds second-generation digests") \
    X(ZET_E_KMX_FILE_SIZE, 4081, "signed keymax: the file is not 2264 bytes")                               \
    X(ZET_E_KMX_IMAGE_HEADER, 4082, "signed keymax: the signed image header is malformed or mis-sized")    \
    X(ZET_E_KMX_SIGNATURE, 4083, "signed keymax: the signature does not verify under the key it carries")  \
    X(ZET_E_KMX_NOT_ROOT_KEY, 4084, "signed keymax: the signing key is not listed in its root matrix")     \
    X(ZET_E_KMX_KEY_INDEX, 4085, "signed keymax: the signing key is not the root key its header names")    \
    X(ZET_E_KMX_USER_NOT_LISTED, 4086, "key package: the keymax does not list the user key")                 \
    X(ZET_E_P11_PACKAGE_KEY, 4201, "key package: the token's key is not the package's user key")           \
    X(ZET_E_P11_PACKAGE_URI, 4202, "keybnd: the token URI does not fit the key part's information block")  \
    X(ZET_E_P11_KEY_AES, 4203, "bl3sig: a token key has no AES key; it comes from a key package")         \
    X(ZET_E_P11_PACKAGE_OUTPUT, 4204, "keybnd: a package of a token key is named by --output only")        \
    X(ZET_E_P11_PACKAGE_MODULE, 4205, "key package: the token URI it holds names a module-path")         \
    X(ZET_E_RSAGEN_TAKEN, 4350, "rsagen: a file of the key set was made by another while the key was made") \
    X(ZET_E_STD_KEY_DECODE, 4401, "standard key file: libcrypto cannot decode the PEM, PKCS#8 or DER key")   \
    X(ZET_E_STD_KEY_NOT_RSA, 4402, "standard key file: the key is not an RSA key")                           \
    X(ZET_E_STD_KEY_LENGTH, 4403, "standard key file: the modulus is not 1024, 2048 or 4096 bits")           \
    X(ZET_E_STD_KEY_EXPONENT, 4404, "standard key file: the public exponent is not odd, from 3 to 2^31-1")  \
    X(ZET_E_STD_KEY_NUMBERS, 4405, "standard key file: a private key lacks a CRT number or one is too long") \
    X(ZET_E_STD_KEY_NO_PASSPHRASE, 4406, "standard key file: the key is encrypted and no passphrase is given") \
    X(ZET_E_STD_KEY_PASSPHRASE_FILE, 4407, "standard key file: the passphrase file cannot be read")         \
    X(ZET_E_STD_KEY_PASSPHRASE, 4408, "standard key file: the passphrase does not decrypt the key")          \
    X(ZET_E_STD_KEY_TERMINAL, 4409, "standard key file: the passphrase cannot be read at the terminal") \
    X(ZET_E_KEYREQ_OPTIONS, 4450, "keysig: options of the two offline steps are mixed, or one a step needs is missing") \
    X(ZET_E_KEYREQ_WRITE, 4451, "keysig: the signing request cannot be written")                      \
    X(ZET_E_KEYREQ_READ, 4452, "keysig: the signing request cannot be read")                          \
    X(ZET_E_KEYREQ_FORM, 4453, "keymax request: a line is malformed, unknown, repeated or missing")   \
    X(ZET_E_KEYREQ_GENERATION, 4454, "keymax request: it was made by the other command word")         \
    X(ZET_E_KEYREQ_DIGEST, 4455, "keymax request: its digest is not that of the keymax it holds")     \
    X(ZET_E_KEYREQ_KEY, 4456, "keymax request: its key lines are not the signing key the keymax holds") \
    X(ZET_E_KEYREQ_SIG_READ, 4457, "keysig: the --signature file cannot be read")                      \
    X(ZET_E_KEYREQ_SIG_LENGTH, 4458, "keysig: the signature is not as long as the signing key")        \
    X(ZET_E_KEYREQ_SIG_VERIFY, 4459, "keysig: the signature does not verify with the request's key over its digest")

/** The key record, keymax and key package failure codes with their descriptions. */
ZET_ERROR_LIST(keymax, ZET_KEYMAX_ERRORS)
