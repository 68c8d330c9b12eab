// SPDX-License-Identifier: Apache-2.0
// Key records built from RSA key files (key information, full records and hash-only records), the
// keymax matrices (header validation, root-key hash, digest lookup, which keys they list), and the
// whole check and the description of a signed keymax file.
#include "format/key_record.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/rsa_verify.h"
#include "format/loaded_key.h"
#include "info/info_errors.h"
#include "keys/keys_errors.h"
#include "keys/rsa_key.h"
#include "util/failure.h"
#include "util/le_bytes.h"
#include "util/time_stamp.h"

namespace {

// The header checks shared by the root-key hash and the plain header check, in their order.
int check_header(const keymax_hdr& h)
{
    if (h.magic != keymax_magic) return ZET_E_KMX_MAGIC;
    if (h.version != 1) return ZET_E_KMX_VERSION;
    if (h.header_size != sizeof(keymax_hdr)) return ZET_E_KMX_HEADER_SIZE;
    if (h.block_size <= h.header_size) return ZET_E_KMX_BLOCK_SMALL;
    if (h.block_size > keymax::max_block_size) return ZET_E_KMX_BLOCK_LARGE;
    if (h.record_count != keymax::records) return ZET_E_KMX_RECORD_COUNT;
    if (h.record_size != sizeof(key_record_hdr)) return ZET_E_KMX_RECORD_SIZE;
    return 0;
}

// The type tag ("R1SA" ... "R8HA") of key types 1 to 8, 0 otherwise.
uint32_t key_type_tag(int key_type)
{
    static const uint32_t tags[9] = {0,          0x41533152, 0x41533252, 0x41533452, 0x41533852,
                                     0x41483152, 0x41483252, 0x41483452, 0x41483852};
    return key_type >= 1 && key_type <= 8 ? tags[key_type] : 0;
}

// What the builders read of a key file: the first eight slots.
struct key_file_head {
    uint8_t bytes[key_file::eight_number_read];
    size_t modulus_len;   // L: 4 x the modulus word count stored with N
    size_t exponent_len;  // 4 x the word count stored with E
};

const uint8_t* slot_number(const key_file_head& h, int slot) { return h.bytes + slot * key_slot::size; }

// Takes the key file's head when the file has one of the sizes the builders take. Word counts
// that would run past a slot or the key information are refused here, so nothing later can read
// or write past a buffer.
bool read_head(std::span<const uint8_t> file, key_file_head& h)
{
    const size_t size = file.size();
    if (size != size_t(key_file::three_number_short_size) && size != size_t(key_file::eight_number_size) &&
        size != size_t(key_file::package_size))
        return false;
    memset(h.bytes, 0, sizeof h.bytes);
    memcpy(h.bytes, file.data(), std::min(size, sizeof h.bytes));

    const int32_t n_words = int32_t(get_le32(slot_number(h, 0) + key_slot::words));
    const int32_t e_words = int32_t(get_le32(slot_number(h, 1) + key_slot::words));
    if (n_words <= 0 || n_words > key_slot::max_words) return false;
    if (e_words <= 0 || size_t(e_words) * 4 > sizeof(key_info::slot::value)) return false;
    h.modulus_len = size_t(n_words) * 4;
    h.exponent_len = size_t(e_words) * 4;
    return true;
}

// Full key types 1 to 4 are RSA-1024 to RSA-8192: moduli of 128 << (type - 1) bytes.
int type_for_modulus(size_t len)
{
    for (int type = 1; type <= 4; ++type) {
        if (len == size_t(64) << type) return type;
    }
    return 0;
}

// Describes an item of `length` bytes at `at` (then moved past it) and copies its first
// `value_len` bytes; the rest of the value stays zero.
void add_item(key_info::slot& s, uint16_t tag, uint16_t& at, size_t length, const uint8_t* value, size_t value_len)
{
    s.desc = {tag, at, uint16_t(length), 0};
    memcpy(s.value, value, value_len);
    at = uint16_t(at + length);
}

// The descriptor block followed by each item's value, as the records carry them.
void write_items(const key_info& info, int items, uint8_t* out)
{
    size_t at = 0;
    for (int i = 0; i < items; ++i) {
        memcpy(out + at, &info.slots[i].desc, sizeof(key_item_desc));
        at += sizeof(key_item_desc);
    }
    for (int i = 0; i < items; ++i) {
        memcpy(out + at, info.slots[i].value, info.slots[i].desc.length);
        at += info.slots[i].desc.length;
    }
}

void write_stamp(key_record_body& body, zet_fill_source& fill)
{
    struct tm t = zet_time_now();
    char text[64];
    snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d%04d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec, fill.next_int());
    memcpy(body.stamp, text, sizeof body.stamp);
}

