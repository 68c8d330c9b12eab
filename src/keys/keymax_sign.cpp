// Keymax signing and key membership checks.
#include "keys/keymax_sign.h"

#include <cstring>
#include <string>
#include <vector>

#include "keys/key_record.h"
#include "keys/keymax_errors.h"
#include "keys/rsa_check.h"
#include "keys/rsa_key.h"
#include "keys/signed_image.h"
#include "util/crypto.h"
#include "util/file_handle.h"
#include "util/guards.h"
#include "util/options.h"

namespace {

namespace signed_keymax {
// 2264 bytes of file less the 16 zero bytes written in front of the image.
constexpr uint32_t image_size = keymax::signed_file_size - signed_image::front_size;  // 2248
constexpr uint32_t bl2_payload = 0xB000;  // the payload size an output named bl2.encrypt asks for
constexpr const char* bl2_output_name = "bl2.encrypt";
}  // namespace signed_keymax

using record_builder = int (*)(int, const char*, uint8_t*, key_record_hdr*, int);

// Common body of both membership checks; `build` decides which generation of digest is compared.
// The key must load and pass the private-key check before its digest is made. `position` may be
// null and is written only on a match, so after a failure it keeps its old value.
int membership(const char* keymax_path, const char* key_path, int selector, int* position, record_builder build)
{
    if (!zet_file_exists(keymax_path) || !zet_file_exists(key_path)) return ZET_E_MEMBER_ARG;
    long long size = zet_file_size(keymax_path);
    if (size != (long long)keymax::pair_size && size != (long long)keymax::signed_file_size)
        return ZET_E_MEMBER_KMX_SIZE;

    keymax_block block;
    zet_file_ptr f = zet_open(keymax_path, "rb");
    // Counts from the end of the file, because the matrices are the last 416 bytes in both forms.
    // The root matrix starts at 0 in a 416-byte pair and at 1848 in a 2264-byte signed keymax; the
    // user matrix starts 208 bytes later, at 208 or 2056. Each selector other than keymax::root
    // reads the user matrix.
    long at = long(size) - long(selector == keymax::root ? keymax::pair_size : keymax::block_size);
    if (!f || fseek(f.get(), at, SEEK_SET) != 0 || fread(&block, 1, sizeof block, f.get()) != sizeof block)
        return ZET_E_MEMBER_KMX_READ;
    f.reset();

    {
        // The key lives only in this block: it serves the checks alone, as the builder below takes
        // the file's path.
        zet_rsa_holder key;
        if (zet_tq_load_rsa_key_file(key.get(), key_path) != 0) return ZET_E_MEMBER_KEY_LOAD;
        if (int ret = zet_rsa_key_check(key.get(), zet_check_private)) return ret;
    }

    key_record_hdr rec;
    zet_place_key_record(&rec);
    std::vector<uint8_t> data(key_data::max_block);
    // The return value is not used; the key type left in `rec` tells whether a record was made.
    // The leading 1 asks for the hash-only form, whose types are 1 to 4 shifted by
    // key_type_hash_offset. The key data in `data` is not looked at.
    build(1, key_path, data.data(), &rec, 0);
    // Without a record there is no digest, and a zero body must not match an empty slot.
    if (rec.key_type < 1 + key_type_hash_offset || rec.key_type > 4 + key_type_hash_offset)
        return ZET_E_MEMBER_KEY_RECORD;

    // A matrix has room for four records whatever its count byte claims.
    size_t count = block.hdr.record_count < keymax::records ? block.hdr.record_count : keymax::records;
    for (size_t i = 0; i < count; ++i) {
        // The whole digest body must agree. If a key fills several slots, the lowest index is
        // reported.
        if (memcmp(block.records[i].body, rec.body, sizeof rec.body) == 0) {
            if (position) *position = int(i);
            return 0;
        }
    }
    return ZET_E_MEMBER_NO_MATCH;
}

// A key that gives no record would enter the matrix as an empty slot that every later reader
// refuses; such a keymax is refused here, where the user can still see which file it was.
int build_matrix(keymax_block& block, const char* const keys[keymax::records])
{
    // Clearing first leaves the type of each record at 0 until a builder sets it, and puts no
    // stray memory into the bytes that get signed.
    memset(&block, 0, sizeof block);
    block.hdr.magic = keymax_magic;
    block.hdr.version = 1;
    block.hdr.header_size = sizeof(keymax_hdr);
    // 16 + 4 * 48 = 208 bytes, the step between the root and the user matrix.
    block.hdr.block_size = sizeof(keymax_block);
    block.hdr.record_count = keymax::records;
    block.hdr.record_size = sizeof(key_record_hdr);
    std::vector<uint8_t> data(key_data::max_block);
    for (size_t i = 0; i < keymax::records; ++i) {
        zet_place_key_record(&block.records[i]);
        zet_create_key_from_file_x(1, keys[i], data.data(), &block.records[i], 0);
        // Stops at the first bad key and leaves the block half filled, so a caller must not use it
        // after a failure.
        if (block.records[i].key_type == 0) {
            printf("zet log : no key record can be built from key file %s!\n", keys[i]);
            return ZET_E_KEYSIG_KEY_RECORD;
        }
    }
    return 0;
}

}  // namespace

