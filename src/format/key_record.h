// SPDX-License-Identifier: Apache-2.0
// Key records (the form a public key takes inside everything the tool signs), the keymax matrices
// of four records each, and the signed keymax file that carries a root and a user matrix: its
// layout, its check, which keys it lists and what --info says of it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "format/description.h"
#include "format/signed_image.h"
#include "util/fill_source.h"

class zet_key_file;  // a loaded key (format/loaded_key.h)

static_assert(std::endian::native == std::endian::little, "records are laid out little-endian in memory");

constexpr uint32_t key_record_magic = 0x59454B40;  // "@KEY"
constexpr uint32_t keymax_magic = 0x584D4B40;      // "@KMX"

/** Key record header, 48 bytes. The body is a full record's layout or a hash-only record's digest. */
struct key_record_hdr {
    uint32_t magic;
    uint32_t record_size;
    uint8_t version;
    uint8_t key_type;
    uint8_t header_size;
    uint8_t reserved0;
    uint32_t type_tag;
    uint8_t body[32];
};
static_assert(sizeof(key_record_hdr) == 48);

/** The body of a full record: where its descriptor block and key data lie, and its stamp. */
struct key_record_body {
    uint8_t item_count;
    uint8_t desc_size;
    uint16_t reserved0;
    uint16_t block_offset;
    uint16_t block_size;
    uint16_t data_offset;
    uint16_t data_size;
    uint32_t reserved1;
    char stamp[16];
};
static_assert(sizeof(key_record_body) == 32);

/** Item descriptor of a key data block, 8 bytes. */
struct key_item_desc {
    uint16_t tag;
    uint16_t offset;
    uint16_t length;
    uint16_t reserved;
};
static_assert(sizeof(key_item_desc) == 8);

/** Working form of a key's items: five descriptor + value slots, filled from a key file. */
struct key_info {
    struct slot {
        key_item_desc desc;
        uint8_t value[1024];
    } slots[5];
};
static_assert(sizeof(key_info) == 5 * 1032);

struct keymax_hdr {
    uint32_t magic;
    uint8_t version;
    uint8_t reserved0;
    uint16_t header_size;
    uint32_t block_size;
    uint8_t record_count;
    uint8_t record_size;
    uint16_t reserved1;
};
static_assert(sizeof(keymax_hdr) == 16);

/** Keymax block: four key record headers behind the header, 208 bytes. */
struct keymax_block {
    keymax_hdr hdr;
    key_record_hdr records[4];
};
static_assert(sizeof(keymax_block) == 208);

namespace keymax {
constexpr size_t records = 4;
constexpr size_t block_size = sizeof(keymax_block);  // 208
constexpr size_t pair_size = 2 * block_size;         // root matrix, then user matrix: 416
constexpr size_t signed_file_size = 2264;            // 16 zero bytes, 2248-byte signed image
constexpr uint32_t image_size = uint32_t(signed_file_size - signed_image::front_size);  // 2248
constexpr uint32_t max_block_size = 16384;
constexpr int root = 1;  // matrix selectors
constexpr int user = 0;
// Every reader takes the matrix pair from the end of the file, so a bare pair and a signed keymax
// file are read alike.
constexpr size_t root_from_end = pair_size;
constexpr size_t user_from_end = block_size;
}  // namespace keymax
static_assert(keymax::records * sizeof(key_record_hdr) + sizeof(keymax_hdr) == keymax::block_size);
static_assert(keymax::signed_file_size == signed_image::front_size + keymax::image_size);

/** Key types: full records 1-4 (RSA-1024 to RSA-8192), hash-only records 5-8; 0 is unrecognised. */
constexpr int key_type_hash_offset = 4;

/** Key data: five items (third generation, 40-byte descriptor block) or two (second generation). */
namespace key_data {
constexpr int items_third_generation = 5;
constexpr int items_second_generation = 2;
constexpr size_t desc_block_third_generation = items_third_generation * sizeof(key_item_desc);  // 40
constexpr size_t desc_block_second_generation = items_second_generation * sizeof(key_item_desc);  // 16
constexpr size_t min_modulus_item = 512;  // third-generation N and R^2 items are at least this long
constexpr size_t max_block = 2100;        // room the builders' output buffers must have (RSA-8192)
constexpr uint16_t tag_modulus = 1, tag_exponent = 2, tag_rr = 9, tag_n0inv = 13, tag_words = 2;
}  // namespace key_data

/** The two key record layouts: five key data items (third generation) or two (second). */
enum class zet_key_generation { second, third };

/**
 * Builds the record of a key, in the layout of `generation`, into a placed header `rec` and `out`
 * (room for key_data::max_block bytes): the descriptor block and key data, placed in the image at
 * `block_offset`. A full record (hash_only 0) gets the stamp and block fields and returns the block
 * size; a hash-only record's body is the key digest. Otherwise 0 (key type 0: not recognised).
 * A full record's stamp draws one number from `fill` (also for a key it does not recognise); a
 * hash-only record draws nothing and takes null. A full record without a source is not built (0).
 */