// Fills the zeroed `info` with the items of a key file of 1696, 4680 or 6976 bytes, and
// `block_size` with the descriptor block plus key data size: third generation five items (N and
// R^2 of at least key_data::min_modulus_item bytes, E, n0inv, word count), second generation N of
// exactly its length and E, without loading the key. Returns the key type 1 to 4, or 0 for a file
// not recognised: word counts that do not fit the key information or output, a modulus with no
// Montgomery form, or a key that does not load.
int fill_info(bool v3, std::span<const uint8_t> key_file, key_info* info, uint32_t* block_size)
{
    key_file_head h;
    if (!info || !read_head(key_file, h)) return 0;
    const size_t L = h.modulus_len;
    const size_t item_len = v3 ? std::max(L, key_data::min_modulus_item) : L;
    const size_t total = key_data::desc_block_third_generation + item_len + h.exponent_len + item_len + 4 + 4;
    if (v3 && total > key_data::max_block) return 0;

    uint16_t at = v3 ? key_data::desc_block_third_generation : key_data::desc_block_second_generation;
    add_item(info->slots[0], key_data::tag_modulus, at, item_len, slot_number(h, 0), L);
    add_item(info->slots[1], key_data::tag_exponent, at, h.exponent_len, slot_number(h, 1), 4);
    if (v3) {
        uint8_t rr[key_slot::number_bytes];
        uint32_t n0inv = 0;
        if (zet_rsa_montgomery(slot_number(h, 0), L, rr, &n0inv) != 0) return 0;
        add_item(info->slots[2], key_data::tag_rr, at, item_len, rr, L);
        {
            zet_rsa_holder key;
            if (zet_rsa_load_key_bytes(key.get(), key_file.data(), key_file.size(), nullptr) != 0) return 0;
        }
        uint8_t word[4];
        put_le32(word, n0inv);
        add_item(info->slots[3], key_data::tag_n0inv, at, 4, word, 4);
        put_le32(word, uint32_t(L / 4));
        add_item(info->slots[4], key_data::tag_words, at, 4, word, 4);
    }
    if (block_size) *block_size = at;
    return type_for_modulus(L);
}

int build_record(bool v3, int hash_only, std::span<const uint8_t> key_file, uint8_t* out, key_record_hdr* rec,
                 int block_offset, zet_fill_source* fill)
{
    if (!out || !rec || (!hash_only && !fill)) return 0;
    const int items = v3 ? key_data::items_third_generation : key_data::items_second_generation;
    key_info info;
    memset(&info, 0, sizeof info);
    uint32_t block_size = 0;
    int type = fill_info(v3, key_file, &info, &block_size);
    rec->key_type = uint8_t(type);
    write_items(info, items, out);

    size_t desc_block = size_t(items) * sizeof(key_item_desc);
    int result = 0;
    if (hash_only) {
        if (type >= 1 && type <= 4) {
            rec->key_type = uint8_t(type + key_type_hash_offset);
            zet_sha256_digest(out + desc_block, block_size - desc_block, rec->body);
        }
    } else {
        key_record_body body;
        memcpy(&body, rec->body, sizeof body);
        write_stamp(body, *fill);
        if (type >= 1 && type <= 4) {
            body.item_count = uint8_t(items);
            body.desc_size = sizeof(key_item_desc);
            body.block_offset = uint16_t(block_offset);
            body.block_size = uint16_t(block_size);
            body.data_offset = uint16_t(block_offset + int(desc_block));
            body.data_size = uint16_t(block_size - desc_block);
            rec->record_size += block_size;
            result = int(block_size);
        }
        memcpy(rec->body, &body, sizeof body);
    }
    rec->type_tag = key_type_tag(rec->key_type);
    return result;
}

}  // namespace

