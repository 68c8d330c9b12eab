// Keymax signing and key membership checks, and checking a key package before it is used: in
// memory, so a package on a read-only mount checks as any other and its private numbers never
// leave the process.
#include "keys/signer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "keys/key_record.h"
#include "keys/keys_errors.h"
#include "keys/rsa_key.h"
#include "util/crypto.h"
#include "util/failure.h"
#include "util/file_handle.h"
#include "util/input_file.h"

namespace {

namespace signed_keymax {
constexpr uint32_t image_size = keymax::signed_file_size - signed_image::front_size;  // 2248
constexpr uint32_t bl2_payload = 0xB000;  // the payload size an output named bl2.encrypt asks for
constexpr const char* bl2_output_name = "bl2.encrypt";
}  // namespace signed_keymax

// The payload and the key data do not fit the signed image.
int image_too_small()
{
    printf("zet log : fatal error! block here...\n");
    return ZET_E_SIGFIX_BLOCK;
}

// The third-generation check self-tests the key; the second-generation one only makes the test's draws.
int membership(std::span<const uint8_t> keymax, std::span<const uint8_t> key_file, int selector, int* position, bool v3)
{
    if (keymax.size() != keymax::pair_size && keymax.size() != keymax::signed_file_size)
        return ZET_E_MEMBER_KMX_SIZE;
    keymax_block block;
    size_t at = keymax.size() - (selector == keymax::root ? keymax::pair_size : keymax::block_size);
    memcpy(&block, keymax.data() + at, sizeof block);

    {
        zet_key_file key;
        if (key.load(key_file) != 0) return ZET_E_MEMBER_KEY_LOAD;
        if (!v3)
            zet_rsa_key_verify_draws(key.length());
        else if (int ret = zet_rsa_key_check(key.key(), key.binary_form(), zet_check_private))
            return ret;
    }

    key_record_hdr rec;
    zet_place_key_record(&rec);
    std::vector<uint8_t> data(key_data::max_block);
    (v3 ? zet_create_key_from_bytes_x : zet_create_key_from_bytes)(1, key_file, data.data(), &rec, 0);
    // Without a record there is no digest, and a zero body must not match an empty slot.
    if (rec.key_type < 1 + key_type_hash_offset || rec.key_type > 4 + key_type_hash_offset)
        return ZET_E_MEMBER_KEY_RECORD;

    return zet_key_match_check(&block, rec.body, position) == 0 ? 0 : ZET_E_MEMBER_NO_MATCH;
}

// A key that gives no record would enter the matrix as an empty slot that every later reader
// refuses; such a keymax is refused here, where the user can still see which file it was.
int build_matrix(keymax_block& block, const std::span<const uint8_t> keys[keymax::records],
                 const std::string names[keymax::records])
{
    memset(&block, 0, sizeof block);
    block.hdr.magic = keymax_magic;
    block.hdr.version = 1;
    block.hdr.header_size = sizeof(keymax_hdr);
    block.hdr.block_size = sizeof(keymax_block);
    block.hdr.record_count = keymax::records;
    block.hdr.record_size = sizeof(key_record_hdr);
    std::vector<uint8_t> data(key_data::max_block);
    for (size_t i = 0; i < keymax::records; ++i) {
        zet_place_key_record(&block.records[i]);
        zet_create_key_from_bytes_x(1, keys[i], data.data(), &block.records[i], 0);
        if (block.records[i].key_type == 0) {
            printf("zet log : no key record can be built from key file %s!\n", names[i].c_str());
            return zet_fail_what(ZET_E_KEYSIG_KEY_RECORD, "not a binary key file a key record can be built from",
                                 names[i]);
        }
    }
    return 0;
}

// A part the package is too short to hold is empty, so the checks below refuse it.
std::span<const uint8_t> part(std::span<const uint8_t> package, size_t offset, size_t count)
{
    return package.size() >= offset + count ? package.subspan(offset, count) : std::span<const uint8_t>();
}

}  // namespace

int zet_sig_key_check_v3(std::span<const uint8_t> keymax, std::span<const uint8_t> key_file, int selector,
                         int* position)
{
    return membership(keymax, key_file, selector, position, true);
}

int zet_sig_key_check(std::span<const uint8_t> keymax, std::span<const uint8_t> key_file, int selector)
{
    // Only ever asked just before the third-generation check of the same key, whose self-test then
    // decides; the draws of the test it once ran here are still made.
    return membership(keymax, key_file, selector, nullptr, false);
}