// Uses the same record builder as build_matrix, so a key put into a matrix there is found again
// here.
int zet_sig_key_check_v3(const char* keymax_path, const char* key_path, int selector, int* position)
{
    return membership(keymax_path, key_path, selector, position, zet_create_key_from_file_x);
}

int zet_sig_key_check(const char* keymax_path, const char* key_path, int selector)
{
    return membership(keymax_path, key_path, selector, nullptr, zet_create_key_from_file);
}

// Wraps the pair and the signing key's public record in a signed image. Everything that can fail
// on the input, the key or the signature comes before the output is opened, so such a failure does
// not truncate an existing file.
int zet_signature_file_fix_v3(const char* in, const char* key_path, const char* out)
{
    if (!in || !key_path || !out) return ZET_E_SIGFIX_ARG;
    int index = 0;
    // Refuses a key outside the root matrix and yields the index that the image header names as
    // the signing key.
    if (int ret = zet_sig_key_check_v3(in, key_path, keymax::root, &index)) return ret;

    long long in_size = zet_file_size(in);
    zet_file_ptr src = zet_open(in, "rb");
    if (!src || in_size < 0) return ZET_E_SIGFIX_OPEN;

    // A keymax that is signed already has 2264 bytes: it passes the membership check but is above
    // 2248 and ends here.
    if (in_size > signed_keymax::image_size) {
        printf("zet log : fatal error! block here...\n");
        return ZET_E_SIGFIX_BLOCK;
    }
    // Rounds up to a multiple of 16: 416 stays 416, while 417 would become 432. The vector made
    // from this size starts zeroed, so padding bytes are zero.
    uint32_t payload = uint32_t((in_size + 15) & ~15LL);
    if (strcmp(out, signed_keymax::bl2_output_name) == 0) {
        if (payload > signed_keymax::bl2_payload) return ZET_E_SIGFIX_BL2_PAYLOAD;
        payload = signed_keymax::bl2_payload;
    }
    // The payload and the signing key's data must share the image behind its fixed areas.
    const uint32_t fixed = signed_image::key_data_offset;
    // Must precede the key_room subtraction, which is unsigned and would wrap to a huge room if
    // the payload were too long.
    if (payload > signed_keymax::image_size - fixed) {
        printf("zet log : fatal error! block here...\n");
        return ZET_E_SIGFIX_BLOCK;
    }
    std::vector<uint8_t> payload_bytes(payload);
    if (fread(payload_bytes.data(), 1, size_t(in_size), src.get()) != size_t(in_size)) return ZET_E_SIGFIX_READ;
    src.reset();

    zet_rsa_holder key;
    if (zet_tq_load_rsa_key_file(key.get(), key_path) != 0) return ZET_E_SIGFIX_KEY_LOAD;
    key_record_hdr rec;
    zet_place_key_record(&rec);
    std::vector<uint8_t> key_bytes(key_data::max_block + 16);
    // The leading 0 asks for the key data as well as the record, and `fixed` is the image offset
    // to which that data is copied below.
    int built = zet_create_key_from_file_x(0, key_path, key_bytes.data(), &rec, int(fixed));
    if (built <= 0) return ZET_E_SIGFIX_KEY_RECORD;
    // The key area takes all that the payload leaves, 1832 - fixed for a 416-byte payload, so the
    // payload closes the image, where membership looks for it.
    uint32_t key_room = signed_keymax::image_size - payload - fixed;
    if (uint32_t((built + 15) & ~15) > key_room) {
        printf("zet log : fatal error! block here...\n");
        return ZET_E_SIGFIX_BLOCK;
    }

    sig_image_hdr hdr = {};
    hdr.magic = signed_image_magic;
    hdr.header_length = signed_image::header_size;
    hdr.key_index = uint8_t(index);
    hdr.fixed10 = hdr.fixed11 = 1;
    hdr.sig_type = 1;
    hdr.sig_offset = signed_image::header_size;
    hdr.sig_length = signed_image::sig_slot;
    hdr.key_type = rec.key_type;
    hdr.key_offset = signed_image::key_area_offset;
    hdr.key_length = key_room + sizeof(key_record_hdr);
    // The second signed range starts right behind the signature itself, not behind its slot. With
    // a key shorter than the slot, the zero bytes left in the slot are therefore signed too.
    hdr.range2_start = signed_image::header_size + uint32_t(key->len);
    hdr.payload_offset = signed_image::key_area_offset + hdr.key_length;
    hdr.payload_length = payload;
    hdr.total_length = signed_image::header_size + signed_image::sig_slot + hdr.key_length + payload;
    hdr.range2_length = hdr.total_length - hdr.range2_start;

    std::vector<uint8_t> image(hdr.total_length);
    memcpy(image.data(), &hdr, sizeof hdr);
    memcpy(image.data() + signed_image::key_area_offset, &rec, sizeof rec);
    memcpy(image.data() + fixed, key_bytes.data(), size_t(built));
    memcpy(image.data() + hdr.payload_offset, payload_bytes.data(), payload);

    uint8_t digest[32];
    zet_sha256 sha;
    // Hashes the header and then everything behind the signature, skipping only the signature
    // bytes, which do not exist yet. The header must be final by now: a field changed later would
    // break the signature.
    sha.update(image.data(), signed_image::header_size);
    sha.update(image.data() + hdr.range2_start, hdr.range2_length);
    sha.finish(digest);
    if (int ret = zet_rsa_pkcs1_sign_sha256(key.get(), digest, image.data() + signed_image::header_size)) return ret;

    zet_file_ptr dst = zet_create_file(out, zet_create::truncate);
    if (!dst) return ZET_E_SIGFIX_OPEN;
    zet_output_guard guard(out);
    const uint8_t front[signed_image::front_size] = {};
    // Writes 16 zero bytes and then the image. The close is tested as well, since buffered bytes
    // may fail to reach the file only then; finish() is reached only after all three succeed.
    if (!zet_write_all(dst.get(), front, sizeof front) || !zet_write_all(dst.get(), image.data(), image.size()) ||
        !zet_close_checked(dst))
        return ZET_E_SIGFIX_WRITE;
    guard.finish();
    return 0;
}