int zet_build_key_record(zet_key_generation generation, int hash_only, std::span<const uint8_t> key_file, uint8_t* out,
                         key_record_hdr* rec, int block_offset, zet_fill_source* fill)
{
    return build_record(generation == zet_key_generation::third, hash_only, key_file, out, rec, block_offset, fill);
}

void zet_place_key_record(key_record_hdr* rec)
{
    memset(rec, 0, sizeof *rec);
    rec->magic = key_record_magic;
    rec->record_size = sizeof(key_record_hdr);
    rec->version = 1;
    rec->header_size = sizeof(key_record_hdr);
}

int zet_load_sha2_from_keymax(const uint8_t* buf, uint8_t digest[32], int selector)
{
    if (!buf) return ZET_E_KMX_NO_BUFFER;
    keymax_block block;
    size_t at = keymax::signed_file_size - (selector == keymax::root ? keymax::pair_size : keymax::block_size);
    memcpy(&block, buf + at, sizeof block);
    if (int ret = check_header(block.hdr)) return ret;

    uint8_t digests[keymax::records * 32];
    for (size_t i = 0; i < keymax::records; ++i) {
        int type = block.records[i].key_type;
        if (type < 1 + key_type_hash_offset || type > 4 + key_type_hash_offset) return ZET_E_KMX_RECORD_TYPE;
        memcpy(digests + 32 * i, block.records[i].body, 32);
    }
    zet_sha256_digest(digests, sizeof digests, digest);
    return 0;
}

int zet_tq_verify_key_matrix(const keymax_block* block)
{
    return block && check_header(block->hdr) == 0 ? 0 : -1;
}

int zet_key_match_check(const keymax_block* block, const uint8_t digest[32], int* position)
{
    if (!block || !digest) return -1;
    // A block has room for four records whatever its count byte claims.
    size_t count = block->hdr.record_count < keymax::records ? block->hdr.record_count : keymax::records;
    for (size_t i = 0; i < count; ++i) {
        if (memcmp(block->records[i].body, digest, 32) == 0) {
            if (position) *position = int(i);
            return 0;
        }
    }
    return -1;
}

keymax_block zet_keymax_matrix(std::span<const uint8_t> keymax, int selector)
{
    keymax_block block;
    const size_t from_end = selector == keymax::root ? keymax::root_from_end : keymax::user_from_end;
    memcpy(&block, keymax.data() + keymax.size() - from_end, sizeof block);
    return block;
}

bool zet_keymax_parse(std::span<const uint8_t> file, zet_keymax_view& view)
{
    if (file.size() != keymax::signed_file_size) return false;
    zet_keymax_view v;
    v.image = file.data() + signed_image::front_size;
    memcpy(&v.hdr, v.image, sizeof v.hdr);
    if (uint64_t(v.hdr.key_offset) + sizeof(key_record_hdr) <= keymax::image_size) {
        v.record_inside = true;
        v.key_data_at =
            get_le16(v.image + v.hdr.key_offset + offsetof(key_record_hdr, body) + offsetof(key_record_body, data_offset));
        if (size_t(v.key_data_at) + verifier_key::size <= keymax::image_size) v.key = v.image + v.key_data_at;
    }
    view = v;
    return true;
}

