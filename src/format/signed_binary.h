// SPDX-License-Identifier: Apache-2.0
// The signed binary of --binsig: a payload encrypted and sealed with a key package's user key,
// behind the digest of that key, and an upgrade signature over both.
//
//   0             32                          ...                  end - 512      end
//   | key digest  | sealed control block | encrypted payload (first sector at the end) | upgrade signature |
//
// Nothing else marks the kind: a signed binary is told from other files only by the key digest of
// the package it is checked with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/bulk_io.h"
#include "format/artefact_keys.h"
#include "format/bl3x_encrypted.h"
#include "format/bl3x_image.h"
#include "format/description.h"
#include "format/upgrade_signature.h"
#include "util/fill_source.h"

struct zet_key_package;

/** Where the parts of a signed binary lie. */
namespace signed_binary {
constexpr size_t key_digest = 0;  // SHA-256 of the sealing key's leading key data
constexpr size_t key_digest_size = sealed_payload::key_digest_size;
constexpr size_t sealed = key_digest + key_digest_size;  // the sealed control block, then the payload
// The smallest file described: the key digest, a control block and the upgrade signature.
constexpr size_t min_size = sealed + ctrl_blk::size + upgrade_sig_blk::size;
// A sealed payload has at least one sector, which is moved behind the last: the smallest whole
// sealed part is two control blocks long.
constexpr size_t min_sealed = 2 * ctrl_blk::size;
static_assert(key_digest_size == 32 && sealed == 32);
}  // namespace signed_binary

/** A view over a signed binary's three parts, as zet_signed_binary_parse() cuts them. */
struct zet_signed_binary_view {
    std::span<const uint8_t> key_digest;
    std::span<const uint8_t> sealed;  ///< the sealed control block and the encrypted payload
    std::span<const uint8_t> upgrade;  ///< the upgrade signature, upgrade_sig_blk::size bytes
};

/** Cuts `file` into its parts; ZET_E_ART_SHORT when it is shorter than signed_binary::min_size. */
int zet_signed_binary_parse(std::span<const uint8_t> file, zet_signed_binary_view& view);

/**
 * The signed binary of `in`, less its upgrade signature, into `out`: the key digest (a stand-in
 * first, patched in once the payload is sealed), then the payload encrypted and sealed with the
 * package's user key. `name` is what the sealing's refusal messages call the input. Draws from
 * `fill` as the sealing does. Returns 0 or a code of zet_seal_payload_stream() or of `out`.
 */
int zet_signed_binary_build_stream(const zet_bulk_source& in, const char* name, zet_key_package& pkg,
                                   zet_fill_source& fill, zet_bulk_sink& out);

/**
 * A --binsig output (key digest, sealed control block and payload, upgrade signature); needs the
 * package's user key: the key digest is its own, the control block opens with it and the payload's
 * digest holds, and the upgrade signature binds the rest with the keymax's root-key hash and the
 * AES key.
 */
int zet_binsig_check(std::span<const uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result);

/**
 * Describes `file` as a signed binary when it starts with the key digest of the given package's
 * user key; false, with the report untouched, without the package or for any other file.
 */
bool zet_signed_binary_describe(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& report);
