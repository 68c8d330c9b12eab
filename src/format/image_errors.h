// SPDX-License-Identifier: Apache-2.0
// Failure codes of the BL3x containers: control block, sealing, BL3x encryption and decryption, the
// LZ4 step and both signed image generations (7001-7399); the upgrade signature, binary and kernel
// image signing (7400-7599, 7750-7799); the proofs of what the streaming commands wrote (7600-7649).
#pragma once

#include "util/error_codes.h"

// Pairs the BL3x, image-signing and output-proof failures with a fixed number and a description,
// one X(symbol, number, text) row each, for ZET_ERROR_LIST to expand under the group name "image".
// The numbers are written out rather than counted, so rows can be inserted or moved without
// renumbering others; they are not sorted, and some rows such as 7700, 7800, 7840 and 7900 lie
// outside the ranges named above. The list is a single macro: each row but the last ends in a
// backslash, and a // comment between rows would swallow what follows it.
#define ZET_IMAGE_ERRORS(X)                                                                                   \
    X(ZET_E_CTRL_NULL, 7001, "control block check: no block given")                                           \
    X(ZET_E_CTRL_MAGIC, 7002, "control block check: a magic is not ZETC, or the second flag is above 1")      \
    X(ZET_E_CTRL_BLOCK_SIZE, 7003, "control block check: the block size or its copy is not 512")              \
    X(ZET_E_CTRL_SIZE_WORD, 7004, "control block check: the block size word is not 512")                      \
    X(ZET_E_SEAL_ARG, 7011, "sealing: no block or no key given")                                              \
    X(ZET_E_SEAL_KEY_LENGTH, 7012, "sealing: the key length is not 128, 256 or 512 bytes")                    \
    X(ZET_E_SEAL_PRIVATE, 7013, "sealing: the RSA private-key operation failed")                              \
    X(ZET_E_UNSEAL_PUBLIC, 7014, "unsealing: the RSA public-key operation failed")                            \
    X(ZET_E_SEAL_SHORT, 7800, "sealing: the data is shorter than the 512-byte control block it starts with")  \
    X(ZET_E_BL3_RECORD_SOURCE, 7021, "key record: the key file is not one a key record can be built from")    \
    X(ZET_E_BL3_RECORD_FIT, 7022, "key record: the key data does not fit the 1168-byte record")              \
    X(ZET_E_BL3_KEY_LENGTH, 7023, "BL3x signing: the key length is not 128, 256 or 512 bytes")               \
    X(ZET_E_BL3_KEY_MISSING, 7024, "BL3x signing: a key file named for signing does not exist")             \
    X(ZET_E_BL3ENC_INPUT, 7101, "BL3x encryption: no input given, or the input does not exist")              \
    X(ZET_E_BL3ENC_INPUT_OPEN, 7102, "BL3x encryption: the input cannot be opened or read")                   \
    X(ZET_E_BL3ENC_AESKEY_OPEN, 7103, "BL3x encryption: the AES key file cannot be opened or read")           \
    X(ZET_E_BL3ENC_AESKEY_SIZE, 7104, "BL3x encryption: the AES key file is neither 32 nor 6976 bytes")       \
    X(ZET_E_BL3ENC_RANDOM, 7105, "BL3x encryption: drawing the AES key and IV failed")                        \
    X(ZET_E_BL3ENC_OUTPUT_CREATE, 7106, "BL3x encryption: the output cannot be written")                      \
    X(ZET_E_BL3ENC_EMPTY, 7107, "BL3x encryption: no payload bytes are left after the leading sector")        \
    X(ZET_E_BL3ENC_TOO_LARGE, 7108, "BL3x encryption: the payload is 2 GiB or larger")                        \
    X(ZET_E_BL3ENC_ENCRYPTED, 7109, "BL3x encryption: the input is an encrypted BL3x file already")            \
    X(ZET_E_BL3ENC_BL3_IMAGE, 7110, "BL3x encryption: the input is a BL3x image (an output of --bl3sig)")       \
    X(ZET_E_BL3ENC_STAGE_FILE, 7111, "BL3x encryption: the input is a signed or encrypted stage file")          \
    X(ZET_E_BL3ENC_AES, 7112, "BL3x encryption: encrypting the payload failed")                               \
    X(ZET_E_BL3ENC_STAMP, 7113, "BL3x encryption: the encryption stamp could not be written")                 \
    X(ZET_E_BL3DEC_SIZE, 7142, "BL3x decryption: the input is not whole sectors")                    \
    X(ZET_E_BL3DEC_AES, 7147, "BL3x decryption: decrypting the payload failed")                               \
    X(ZET_E_BL3SIG2_NO_KEY, 7163, "BL3x sealing: neither a key-record key nor a sealing key given")           \
    X(ZET_E_LZ4_TOO_LARGE, 7202, "LZ4 step: the file is larger than LZ4 can compress")                        \
    X(ZET_E_LZ4_COMPRESS, 7203, "LZ4 step: the compressor produced no output")                                \
    X(ZET_E_LZ4C_SHORT, 7211, "LZ4C reader: fewer than 128 header bytes")                                     \
    X(ZET_E_LZ4C_MAGIC, 7212, "LZ4C reader: the magics are not LZ4C, or the header size is not 128")          \
    X(ZET_E_LZ4C_LENGTH, 7213, "LZ4C reader: the compressed length runs past the data given")                 \
    X(ZET_E_LZ4C_DECOMPRESS, 7214, "LZ4C reader: the block does not decompress to exactly its length")        \
    X(ZET_E_LZ4C_HEADER_DIGEST, 7700, "LZ4C check: the header's SHA-256 at 96 is not that of its bytes 0 to 95") \
    X(ZET_E_LZ4C_DATA_DIGEST, 7701, "LZ4C check: the SHA-256 at 16 is not that of the uncompressed data (or not zero where the length leaves it out)") \
    X(ZET_E_LZ4C_PADDING, 7702, "LZ4C check: bytes behind the compressed block are not zero padding") \
    X(ZET_E_BL3ENC_LZ4C, 7703, "BL3x encryption: the input is an LZ4C form whose digests or lengths do not hold") \
    X(ZET_E_BL3SIG3_INPUT, 7231, "BL3x image: no input given, or the input does not exist")                  \
    X(ZET_E_BL3SIG3_OUTPUT, 7232, "BL3x image: no output path given")                                         \
    X(ZET_E_BL3SIG3_INPUT_OPEN, 7233, "BL3x image: the input cannot be opened or read")                       \
    X(ZET_E_BL3SIG3_EMPTY, 7234, "BL3x image: no payload bytes are left after the leading sector")            \
    X(ZET_E_BL3SIG3_TOO_LARGE, 7235, "BL3x image: the payload is 2 GiB or larger")                            \
    X(ZET_E_BL3SIG3_KEY_READ, 7246, "BL3x image: the signing key file cannot be read")                        \
    X(ZET_E_BL3SIG3_RECORD_READ, 7247, "BL3x image: the key-record key file cannot be read")                  \
    X(ZET_E_BL3SIG3_KEY_AES, 7238, "BL3x image: the last 32 bytes of the signing key file cannot be read")    \
    X(ZET_E_BL3SIG3_NO_TYPE, 7239, "BL3x image: signed mode without --type")                                  \
    X(ZET_E_BL3SIG3_BAD_TYPE, 7240, "BL3x image: --type is not bl30, bl301, bl31, bl32 or bl33")              \
    X(ZET_E_BL3SIG3_SIGN, 7242, "BL3x image: the RSA signature failed")                                       \
    X(ZET_E_BL3SIG3_WRITE, 7244, "BL3x image: writing the output failed")                                     \
    X(ZET_E_BL3SIG3_AES, 7245, "BL3x image: encrypting the image failed")                                     \
    X(ZET_E_BL3SIG3_NESTED, 7248, "BL3x image: the input is a BL3x image already")                            \
    X(ZET_E_BL3SIG3_NO_PACKAGE, 7720, "BL3x image: signed with no key package, which gives the AES key and keymax the chain checks it with") \
    X(ZET_E_BL3SIG3_KEY_MISMATCH, 7721, "BL3x image: --userkey is not the key of --zetuserkey, whose record the image carries") \
    X(ZET_E_BL3SIG3_AES_MISMATCH, 7722, "BL3x image: --zetuserkey and --userkey are key packages with different AES keys") \
    X(ZET_E_BL3SIG_ARGS, 7301, "bl3sig: fewer than four arguments")                                           \
    X(ZET_E_BL3SIG_INPUT, 7302, "bl3sig: no --input given, or it does not exist")                             \
    X(ZET_E_UPG_FILE, 7401, "upgrade signature: no file given, or it does not exist")                         \
    X(ZET_E_UPG_PACKAGE, 7402, "upgrade signature: no key package given, or it does not exist")               \
    X(ZET_E_UPG_PACKAGE_SIZE, 7403, "upgrade signature: the key package is not 6976 bytes")                   \
    X(ZET_E_UPG_PACKAGE_READ, 7404, "upgrade signature: the key package cannot be read")                      \
    X(ZET_E_UPG_KEY_LENGTH, 7405, "upgrade signature: the key is not of 1024, 2048 or 4096 bits")             \
    X(ZET_E_UPG_OPEN, 7406, "upgrade signature: the file cannot be opened for update")                        \
    X(ZET_E_UPG_SHORT, 7407, "upgrade signature: verify mode on a file shorter than one block")               \
    X(ZET_E_UPG_READ, 7408, "upgrade signature: the stored block cannot be read")                             \
    X(ZET_E_UPG_DIGEST, 7409, "upgrade signature: content not a multiple of 16 bytes, or 2 GiB or more")      \
    X(ZET_E_UPG_SEAL, 7410, "upgrade signature: the RSA private-key operation failed")                        \
    X(ZET_E_UPG_WRITE, 7411, "upgrade signature: appending the block failed (the file is cut back)")          \
    X(ZET_E_UPG_RSA_CORRUPT, 7412, "upgrade signature: the public-key operation failed on the block")         \
    X(ZET_E_UPG_CTRL_CORRUPT, 7413, "upgrade signature: the block's first 16 bytes differ")                   \
    X(ZET_E_UPG_IMG_CORRUPT, 7414, "upgrade signature: the content digest differs")                           \
    X(ZET_E_UPG_ROOT_CORRUPT, 7415, "upgrade signature: the root-key hash differs")                           \
    X(ZET_E_UPG_AES_CORRUPT, 7416, "upgrade signature: the AES key differs")                                  \
    X(ZET_E_UPGSIG_INPUT, 7431, "upgsig: --input does not exist")                                             \
    X(ZET_E_UPGSIG_INPUT_SIZE, 7432, "upgsig: the size of --input is not a multiple of 16")                   \
    X(ZET_E_UPGSIG_KEY, 7433, "upgsig: --zetuserkey does not exist")                                          \
    X(ZET_E_UPGSIG_KEY_SIZE, 7434, "upgsig: the size of --zetuserkey is not a multiple of 16")                \
    X(ZET_E_PAYLOAD_SEAL_HEADER, 7441, "payload sealing: a leading image header, which the result cannot carry") \
    X(ZET_E_PAYLOAD_SEAL_ENCRYPTED, 7442, "payload sealing: the payload is an encrypted BL3x file already")   \
    X(ZET_E_PAYLOAD_SEAL_READ, 7443, "payload sealing: the payload cannot be read")                           \
    X(ZET_E_PAYLOAD_SEAL_PAD, 7444, "payload sealing: growing the encrypted file to its alignment failed")    \
    X(ZET_E_PAYLOAD_SEAL_SHAPE, 7445, "payload sealing: the result is not the encrypted file behind a key record") \
    X(ZET_E_BINSIG_ARGS, 7451, "binsig: no arguments")                                                        \
    X(ZET_E_BINSIG_KEY, 7452, "binsig: no --zetuserkey given, or it does not exist")                          \
    X(ZET_E_BINSIG_INPUT, 7453, "binsig: --input does not exist")                                             \
    X(ZET_E_BINSIG_WRITE, 7455, "binsig: the output cannot be written")                                       \
    X(ZET_E_BINSIG_KEY_READ, 7456, "binsig: the key package cannot be read or holds no key")                  \
    X(ZET_E_IMGSIG_ARGS, 7501, "imgsig: no arguments")                                                        \
    X(ZET_E_IMGSIG_NO_KEY, 7502, "imgsig: no --zetuserkey given")                                             \
    X(ZET_E_IMGSIG_KEY, 7503, "imgsig: --zetuserkey does not exist")                                          \
    X(ZET_E_IMGSIG_INPUT, 7504, "imgsig: --input does not exist")                                             \
    X(ZET_E_IMGSIG_OPEN, 7505, "imgsig: the input cannot be opened or read")                                  \
    X(ZET_E_IMGSIG_SHORT_HEADER, 7506, "imgsig: the input is shorter than its 2048-byte header page")         \
    X(ZET_E_IMGSIG_MAGIC, 7507, "imgsig: the header page does not begin with ANDROID!")                       \
    X(ZET_E_IMGSIG_SIGNED, 7508, "imgsig: the header page carries ZETSECU! already")                          \
    X(ZET_E_IMGSIG_PAGE_SIZE, 7509, "imgsig: the boot image's page size is not 2048")                         \
    X(ZET_E_IMGSIG_TAIL, 7510, "imgsig: bytes 1536 to 2047 of the header page are not all zero")              \
    X(ZET_E_IMGSIG_SHORT_PIECE, 7511, "imgsig: the input is shorter than its header's pieces")                \
    X(ZET_E_IMGSIG_TOO_LARGE, 7514, "imgsig: the stored pieces do not fit the 32-bit offsets")                \
    X(ZET_E_IMGSIG_WRITE, 7515, "imgsig: the output cannot be written")                                       \
    X(ZET_E_IMGSIG_KEY_LENGTH, 7516, "imgsig: the signing key is longer than 512 bytes")                      \
    X(ZET_E_IMGSIG_SIGN, 7517, "imgsig: the RSA signature of the header page failed")                       \
    X(ZET_E_IMGSIG_KEY_READ, 7518, "imgsig: the key package cannot be read or holds no key")                 \
    X(ZET_E_IMGSIG_HEADER_VERSION, 7750, "imgsig: the boot image's header is not of version 0")                \
    X(ZET_E_IMGSIG_HEADER_ROOM, 7751, "imgsig: bytes 1024 to 1343 of the header page are not all zero")        \
    X(ZET_E_DERIVE_SIGN, 7900, "reproducible run: signing the key derivation message failed")               \
    X(ZET_E_PROOF_PAYLOAD, 7601, "output proof: an encrypted piece written does not decrypt to the input")    \
    X(ZET_E_PROOF_CTRL_BLK, 7602, "output proof: the sealed control block does not open to the one meant")   \
    X(ZET_E_PROOF_SIG_BLK, 7603, "output proof: the BL3x signature block written does not verify")           \
    X(ZET_E_PROOF_PAGE, 7604, "output proof: the header page signature does not verify")                    \
    X(ZET_E_PROOF_UPGRADE, 7605, "output proof: the upgrade signature block does not verify")             \
    X(ZET_E_UPG_LOCK, 7840, "upgrade signature: the file cannot be locked against other runs")

/** The BL3x container failure codes with their descriptions. */
ZET_ERROR_LIST(image, ZET_IMAGE_ERRORS)