namespace {

// 0 when the key file's record digest of `generation` is one of the block's records. Draws nothing.
int listed(const keymax_block& block, std::span<const uint8_t> key_file, zet_key_generation generation, int* position)
{
    key_record_hdr rec;
    zet_place_key_record(&rec);
    std::vector<uint8_t> data(key_data::max_block);
    zet_build_key_record(generation, 1, key_file, data.data(), &rec, 0, nullptr);
    // Without a record there is no digest, and a zero body must not match an empty slot.
    if (rec.key_type < 1 + key_type_hash_offset || rec.key_type > 4 + key_type_hash_offset)
        return ZET_E_MEMBER_KEY_RECORD;
    return zet_key_match_check(&block, rec.body, position) == 0 ? 0 : ZET_E_MEMBER_NO_MATCH;
}

}  // namespace

int zet_matrix_lists_key_record(const keymax_block& block, std::span<const uint8_t> key_file, int* position)
{
    return listed(block, key_file, zet_key_generation::third, position);
}

namespace {

// The third-generation check self-tests the key; the second-generation one only marks where its
// test once was.
int membership(std::span<const uint8_t> keymax, std::span<const uint8_t> key_file, int selector, int* position, bool v3,
               zet_fill_source& fill, zet_key_file* loaded = nullptr)
{
    if (keymax.size() != keymax::pair_size && keymax.size() != keymax::signed_file_size)
        return ZET_E_MEMBER_KMX_SIZE;
    const keymax_block block = zet_keymax_matrix(keymax, selector);

    if (v3 && loaded && loaded->private_elsewhere()) {
        if (int ret = zet_key_self_test(*loaded, fill)) return ret;
    } else {
        zet_key_file key;
        if (key.load(key_file, false) != 0) return ZET_E_MEMBER_KEY_LOAD;
        if (!v3)
            fill.at(zet_draw_point::second_generation_test, key.length());
        else if (int ret = zet_key_self_test(key, fill))
            return ret;
    }

    return listed(block, key_file, v3 ? zet_key_generation::third : zet_key_generation::second, position);
}

// What the matrix reader found wrong, in the words of its code's description.
std::string matrix_fault(int code)
{
    for (const zet_error_info& e : zet_keymax_error_list())
        if (e.code == code) return e.text;
    return "code " + std::to_string(code);
}

std::string expected_found(const char* what, uint64_t expected, uint64_t found)
{
    return std::string(what) + ": expected " + std::to_string(expected) + ", found " + std::to_string(found);
}

// The header fields of a signed keymax that decide where the checks below read: each must be what
// the keymax signer writes, so the signed range, the key data and the matrix pair that every reader
// takes from the end of the file are the same bytes. Empty when they are; else what is wrong.
std::string header_fault(const zet_keymax_view& v)
{
    const sig_image_hdr& h = v.hdr;
    constexpr uint32_t size = keymax::image_size;
    if (h.magic != signed_image_magic) return "the signed image does not start with @ZET";
    if (h.total_length != size) return expected_found("signed image length", size, h.total_length);
    if (h.header_length != signed_image::header_size)
        return expected_found("header length", signed_image::header_size, h.header_length);
    if (h.fixed10 != 1 || h.fixed11 != 1) return "header bytes 10 and 11 are not 1";
    if (h.sig_type != 1) return expected_found("signature type (RSA)", 1, h.sig_type);
    if (h.sig_offset != signed_image::header_size)
        return expected_found("signature offset", signed_image::header_size, h.sig_offset);
    if (uint64_t(h.range2_start) + h.range2_length != size)
        return "the signed range ends at " + std::to_string(uint64_t(h.range2_start) + h.range2_length) +
               ", expected at the image end " + std::to_string(size);
    if (!v.record_inside) return "the key record lies past the image";
    if (!v.key) return "the key data lies past the image";
    const uint32_t words = rsa_key_words(v.key);
    if (words != 32 && words != 64 && words != 128)
        return "the key data holds " + std::to_string(words) + " words, expected 32, 64 or 128";
    if (h.range2_start != signed_image::header_size + 4 * words)
        return expected_found("signed range start", signed_image::header_size + 4 * words, h.range2_start);
    if (v.key_data_at < h.range2_start) return "the key data lies outside the signed range";
    if (h.payload_offset != size - keymax::pair_size || h.payload_length != keymax::pair_size)
        return "the matrix pair is not the last " + std::to_string(keymax::pair_size) + " bytes: payload at " +
               std::to_string(h.payload_offset) + ", " + std::to_string(h.payload_length) + " bytes";
    return {};
}

}  // namespace