int zet_build_key_record(zet_key_generation generation, int hash_only, std::span<const uint8_t> key_file, uint8_t* out,
                         key_record_hdr* rec, int block_offset, zet_fill_source* fill);

/** Places a record header the way every placer does: magic, record size 48, version 1, header size 48. */
void zet_place_key_record(key_record_hdr* rec);

/**
 * Root-key hash of a signed keymax file (2264 bytes in `buf`): SHA-256 of the four record digests
 * of the selected matrix. Returns 0 or a code per failed check, leaving `digest` untouched.
 */
int zet_load_sha2_from_keymax(const uint8_t* buf, uint8_t digest[32], int selector);

/** 0 when the keymax header is well formed, -1 otherwise. */
int zet_tq_verify_key_matrix(const keymax_block* block);

/** 0 when one of the block's records carries `digest` in its body (its index then in `position`), -1 otherwise. */
int zet_key_match_check(const keymax_block* block, const uint8_t digest[32], int* position = nullptr);

/**
 * The matrix `selector` names (keymax::root or keymax::user) of a matrix pair or a signed keymax
 * file, taken from the end of `keymax`, which must hold at least keymax::pair_size bytes.
 */
keymax_block zet_keymax_matrix(std::span<const uint8_t> keymax, int selector);

/**
 * A signed keymax file read through (2264 bytes): its image header, and the signing key's verifier
 * key data where the key record the header points at places it; `key` is null when the record or
 * the data lie outside the image. Nothing is checked beyond that the reads stay inside.
 */
struct zet_keymax_view {
    sig_image_hdr hdr = {};
    const uint8_t* image = nullptr;  ///< the signed image, behind the front bytes
    bool record_inside = false;      ///< the key record the header points at lies in the image
    uint16_t key_data_at = 0;        ///< where that record places the key data (0 when not inside)
    const uint8_t* key = nullptr;    ///< verifier_key::size bytes of key data, or null
};

/** Reads `file` into `view`; false (and `view` untouched) when it is not keymax::signed_file_size bytes. */
bool zet_keymax_parse(std::span<const uint8_t> file, zet_keymax_view& view);

/**
 * Whole check of a signed keymax file (`name` in notes): 2264 bytes; a signed image header whose
 * sizes fill the 2248-byte image, with the key data and the matrix pair inside the signed range;
 * both matrices well formed; the signature verifies (the verifier of src/verify) under the key
 * data the image carries; that key is the root key the header's key index names. Draws nothing.
 * Returns 0 or a ZET_E_KMX_* code with a note.
 */
int zet_keymax_check(std::span<const uint8_t> signed_keymax, const std::string& name);

/**
 * 0 when the third-generation digest of the key file is one of the record digests of the selected
 * matrix (keymax::root or keymax::user) of the keymax (416 or 2264 bytes), its index then in
 * `position` (when given). The key must load and pass its self-check, whose blocks `fill` draws.
 */
int zet_keymax_lists_key(std::span<const uint8_t> keymax, std::span<const uint8_t> key_file, int selector,
                         int* position, zet_fill_source& fill, zet_key_file* loaded = nullptr);

/** As zet_keymax_lists_key() with the key's second-generation digest and no position. The key's
 *  self-test is left to the third-generation check, which every caller also runs; a key that loads
 *  marks zet_draw_point::second_generation_test on `fill`. */
int zet_keymax_lists_second_generation_key(std::span<const uint8_t> keymax, std::span<const uint8_t> key_file,
                                           int selector, zet_fill_source& fill);

/**
 * 0 when the key file's third-generation record digest is one of `block`'s records (its index then
 * in `position`); ZET_E_MEMBER_KEY_RECORD when no record can be built from it, else
 * ZET_E_MEMBER_NO_MATCH. Neither loads nor self-tests the key, and draws nothing.
 */
int zet_matrix_lists_key_record(const keymax_block& block, std::span<const uint8_t> key_file, int* position = nullptr);

// What --info lists of a keymax, for every kind that carries one.

/** The keymax facts of a signed keymax file at `kmx` (2264 bytes): matrices, signer, root-key hash, signature. */
void zet_info_describe_keymax(std::span<const uint8_t> kmx, const char* prefix, zet_info_report& report);
/** Where `digest` sits in the signed keymax `kmx`: "root 1" .. "user 4", or "". */
std::string zet_info_keymax_position(std::span<const uint8_t> kmx, const uint8_t digest[32]);
/** The key of 1036 bytes of verifier key data as a report key with its digest and its place in `kmx`. */
zet_info_key zet_info_verifier_key(const uint8_t* key, const char* role, std::span<const uint8_t> kmx);
/** The root-key hash of the signed keymax `kmx` against the one the options give, when they give one. */
void zet_info_root_hash_check(zet_info_report& report, std::span<const uint8_t> kmx, const zet_info_keys& keys);

/**
 * --info of a signed keymax file (2264 bytes, with a signed image header at 16 and the root matrix
 * where it belongs): its kind, parts, keys and checks, and its root-key hash against the given keys.
 */
void zet_keymax_describe(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& report);
