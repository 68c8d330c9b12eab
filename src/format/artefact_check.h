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
 * A signed BL3x image of either generation (behind a BL3X header block or a leading image header):
 * the key record listed in the user matrix; third generation: the signature block (decrypted with
 * the AES key) signed by it and the payload's digest, the file exactly as long as its payload;
 * second generation: the sealed control block opened by it and the payload's digest: the check of
 * bl3x_image.h with the program's test of payloads that are stage files themselves, which says what
 * it found through `reporter`.
 */
int zet_bl3_image_check(std::span<const uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result,
                        const zet_reporter& reporter);

/**
 * Recognises the artefact by its layout and runs its check; ZET_E_ART_UNKNOWN when none fits. The
 * checks that report their steps as they go (the boot loader's, the signed stage's chain and the
 * BL3x payload test) print through `reporter`: --sigchk --input passes its own, a proof a quiet one.
 */
int zet_artefact_check(std::span<const uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result,
                       const zet_reporter& reporter);