// Builds both matrices, writes them as a temporary pair next to the output and has that pair
// checked and signed by path. The root matrix goes first, the order membership expects.
int zet_key_max_sig_v3(const char* const path[keysig_slot::count])
{
    const char* skey = path[keysig_slot::skey];
    const char* output = path[keysig_slot::output];
    if (!skey || !output) return ZET_E_KEYSIG_NO_SKEY;

    std::string pair_name;
    if (int ret = zet_make_name(pair_name, "%s.tmp", output)) return ret;
    zet_temp_file pair;
    if (int ret = zet_temp_create_named(pair, pair_name)) return ret;

    keymax_block matrices[2];
    // build_matrix reads four entries from this pointer on, so the four root slots must be
    // consecutive in keysig_slot, and so must the four user slots.
    if (int ret = build_matrix(matrices[0], path + keysig_slot::rkey1)) return ret;
    if (int ret = build_matrix(matrices[1], path + keysig_slot::ukey1)) return ret;
    zet_file_ptr f = zet_create_file(pair.c_str(), zet_create::truncate);
    // The pair has to be closed before the next calls, which open it again by name and would
    // otherwise miss buffered bytes.
    if (!f || !zet_write_all(f.get(), matrices, sizeof matrices) || !zet_close_checked(f))
        return ZET_E_KEYSIG_PAIR_WRITE;

    if (int ret = zet_sig_key_check_v3(pair.c_str(), skey, keymax::root, nullptr)) return ret;
    return zet_signature_file_fix_v3(pair.c_str(), skey, output);
}
