// SPDX-License-Identifier: Apache-2.0
// The key package: a user key file, the signed keymax that lists it and an AES key in one
// 6976-byte file. Its layout, the checks a package and the keys of a signing command pass before
// they are used, and what --info says of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "format/description.h"
#include "format/loaded_key.h"
#include "format/key_record.h"
#include "keys/signer.h"
#include "util/fill_source.h"
#include "util/reporter.h"

namespace key_package {
constexpr size_t key_offset = 0;
constexpr size_t key_size = 4680;  // a binary key file of eight numbers
constexpr size_t keymax_offset = key_offset + key_size;
constexpr size_t keymax_size = keymax::signed_file_size;
constexpr size_t aes_offset = keymax_offset + keymax_size;
constexpr size_t aes_size = 32;
constexpr size_t size = aes_offset + aes_size;
}  // namespace key_package
static_assert(key_package::keymax_offset == 4680 && key_package::aes_offset == 6944);
static_assert(key_package::key_size == size_t(key_file::eight_number_size));
static_assert(key_package::size == size_t(key_file::package_size));

/**
 * A key package held in memory, read and checked once per command: the user key (loaded, with its
 * signer), the signed keymax and the AES key, each a view into the package's bytes.
 */
struct zet_key_package {
    std::vector<uint8_t> bytes;  ///< the whole package, key_package::size bytes
    zet_key_file user_key;       ///< the user key, loaded from the package's key part

    std::span<const uint8_t> keymax() const { return {bytes.data() + key_package::keymax_offset, key_package::keymax_size}; }
    std::span<const uint8_t> aes_key() const { return {bytes.data() + key_package::aes_offset, key_package::aes_size}; }
    zet_signer signer() { return user_key.signer(); }
};

/**
 * 0 when the package's user key is one of the user keys of its keymax by its third-generation
 * digest; a keymax of second-generation digests is refused, with a message on `reporter`. `name`
 * names the package in messages and failure notes. The self-test of a package whose user key is in
 * a token runs through `user_key`, loaded from the package. Marks zet_draw_point::key_package_check
 * on `fill` first, then draws the checks' test blocks from it.
 */
int zet_key_package_check(std::span<const uint8_t> package, const std::string& name, zet_fill_source& fill,
                          const zet_reporter& reporter, zet_key_file* user_key = nullptr);

/**
 * 0 when the loaded key's private numbers belong to its public key: its CRT numbers passed the
 * library's consistency check as it loaded, or its private operation undoes its public one on a
 * fixed block. So a public-key file, or a key whose numbers belong to different keys, is refused
 * before it signs. Draws nothing. Otherwise ZET_E_KEY_NOT_PRIVATE with a note naming `name`.
 */
int zet_key_private_check(zet_key_file& key, const std::string& name);

/**
 * The keys a signing command uses: `keymax` passes zet_keymax_check(), lists the loaded `key`
 * in its user matrix, and the key passes zet_key_private_check(). Draws nothing. `key_name` and
 * `keymax_name` (the same file for a package) name them in notes. Returns 0 or the failing code.
 */
int zet_signing_keys_check(zet_key_file& key, const std::string& key_name, std::span<const uint8_t> keymax,
                           const std::string& keymax_name);

/** zet_signing_keys_check() of a package whose user key is loaded, and of its own keymax. */
int zet_key_package_verify(zet_key_package& package, const std::string& name);

/**
 * A key file loaded for a private-key operation: a key package (by its size) is checked with its
 * keymax by zet_signing_keys_check(), any other key file with zet_key_private_check().
 */
int zet_signing_key_file_check(zet_key_file& key, const std::string& name);

/**
 * A key file held in memory that gives only its public key (a key record's source): a key package
 * (by its size) must pass zet_key_package_verify(); any other key file passes. Draws nothing.
 */
int zet_key_source_check(std::span<const uint8_t> key_file, const std::string& name);

/**
 * The package read whole into `out.bytes` (from `name`), checked with zet_key_package_check() (its
 * message on `reporter`), its user key loaded and the whole checked with zet_key_package_verify().
 * Returns 0, `code` with a note when it is not key_package::size bytes, or the checks' codes.
 */
int zet_key_package_take(zet_key_package& out, const std::string& name, int code, zet_fill_source& fill,
                         const zet_reporter& reporter);

/**
 * The AES key of the bytes of an AES key source named `name`: the last 32 bytes of a 32-byte key
 * file or of a key package, whose keymax must then pass zet_keymax_check(). Returns 0, `size_code`
 * with a note naming the size found when it is neither of the two sizes, or the keymax check's code.
 */
int zet_aes_key_of(std::span<const uint8_t> source, const std::string& name, uint8_t key[key_package::aes_size],
                   int size_code);

/**
 * --info of a key package (6976 bytes): its kind, parts, user key (described as a key file with
 * the package's own keymax as the keys), AES key, keymax, and whether the
 * keymax lists the user key and by which generation's digest. The listing check draws the user
 * key's self-test from `fill`, and prints nothing.
 */
void zet_key_package_describe(std::span<const uint8_t> file, zet_info_report& report, zet_fill_source& fill);