int zet_keymax_check(std::span<const uint8_t> file, const std::string& name)
{
    zet_keymax_view view;
    if (!zet_keymax_parse(file, view))
        return zet_fail_what(ZET_E_KMX_FILE_SIZE,
                             expected_found("not a signed keymax: size", keymax::signed_file_size, file.size()), name);
    if (std::string fault = header_fault(view); !fault.empty())
        return zet_fail_what(ZET_E_KMX_IMAGE_HEADER, "not a signed keymax: " + fault, name);

    uint8_t hash[32];
    for (int selector : {keymax::root, keymax::user})
        if (int ret = zet_load_sha2_from_keymax(file.data(), hash, selector))
            return zet_fail_what(ret,
                                 std::string("the ") + (selector == keymax::root ? "root" : "user") +
                                     " matrix is malformed (" + matrix_fault(ret) + ")",
                                 name);

    if (!zet_signed_image_digest({view.image, keymax::image_size}, view.hdr, hash))
        return zet_fail_what(ZET_E_KMX_IMAGE_HEADER, "not a signed keymax: its second range lies outside it", name);
    uint32_t ws[verifier_key::max_workspace_words];
    if (!rsa_verify(view.key, view.image + signed_image::header_size, hash, ws))
        return zet_fail_what(ZET_E_KMX_SIGNATURE,
                             "the keymax signature does not verify under the key it carries (damaged, or changed "
                             "after signing)",
                             name);

    // The digest the matrix lists a key by: SHA-256 over its whole key data.
    zet_sha256_digest(view.key, verifier_key::size, hash);
    const keymax_block root = zet_keymax_matrix(file, keymax::root);
    int listed_at = -1;
    if (zet_key_match_check(&root, hash, &listed_at) != 0)
        return zet_fail_what(ZET_E_KMX_NOT_ROOT_KEY, "the keymax is signed by a key its root matrix does not list",
                             name);
    const uint8_t index = view.hdr.key_index;
    if (index >= keymax::records || memcmp(root.records[index].body, hash, sizeof hash) != 0)
        return zet_fail_what(ZET_E_KMX_KEY_INDEX,
                             "the header names root key " + std::to_string(index + 1) +
                                 ", but the keymax is signed by root key " + std::to_string(listed_at + 1),
                             name);
    return 0;
}

int zet_keymax_lists_key(std::span<const uint8_t> keymax, std::span<const uint8_t> key_file, int selector,
                         int* position, zet_fill_source& fill, zet_key_file* loaded)
{
    return membership(keymax, key_file, selector, position, true, fill, loaded);
}

int zet_keymax_lists_second_generation_key(std::span<const uint8_t> keymax, std::span<const uint8_t> key_file,
                                           int selector, zet_fill_source& fill)
{
    // Only ever asked just before the third-generation check of the same key, whose self-test then
    // decides.
    return membership(keymax, key_file, selector, nullptr, false, fill);
}

// What --info lists of a keymax.

