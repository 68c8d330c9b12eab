// SPDX-License-Identifier: Apache-2.0
// The upgrade signature: a 512-byte block appended to a finished image (boot loader, kernel image,
// signed binary) that binds the SHA-256 of everything before it, the root-key hash of a key
// package's keymax and the package's AES key, sealed with the package's RSA private key.
//
//   0       16               48              80             112         132   260   388   512
//   | zero  | content SHA-256 | root-key hash | AES key       | zero ...  | r1  | r2  | r3  |
//
// r1, r2 and r3 are nonzero drawn bytes; the rest is zero. Sealing applies the raw private-key
// operation to every key-length chunk; each chunk starts with a zero byte, so it is below the
// modulus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/bulk_io.h"
#include "format/description.h"
#include "util/fill_source.h"

struct zet_key_package;

/** Upgrade signature block layout, 512 bytes. */
namespace upgrade_sig_blk {
constexpr size_t size = 512;
constexpr size_t field_size = 32;                      // each bound value is a SHA-256 or an AES-256 key
constexpr size_t front_size = 16;                      // zero
constexpr size_t content_digest = front_size;          // SHA-256 of every file byte before the block
constexpr size_t root_hash = content_digest + field_size;  // root-key hash of the package's signed keymax
constexpr size_t aes_key = root_hash + field_size;     // the package's AES key
constexpr size_t checked = aes_key + field_size;       // verify mode compares bytes 0 .. 111
constexpr size_t random_at[3] = {132, 260, 388};
// The smallest key seals the block in 128-byte chunks; every bound byte lies in the first of them,
// so verify mode needs only the first chunk opened.
constexpr size_t smallest_chunk = 128;
static_assert(checked == 112 && checked <= smallest_chunk);
static_assert(random_at[0] >= checked && random_at[2] < size);
static_assert(size % smallest_chunk == 0);
}  // namespace upgrade_sig_blk

/**
 * The block before sealing: three nonzero random bytes drawn from `fill` first (drawn again as a
 * group until all three are nonzero), the package's root-key hash and AES key, and the SHA-256 of
 * `content`, which must be a multiple of 16 bytes and below 2 GiB. Returns 0, ZET_E_UPG_KEY_LENGTH
 * (a user key that cannot seal), the root-key hash's code, ZET_E_UPG_DIGEST or the source's code.
 */
int zet_upgrade_sig_plain(zet_key_package& pkg, const zet_bulk_source& content, zet_fill_source& fill,
                          uint8_t block[upgrade_sig_blk::size]);

/**
 * The sealed upgrade signature block of `content` with `pkg` (its user key of 1024, 2048 or 4096
 * bits, its keymax's root-key hash and its AES key), as zet_upgrade_sig_plain() makes it.
 * The sealed block is opened again with the public key (zet_upgrade_sig_check) before it is handed
 * out; `name` is the file the reason line of a block that does not open names. Returns 0, a code of
 * zet_upgrade_sig_plain(), ZET_E_UPG_SEAL or ZET_E_PROOF_UPGRADE.
 * `content_digest`, when given, receives the SHA-256 of the content the block binds (32 bytes).
 */
int zet_upgrade_sig_block(zet_key_package& pkg, const zet_bulk_source& content, zet_fill_source& fill,
                          uint8_t block[upgrade_sig_blk::size], const char* name = "",
                          uint8_t* content_digest = nullptr);

/**
 * Checks the 512-byte upgrade signature `block` with `key` (1036 bytes of verifier key data):
 * every key-length chunk is opened with the public exponent; the block must bind `digest` (SHA-256
 * of the bytes before it), `root_hash` and the 32-byte `aes` key, and be zero elsewhere but for
 * its three nonzero random bytes. Returns 0 or a ZET_E_UPGCHK_* code. Draws nothing.
 */
int zet_upgrade_sig_check(const uint8_t* key, const uint8_t* block, const uint8_t digest[32],
                          const uint8_t root_hash[32], const uint8_t aes[32]);

/**
 * The comparison of --upgsig's verify mode: `stored` holds the first key-length bytes of a file's
 * last 512 (the rest zero), `content` the file before them. The block the package would make for
 * the content is built (it draws its random bytes from `fill`, as signing does), the stored one
 * opened with the package's private key, and the bound bytes 0 .. 111 compared part by part.
 * Returns 0, a code of zet_upgrade_sig_plain(), or for the first part that differs its code with
 * `part` set to its name ("RSA key" when the stored block does not open, "control block", "IMG",
 * "RSA root key", "AES key").
 */
int zet_upgrade_sig_match(zet_key_package& pkg, const zet_bulk_source& content, zet_fill_source& fill,
                          uint8_t stored[upgrade_sig_blk::size], const char*& part);

/**
 * The upgrade signature ending `file` (at least 512 bytes), by `user_key` (verifier key data): it
 * must bind the bytes before it, the root-key hash of the signed `keymax` and the 32-byte `aes` key
 * (zet_upgrade_sig_check). Returns 0, the root-key hash's code or a ZET_E_UPGCHK_* code.
 */
int zet_upgrade_sig_at_end(std::span<const uint8_t> file, std::span<const uint8_t> keymax, const uint8_t* user_key,
                           const uint8_t* aes);

/**
 * Lists a trailing upgrade signature over the last 512 bytes, checked when the package's keys (or
 * a pattern's root-key hash) are given; `needs` is what would make the check when it cannot be made.
 */
void zet_info_upgrade_part(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& report,
                           const char* needs = zet_info_needs_package);

/**
 * The size check of a layout that ends at `end`: the file ends there, or exactly 512 bytes later
 * in an upgrade signature, which is then listed and checked (zet_info_upgrade_part).
 */
void zet_info_file_end(std::span<const uint8_t> file, uint64_t end, const zet_info_keys& keys, zet_info_report& r,
                       const char* what);

/**
 * Describes a file of no other kind whose last 512 bytes are an upgrade signature made with the
 * given package: what tells it from the tail of another file is what the opened block binds, the
 * digest of the bytes before it, or the package's root-key hash and AES key together (a signature
 * of this package over content changed since). False, with the report untouched, for any other file.
 */
bool zet_upgrade_signed_describe(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& report);
