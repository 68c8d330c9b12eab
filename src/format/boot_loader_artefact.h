// SPDX-License-Identifier: Apache-2.0
// A signed boot loader as an artefact: the secure-boot check (format/boot_loader_check.h) run with a
// key package's AES key and its keymax's root-key hash in place of a pattern's, its steps reported
// as the parts of an artefact check. The proofs of --bootmk and --bootsig, --sigchk --input and
// --info run this one check.
#pragma once

#include <cstdint>
#include <span>

#include "format/artefact_keys.h"
#include "util/reporter.h"

/**
 * A signed boot loader as an artefact; needs the AES key: zet_secure_boot_check() with the
 * package's AES key and the keymax's root-key hash in place of a pattern's, its lines printed
 * through `reporter` (a proof's and --info's: a quiet one). The part that failed comes first in `result`, with what
 * is wrong with it, then "boot chain".
 */
int zet_boot_loader_check(std::span<const uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result,
                          const zet_reporter& reporter);

/** zet_boot_loader_check() over bytes it may change: `file` is decrypted in place as it goes. */
int zet_boot_loader_check_in_place(std::span<uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result,
                                   const zet_reporter& reporter);