int zet_key_max_sig_v3(const zet_keysig_request& request, std::vector<uint8_t>& out)
{
    if (!request.signing_key) return ZET_E_KEYSIG_NO_SKEY;
    zet_key_file& key = *request.signing_key;
    keymax_block matrices[2];
    if (int ret = build_matrix(matrices[0], request.keys, request.names)) return ret;
    if (int ret = build_matrix(matrices[1], request.keys + keymax::records, request.names + keymax::records))
        return ret;
    const auto in = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(matrices), sizeof matrices);
    // The signing key is checked twice, as it always was: both checks draw their test blocks from
    // rand(), and the record stamp drawn after them must stay the number it has always been.
    if (int ret = zet_sig_key_check_v3(in, key.bytes(), keymax::root, nullptr)) return ret;
    int index = 0;
    if (int ret = zet_sig_key_check_v3(in, key.bytes(), keymax::root, &index)) return ret;

    if (in.size() > signed_keymax::image_size) return image_too_small();
    uint32_t payload = uint32_t((in.size() + 15) & ~size_t(15));
    if (request.output_name == signed_keymax::bl2_output_name) {
        if (payload > signed_keymax::bl2_payload) return ZET_E_SIGFIX_BL2_PAYLOAD;
        payload = signed_keymax::bl2_payload;
    }
    // The payload and the signing key's data must share the image behind its fixed areas.
    const uint32_t fixed = signed_image::key_data_offset;
    if (payload > signed_keymax::image_size - fixed) return image_too_small();

    if (!key.key() || key.length() == 0) return ZET_E_SIGFIX_KEY_LOAD;
    key_record_hdr rec;
    zet_place_key_record(&rec);
    std::vector<uint8_t> key_bytes(key_data::max_block + 16);
    int built = zet_create_key_from_bytes_x(0, key.bytes(), key_bytes.data(), &rec, int(fixed));
    if (built <= 0) return ZET_E_SIGFIX_KEY_RECORD;
    uint32_t key_room = signed_keymax::image_size - payload - fixed;
    if (uint32_t((built + 15) & ~15) > key_room) return image_too_small();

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
    hdr.range2_start = signed_image::header_size + uint32_t(key.length());
    hdr.payload_offset = signed_image::key_area_offset + hdr.key_length;
    hdr.payload_length = payload;
    hdr.total_length = signed_image::header_size + signed_image::sig_slot + hdr.key_length + payload;
    hdr.range2_length = hdr.total_length - hdr.range2_start;

    out.assign(signed_image::front_size + hdr.total_length, 0);
    uint8_t* image = out.data() + signed_image::front_size;
    memcpy(image, &hdr, sizeof hdr);
    memcpy(image + signed_image::key_area_offset, &rec, sizeof rec);
    memcpy(image + fixed, key_bytes.data(), size_t(built));
    if (!in.empty()) memcpy(image + hdr.payload_offset, in.data(), in.size());

    uint8_t digest[32];
    zet_sha256 sha;
    sha.update(image, signed_image::header_size);
    sha.update(image + hdr.range2_start, hdr.range2_length);
    sha.finish(digest);
    if (int ret = key.signer().sign(digest, image + signed_image::header_size)) {
        out.clear();
        return ret;
    }
    return 0;
}

int zet_key_package_check(std::span<const uint8_t> package, const std::string& name)
{
    // The check once cut the package into two files whose names each drew a rand() number; the
    // draws stay, so every number drawn after a check is the one it has always been.
    zet_temp_draw_rand();
    zet_temp_draw_rand();

    const auto key_part = part(package, key_package::key_offset, key_package::key_size);
    const auto keymax_part = part(package, key_package::keymax_offset, key_package::keymax_size);
    if (zet_sig_key_check(keymax_part, key_part, keymax::user) == 0) {
        printf("zet log : ERROR ! key file [%s] is v2 but used as v3!\n", name.c_str());
        return zet_fail_what(ZET_E_BLOB_V2, "the package's keymax holds second-generation digests", name);
    }
    int ret = zet_sig_key_check_v3(keymax_part, key_part, keymax::user, nullptr);
    switch (ret) {
    case 0: return 0;
    case ZET_E_MEMBER_NO_MATCH: return zet_fail_what(ret, "the keymax does not list the package's user key", name);
    case ZET_E_MEMBER_KMX_SIZE: return zet_fail_what(ret, "not a key package (6976 bytes)", name);
    case ZET_E_MEMBER_KEY_LOAD:
    case ZET_E_MEMBER_KEY_RECORD: return zet_fail_what(ret, "the package holds no user key that loads", name);
    default: return zet_fail_what(ret, "the package's user key fails its self-test", name);
    }
}

int zet_key_package_load(const std::string& path, zet_key_package& out, int code)
{
    if (int ret = zet_read_file(path, out.bytes, key_package::size, code)) return ret;
    if (out.bytes.size() != key_package::size)
        return zet_fail_what(code, "not a key package (" + std::to_string(key_package::size) + " bytes)", path);
    if (int ret = zet_key_package_check(out.bytes, path)) return ret;
    if (int ret = out.user_key.load(out.bytes))
        return zet_fail_what(ret, "the package's user key does not load", path);
    return 0;
}

int zet_aes_key_file_read(const std::string& path, uint8_t key[key_package::aes_size], int open_code, int size_code)
{
    zet_input_file in;
    if (int ret = in.open(path, open_code)) return ret;
    const long long size = in.size();
    if (size != (long long)key_package::aes_size && size != (long long)key_package::size)
        return zet_fail_what(size_code,
                             "not an AES key: expected 32 or " + std::to_string(key_package::size) + " bytes, found " +
                                 std::to_string(size),
                             path);
    errno = 0;
    if (fseek(in.stream(), long(size - (long long)key_package::aes_size), SEEK_SET) != 0 ||
        fread(key, 1, key_package::aes_size, in.stream()) != key_package::aes_size)
        return zet_fail(open_code, path, errno ? errno : EIO);
    return 0;
}
