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

/**
 * A digest-only boot loader of --bootmk, every part against the digest and length it carries, in
 * file order: "BL2 area" (zet_clear_stage_file_check()), "package header" (its digest at 16352),
 * "DDR area <n>" (zet_ddr_area_check()), "BL30 entry" (a co-processor image in the clear and
 * the wrapper's zero padding), "BL31 entry" .. (zet_unsigned_bl3_body_check(), bl3x_image.h), "USB BL2" (the
 * LZ4C form a BL2U record points at, zet_lz4c_check()). Parts are recorded up to the first that
 * fails. A BL2U record that points at no LZ4C header is left alone (the 16 bytes it lies in are
 * outside every digest), and so are bytes behind the parts: no signed boot loader takes them over.
 * Draws nothing, prints nothing.
 */
int zet_digest_only_boot_check(std::span<const uint8_t> file, zet_artefact_result& result);

/**
 * A signed BL3x image of either generation (behind a BL3X header block or a leading image header):
 * the key record listed in the user matrix; third generation: the signature block (decrypted with
 * the AES key) signed by it and the payload's digest, the file exactly as long as its payload;
 * second generation: the sealed control block opened by it and the payload's digest: the check of
 * bl3x_image.h with the program's test of payloads that are stage files themselves, which says what
 * it found unless `keys.quiet`.
 */
int zet_bl3_image_check(std::span<const uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result);

/**
 * A signed boot loader; needs the AES key: the check of --sigchk --efuse with the package's AES key
 * and the keymax's root-key hash in place of a pattern's. Prints that check's lines.
 */
int zet_boot_loader_check(std::span<const uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result);

/** zet_boot_loader_check() over bytes it may change: `file` is decrypted in place as it goes. */
int zet_boot_loader_check_in_place(std::span<uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result);

/** Recognises the artefact by its layout and runs its check; ZET_E_ART_UNKNOWN when none fits. */
int zet_artefact_check(std::span<const uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result);