std::string zet_info_keymax_position(std::span<const uint8_t> kmx, const uint8_t digest[32])
{
    if (kmx.size() != keymax::signed_file_size) return {};
    for (int matrix : {keymax::root, keymax::user}) {
        const keymax_block block = zet_keymax_matrix(kmx, matrix);
        int at = -1;
        if (zet_key_match_check(&block, digest, &at) == 0)
            return std::string(matrix == keymax::root ? "root " : "user ") + std::to_string(at + 1);
    }
    return {};
}

zet_info_key zet_info_verifier_key(const uint8_t* key, const char* role, std::span<const uint8_t> kmx)
{
    zet_info_key k;
    k.role = role;
    const uint32_t words = rsa_key_words(key);
    if (words == 32 || words == 64 || words == 128) k.bits = 32 * words;
    k.exponent = get_le32(key + verifier_key::exponent);
    uint8_t digest[32];
    zet_sha256_digest(key, verifier_key::size, digest);
    k.digest = zet_info_hex(digest, sizeof digest);
    k.position = zet_info_keymax_position(kmx, digest);
    return k;
}

void zet_info_describe_keymax(std::span<const uint8_t> kmx, const char* prefix, zet_info_report& r)
{
    for (int matrix : {keymax::root, keymax::user}) {
        const keymax_block block = zet_keymax_matrix(kmx, matrix);
        for (size_t i = 0; i < keymax::records; ++i) {
            const key_record_hdr& rec = block.records[i];
            zet_info_key k;
            k.position = std::string(matrix == keymax::root ? "root " : "user ") + std::to_string(i + 1);
            k.role = prefix + k.position;
            if (rec.key_type > key_type_hash_offset && rec.key_type <= 2 * key_type_hash_offset) {
                k.bits = 1024u << (rec.key_type - key_type_hash_offset - 1);
                k.digest = zet_info_hex(rec.body, sizeof rec.body);
            }
            r.keys.push_back(k);
        }
    }
    // The key that signed the keymax, where its record says its key data lies.
    zet_keymax_view view;
    if (zet_keymax_parse(kmx, view) && view.key)
        r.keys.push_back(zet_info_verifier_key(view.key, (std::string(prefix) + "signer").c_str(), kmx));
    uint8_t hash[32];
    if (r.root_key_hash.empty() && zet_load_sha2_from_keymax(kmx.data(), hash, keymax::root) == 0)
        r.root_key_hash = zet_info_hex(hash, sizeof hash);
    r.check(std::string(prefix) + "signature by its root key", zet_keymax_check(kmx, r.file),
            "signed by root key " + std::to_string(view.hdr.key_index + 1) + " of its own root matrix");
}

void zet_info_root_hash_check(zet_info_report& r, std::span<const uint8_t> kmx, const zet_info_keys& keys)
{
    uint8_t mine[32], given[32];
    if (zet_load_sha2_from_keymax(kmx.data(), mine, keymax::root) != 0) return;
    if (keys.root_hash)
        memcpy(given, keys.root_hash, 32);
    else if (keys.keymax.empty() || zet_load_sha2_from_keymax(keys.keymax.data(), given, keymax::root) != 0)
        return;
    r.check(keys.from_pattern ? "root-key hash is the eFuse pattern's" : "root-key hash is the given keymax's",
            memcmp(mine, given, 32) == 0 ? 0 : ZET_E_INFO_ROOT_HASH);
}

void zet_keymax_describe(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& r)
{
    r.kind = "keymax";
    sig_image_hdr hdr;
    memcpy(&hdr, file.data() + signed_image::front_size, sizeof hdr);
    r.part("front", 0, signed_image::front_size);
    r.part("image header", signed_image::front_size, signed_image::header_size);
    r.part("signature", signed_image::front_size + signed_image::header_size, hdr.sig_length);
    r.part("root matrix", file.size() - keymax::root_from_end, keymax::block_size);
    r.part("user matrix", file.size() - keymax::user_from_end, keymax::block_size);
    zet_info_describe_keymax(file, "", r);
    zet_info_root_hash_check(r, file, keys);
}
