// SPDX-License-Identifier: Apache-2.0
// Building and signing the keymax of --keysig, and checking a signed keymax given as an artefact.
#include "format/keymax.h"

#include <cstring>

#include "crypto/crypto.h"
#include "format/loaded_key.h"
#include "verify/verify_errors.h"
#include "format/signed_image.h"
#include "keys/keys_errors.h"
#include "keys/rsa_key.h"
#include "util/failure.h"

namespace {

namespace signed_keymax {
constexpr uint32_t bl2_payload = 0xB000;  // the payload size an output named bl2.encrypt asks for
constexpr const char* bl2_output_name = "bl2.encrypt";
}  // namespace signed_keymax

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
        zet_build_key_record(zet_key_generation::third, 1, keys[i], data.data(), &block.records[i], 0, nullptr);
        if (block.records[i].key_type == 0)
            return zet_fail_what(ZET_E_KEYSIG_KEY_RECORD, "not a binary key file a key record can be built from",
                                 names[i]);
    }
    return 0;
}

// The membership check of a signing key whose private half is elsewhere: the numbers its
// self-test would draw are drawn all the same, so the record stamp drawn after them is the one a
// signing run with the private key gives.
int public_membership(std::span<const uint8_t> matrices, zet_key_file& key, int* position, zet_fill_source& fill)
{
    const size_t len = key.key() ? key.length() : 0;
    if (len == 0 || zet_rsa_test_bytes % len) return ZET_E_VERIFY_KEY_LENGTH;
    for (size_t i = 1; i < zet_rsa_test_bytes; ++i)
        if (i % len) fill.next_byte();
    return zet_matrix_lists_key_record(zet_keymax_matrix(matrices, keymax::root), key.bytes(), position);
}

// The signed keymax of `request` with its signature slot still zero, and the digest the
// signature goes over. With `self_test` the signing key is tested as a key about to sign;
// without, only its public half is used.
int build_keymax(const zet_keysig_request& request, zet_fill_source& fill, bool self_test, std::vector<uint8_t>& out,
                 uint8_t digest[32])
{
    if (!request.signing_key) return ZET_E_KEYSIG_NO_SKEY;
    zet_key_file& key = *request.signing_key;
    keymax_block matrices[2];
    if (int ret = build_matrix(matrices[0], request.keys, request.names)) return ret;
    if (int ret = build_matrix(matrices[1], request.keys + keymax::records, request.names + keymax::records))
        return ret;
    const auto in = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(matrices), sizeof matrices);
    static_assert(sizeof matrices == keymax::pair_size);
    // The signing key is checked twice: both checks draw their test blocks, so the record stamp
    // drawn after them stays the number earlier releases drew and signed keymax files keep their bytes.
    int index = 0;
    if (self_test) {
        if (int ret = zet_keymax_lists_key(in, key.bytes(), keymax::root, nullptr, fill, &key)) return ret;
        if (int ret = zet_keymax_lists_key(in, key.bytes(), keymax::root, &index, fill, &key)) return ret;
    } else {
        if (int ret = public_membership(in, key, nullptr, fill)) return ret;
        if (int ret = public_membership(in, key, &index, fill)) return ret;
    }

    // The payload and the key data must fit the signed image.
    if (in.size() > keymax::image_size) return ZET_E_KEYMAX_SIGN_BLOCK;
    uint32_t payload = uint32_t((in.size() + 15) & ~size_t(15));
    if (request.output_name == signed_keymax::bl2_output_name) {
        if (payload > signed_keymax::bl2_payload) return ZET_E_KEYMAX_SIGN_BL2_PAYLOAD;
        payload = signed_keymax::bl2_payload;
    }
    // The payload and the signing key's data must share the image behind its fixed areas.
    const uint32_t fixed = signed_image::key_data_offset;
    if (payload > keymax::image_size - fixed) return ZET_E_KEYMAX_SIGN_BLOCK;

    if (!key.key() || key.length() == 0) return ZET_E_KEYMAX_SIGN_KEY_LOAD;
    key_record_hdr rec;
    zet_place_key_record(&rec);
    std::vector<uint8_t> key_bytes(key_data::max_block + 16);
    int built =
        zet_build_key_record(zet_key_generation::third, 0, key.bytes(), key_bytes.data(), &rec, int(fixed), &fill);
    if (built <= 0) return ZET_E_KEYMAX_SIGN_KEY_RECORD;
    uint32_t key_room = keymax::image_size - payload - fixed;
    if (uint32_t((built + 15) & ~15) > key_room) return ZET_E_KEYMAX_SIGN_BLOCK;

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

    if (!zet_signed_image_digest({image, hdr.total_length}, hdr, digest))
        return zet_fail_what(ZET_E_KMX_IMAGE_HEADER, "the keymax's second range lies outside its image");
    return 0;
}

}  // namespace

int zet_keymax_sign(const zet_keysig_request& request, zet_fill_source& fill, std::vector<uint8_t>& out)
{
    uint8_t digest[32];
    if (int ret = build_keymax(request, fill, true, out, digest)) return ret;
    uint8_t* slot = out.data() + signed_image::front_size + signed_image::header_size;
    if (int ret = request.signing_key->signer().sign(digest, slot)) {
        out.clear();
        return ret;
    }
    return 0;
}

int zet_keymax_build_unsigned(const zet_keysig_request& request, zet_fill_source& fill, std::vector<uint8_t>& out)
{
    uint8_t digest[32];
    return build_keymax(request, fill, false, out, digest);
}

int zet_keymax_file_check(std::span<const uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result)
{
    result.kind = "signed keymax";
    if (!zet_artefact_keymax_part(result, keys)) return result.first_failure();
    if (!result.add("signed keymax", zet_keymax_check(file, "the keymax given as --input")))
        return result.first_failure();
    uint8_t mine[32], given[32];
    int ret = zet_load_sha2_from_keymax(file.data(), mine, keymax::root);
    if (ret == 0) ret = zet_load_sha2_from_keymax(keys.keymax.data(), given, keymax::root);
    if (ret == 0 && std::memcmp(mine, given, sizeof mine) != 0) ret = ZET_E_ART_ROOT_HASH;
    if (!result.add("root-key hash", ret) || !keys.user_key) return result.first_failure();
    // Listed by the digest of its whole key data, or in a keymax of second-generation digests by that one.
    ret = zet_artefact_key_listed(file, keys.user_key);
    const keymax_block user = zet_keymax_user_matrix(file);
    if (ret && keys.user_key_v2_digest && zet_key_match_check(&user, keys.user_key_v2_digest) == 0) {
        result.kind = "signed keymax of second-generation digests";
        ret = 0;
    }
    result.add("user key", ret);
    return result.first_failure();
}
