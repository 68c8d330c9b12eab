// SPDX-License-Identifier: Apache-2.0
// Checks of the artefacts the signing commands write, over bytes in memory, against the keys of a
// key package or a signed keymax: each signed, sealed or encrypted part is opened with the
// program's own verifier (rsa_verify.h) and public keys only, so these checks draw no random
// numbers and can run on an output before it is committed.
//
// One function per kind of artefact; zet_artefact_check() recognises the kind by its layout.
// Every function fills `result` with one entry per part it checked, in file order, and returns 0
// or the code of the first part that failed (or ZET_E_ART_* when the layout itself is wrong).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "format/artefact_keys.h"
#include "util/reporter.h"

/**
 * A digest-only stage file of --bl2sig, --bl30sig or --bl40sig without a key (16 bytes, then the
 * signed image whose signature slot holds its SHA-256): the digest over the image's two ranges and
 * the image ending the file. Needs no key; prints nothing.
 */
int zet_digest_only_stage_check(std::span<const uint8_t> file, zet_artefact_result& result);

/**
 * A signed stage file in the clear (BL2, or the co-processor image of BL30 or BL40) as it holds
 * together on its own: digest-only, the SHA-256 in its signature slot; key mode, the keymax signed
 * by its own root matrix and the image by a key of its user matrix (no outside key: this tells a
 * damaged file, not who signed it); then the signed image ending the file, or with `padded` only
 * zero bytes behind it. Prints nothing, draws nothing. Returns 0 or a ZET_E_CHAIN_* code,
 * ZET_E_ART_SIZE, or ZET_E_THIRD_GEN_BL30_PADDING (`padded`).
 */
int zet_clear_stage_file_check(std::span<const uint8_t> file, bool padded);

/**
 * The signature block and payload of an unsigned third-generation BL3x image (what --bl3sig writes
 * without a key, from its offset 1168 on, which is also a digest-only boot loader's stage entry):
 * the block's own digest at 624, exactly the payload length it records behind it, and that
 * payload's digest. Draws nothing. Returns 0, ZET_E_DIGEST_BLOCK, ZET_E_DIGEST_LENGTH or
 * ZET_E_DIGEST_PAYLOAD.
 */
int zet_unsigned_bl3_body_check(std::span<const uint8_t> body);

/**
 * A signed keymax file (2264 bytes, either generation of digests): the whole keymax check of
 * zet_keymax_check(), the root-key hash of the keys' keymax, and with a package its user key
 * listed in the user matrix (by either generation's digest).
 */
int zet_keymax_file_check(std::span<const uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result);

/**
 * A signed BL2, BL30 or BL40 file (16 bytes, the signed keymax, the signed image), plain or
 * encrypted as --bl2enc, --bl30enc or --bl40enc leave it (the AES key is then needed): the keymax
 * signed by its root matrix with the keys' root-key hash, the image signed by a key of its user
 * matrix (the package's user key when it is given) whose key data it carries at 2928, and its
 * payload no stage file. A digest-only file has the parts of zet_digest_only_stage_check() and its
 * payload checked, and then fails as unsigned.
 */
int zet_signed_stage_check(std::span<const uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result);

/**
 * A signed BL3x image of either generation (behind a BL3X header block or a leading image header):
 * the key record listed in the user matrix; third generation: the signature block (decrypted with
 * the AES key) signed by it and the payload's digest, the file exactly as long as its payload;
 * second generation: the sealed control block opened by it and the payload's digest.
 */
int zet_bl3_image_check(std::span<const uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result);

/**
 * A --binsig output (key digest, sealed control block and payload, upgrade signature); needs the
 * package's user key: the key digest is its own, the control block opens with it and the payload's
 * digest holds, and the upgrade signature binds the rest with the keymax's root-key hash and the
 * AES key.
 */
int zet_binsig_check(std::span<const uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result);

/**
 * A secure kernel image of --imgsig; needs the package's user key: the header page signature, each
 * stored piece opened as a sealed file of that key, and the upgrade signature behind the last one.
 */
int zet_kernel_image_check(std::span<const uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result);

/**
 * Recognises the artefact by its layout and runs its check; ZET_E_ART_UNKNOWN when none fits. The
 * checks that report their steps as they go (the boot loader's) print through `reporter`, unless
 * `keys.quiet`.
 */
int zet_artefact_check(std::span<const uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result,
                       const zet_reporter& reporter = zet_reporter());
