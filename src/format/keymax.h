// SPDX-License-Identifier: Apache-2.0
// The signed keymax as --keysig builds it (the root and user matrices of eight key files, signed
// with one of the root keys) and as an artefact checked against the keys a run was given.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "format/artefact_keys.h"
#include "format/key_record.h"
#include "util/fill_source.h"

class zet_key_file;  // a loaded key (format/loaded_key.h)

/** What --keysig signs: four root and four user key files held in memory, and the signing key. */
struct zet_keysig_request {
    std::span<const uint8_t> keys[8];     ///< the four root keys, then the four user keys
    std::string names[8];                 ///< the key files' names, for messages
    zet_key_file* signing_key = nullptr;  ///< loaded; must be one of the root keys
    std::string output_name;              ///< the output as named on the command line
};

/**
 * The root and user matrices of hash-only records from the request's key files, signed with its
 * signing key into the 2264-byte signed keymax file: 16 zero bytes, then the 2248-byte signed
 * image (an output named bl2.encrypt asks for a fixed payload size). The signing key's two checks
 * draw their test blocks from `fill`, then the record stamp. Prints nothing. Returns 0 or a code:
 * ZET_E_KEYSIG_KEY_RECORD with a note naming the key file no record can be built from,
 * ZET_E_KEYMAX_SIGN_BLOCK when the matrices and the key data do not fit the image.
 */
int zet_keymax_sign(const zet_keysig_request& request, zet_fill_source& fill, std::vector<uint8_t>& signed_keymax);

/**
 * The keymax zet_keymax_sign() makes of the same request and draws, with its signature slot
 * left zero: only the signing key's public half is used (it need not hold a private key, and is
 * not self-tested), but the numbers its self-tests would draw are drawn, so that the record stamp
 * is the one the signing run gives. Signed elsewhere, it is byte for byte that run's keymax.
 */
int zet_keymax_build_unsigned(const zet_keysig_request& request, zet_fill_source& fill,
                              std::vector<uint8_t>& unsigned_keymax);

/**
 * A signed keymax file (2264 bytes, either generation of digests): the whole keymax check of
 * zet_keymax_check(), the root-key hash of the keys' keymax, and with a package its user key
 * listed in the user matrix (by either generation's digest). Prints nothing.
 */
int zet_keymax_file_check(std::span<const uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result);
