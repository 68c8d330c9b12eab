// SPDX-License-Identifier: Apache-2.0
// Key records built from RSA key files (key information, full records and hash-only records), and
// the keymax checks: header validation, root-key hash, digest lookup.
#include "format/key_record.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "keys/keys_errors.h"
#include "keys/rsa_key.h"
#include "crypto/crypto.h"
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
