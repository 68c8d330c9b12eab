// SPDX-License-Identifier: Apache-2.0
// Keymax signing and key membership checks, and checking a key package before it is used: in
// memory, so a package on a read-only mount checks as any other and its private numbers never
// leave the process.
#include "keys/signer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "format/key_record.h"
#include "keys/keys_errors.h"
#include "keys/pkcs11_signer.h"
#include "keys/rsa_key.h"
#include "crypto/crypto.h"
#include "util/failure.h"
#include "util/file_handle.h"
#include "util/input_file.h"
#include "util/le_bytes.h"
#include "crypto/rsa_verify.h"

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
    return ZET_E_KEYMAX_SIGN_BLOCK;
}

// 0 when the key file's record digest is one of the block's records. Draws nothing.
int listed(const keymax_block& block, std::span<const uint8_t> key_file, bool v3, int* position)
{
    key_record_hdr rec;
    zet_place_key_record(&rec);
    std::vector<uint8_t> data(key_data::max_block);
    zet_build_key_record(v3 ? zet_key_generation::third : zet_key_generation::second, 1, key_file, data.data(), &rec, 0,
                         nullptr);
    // Without a record there is no digest, and a zero body must not match an empty slot.
    if (rec.key_type < 1 + key_type_hash_offset || rec.key_type > 4 + key_type_hash_offset)
        return ZET_E_MEMBER_KEY_RECORD;
    return zet_key_match_check(&block, rec.body, position) == 0 ? 0 : ZET_E_MEMBER_NO_MATCH;
}

// The third-generation check self-tests the key; the second-generation one only marks where its
// test once was.
int membership(std::span<const uint8_t> keymax, std::span<const uint8_t> key_file, int selector, int* position, bool v3,
               zet_fill_source& fill, zet_key_file* loaded = nullptr)
{
    if (keymax.size() != keymax::pair_size && keymax.size() != keymax::signed_file_size)
        return ZET_E_MEMBER_KMX_SIZE;
    keymax_block block;
    size_t at = keymax.size() - (selector == keymax::root ? keymax::pair_size : keymax::block_size);
    memcpy(&block, keymax.data() + at, sizeof block);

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

    return listed(block, key_file, v3, position);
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
        zet_build_key_record(zet_key_generation::third, 1, keys[i], data.data(), &block.records[i], 0, nullptr);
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

// The matrix of a whole signed keymax file that `selector` names, where every reader takes it.
keymax_block matrix_of(std::span<const uint8_t> file, int selector)
{
    keymax_block block;
    memcpy(&block, file.data() + file.size() - (selector == keymax::root ? keymax::pair_size : keymax::block_size),
           sizeof block);
    return block;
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
std::string header_fault(const sig_image_hdr& h, const uint8_t* image)
{
    constexpr uint32_t size = keymax::signed_file_size - signed_image::front_size;  // 2248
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
    if (uint64_t(h.key_offset) + sizeof(key_record_hdr) > size) return "the key record lies past the image";
    const uint16_t data_at =
        get_le16(image + h.key_offset + offsetof(key_record_hdr, body) + offsetof(key_record_body, data_offset));
    if (size_t(data_at) + verifier_key::size > size) return "the key data lies past the image";
    const uint32_t words = rsa_key_words(image + data_at);
    if (words != 32 && words != 64 && words != 128)
        return "the key data holds " + std::to_string(words) + " words, expected 32, 64 or 128";
    if (h.range2_start != signed_image::header_size + 4 * words)
        return expected_found("signed range start", signed_image::header_size + 4 * words, h.range2_start);
    if (data_at < h.range2_start) return "the key data lies outside the signed range";
    if (h.payload_offset != size - keymax::pair_size || h.payload_length != keymax::pair_size)
        return "the matrix pair is not the last " + std::to_string(keymax::pair_size) + " bytes: payload at " +
               std::to_string(h.payload_offset) + ", " + std::to_string(h.payload_length) + " bytes";
    return {};
}

}  // namespace

int zet_keymax_check(std::span<const uint8_t> file, const std::string& name)
{
    if (file.size() != keymax::signed_file_size)
        return zet_fail_what(ZET_E_KMX_FILE_SIZE,
                             expected_found("not a signed keymax: size", keymax::signed_file_size, file.size()), name);
    const uint8_t* image = file.data() + signed_image::front_size;
    sig_image_hdr hdr;
    memcpy(&hdr, image, sizeof hdr);
    if (std::string fault = header_fault(hdr, image); !fault.empty())
        return zet_fail_what(ZET_E_KMX_IMAGE_HEADER, "not a signed keymax: " + fault, name);

    uint8_t hash[32];
    for (int selector : {keymax::root, keymax::user})
        if (int ret = zet_load_sha2_from_keymax(file.data(), hash, selector))
            return zet_fail_what(ret,
                                 std::string("the ") + (selector == keymax::root ? "root" : "user") +
                                     " matrix is malformed (" + matrix_fault(ret) + ")",
                                 name);

    const uint8_t* key = image + get_le16(image + hdr.key_offset + offsetof(key_record_hdr, body) +
                                          offsetof(key_record_body, data_offset));
    if (!zet_signed_image_digest({image, keymax::signed_file_size - signed_image::front_size}, hdr, hash))
        return zet_fail_what(ZET_E_KMX_IMAGE_HEADER, "not a signed keymax: its second range lies outside it", name);
    uint32_t ws[verifier_key::max_workspace_words];
    if (!rsa_verify(key, image + signed_image::header_size, hash, ws))
        return zet_fail_what(ZET_E_KMX_SIGNATURE,
                             "the keymax signature does not verify under the key it carries (damaged, or changed "
                             "after signing)",
                             name);

    // The digest the matrix lists a key by: SHA-256 over its whole key data.
    zet_sha256_digest(key, verifier_key::size, hash);
    const keymax_block root = matrix_of(file, keymax::root);
    int listed_at = -1;
    if (zet_key_match_check(&root, hash, &listed_at) != 0)
        return zet_fail_what(ZET_E_KMX_NOT_ROOT_KEY, "the keymax is signed by a key its root matrix does not list",
                             name);
    if (hdr.key_index >= keymax::records || memcmp(root.records[hdr.key_index].body, hash, sizeof hash) != 0)
        return zet_fail_what(ZET_E_KMX_KEY_INDEX,
                             "the header names root key " + std::to_string(hdr.key_index + 1) +
                                 ", but the keymax is signed by root key " + std::to_string(listed_at + 1),
                             name);
    return 0;
}

int zet_key_private_check(zet_key_file& key, const std::string& name)
{
    const zet_signer signer = key.signer();
    if (!key.key() || signer.length < 2)
        return zet_fail_what(ZET_E_KEY_NOT_PRIVATE, "the key file holds no key", name);
    // Numbers that passed the library's consistency check as the key loaded (N = PQ, DE = 1 modulo
    // P-1 and Q-1, the CRT values) are one key pair; the rest are proven by one seal, which the
    // signer opens again with the public key, of a fixed block below N (its first byte is zero) so
    // that nothing is drawn.
    if (key.fast()) return 0;
    std::vector<uint8_t> block(signer.length), done(signer.length);
    for (size_t i = 1; i < block.size(); ++i) block[i] = uint8_t(0xA5 ^ (i * 29));
    // A key in a token or behind a signer program is proven by a signature over the block, which
    // every such key makes (one allowed to sign only refuses the raw seal); the holder's refusal
    // has said why, and is no sign of numbers of different keys.
    if (key.private_elsewhere()) {
        uint8_t digest[32];
        zet_sha256_digest(block.data(), block.size(), digest);
        return signer.sign(digest, done.data());
    }
    if (signer.seal_block(block.data(), done.data()) != 0)
        return zet_fail_what(ZET_E_KEY_NOT_PRIVATE,
                             "not a private key: its private numbers do not undo its public key (a public-key file, "
                             "or numbers of different keys)",
                             name);
    return 0;
}

int zet_signing_keys_check(zet_key_file& key, const std::string& key_name, std::span<const uint8_t> keymax,
                           const std::string& keymax_name)
{
    if (int ret = zet_keymax_check(keymax, keymax_name)) return ret;
    // A key file no record can be built from (text, three numbers) cannot be listed, nor can it
    // sign: the record builder of the signing step refuses it with its own message.
    if (listed(matrix_of(keymax, keymax::user), key.bytes(), true, nullptr) == ZET_E_MEMBER_NO_MATCH)
        return zet_fail_what(ZET_E_KMX_USER_NOT_LISTED,
                             key_name == keymax_name ? "the keymax does not list the package's user key"
                                                     : "the keymax does not list the user key " + key_name,
                             keymax_name);
    return zet_key_private_check(key, key_name);
}

int zet_key_package_verify(zet_key_package& package, const std::string& name)
{
    if (package.bytes.size() != key_package::size)
        return zet_fail_what(ZET_E_MEMBER_KMX_SIZE,
                             expected_found("not a key package: size", key_package::size, package.bytes.size()), name);
    return zet_signing_keys_check(package.user_key, name, package.keymax(), name);
}

int zet_signing_key_file_check(zet_key_file& key, const std::string& name)
{
    if (key.bytes().size() != key_package::size) return zet_key_private_check(key, name);
    const auto keymax = std::span<const uint8_t>(key.bytes()).subspan(key_package::keymax_offset, key_package::keymax_size);
    return zet_signing_keys_check(key, name, keymax, name);
}

int zet_key_source_check(std::span<const uint8_t> key_file, const std::string& name)
{
    if (key_file.size() != key_package::size) return 0;
    zet_key_package package;
    package.bytes.assign(key_file.begin(), key_file.end());
    if (int ret = package.user_key.load(package.bytes))
        return zet_key_load_failure(ret, ret, "the key package holds no key that loads", name);
    return zet_key_package_verify(package, name);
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

namespace {

// The membership check of a signing key whose private half is elsewhere: the numbers its
// self-test would draw are drawn all the same, so the record stamp drawn after them is the one a
// signing run with the private key gives.
int public_membership(std::span<const uint8_t> matrices, zet_key_file& key, int* position, zet_fill_source& fill)
{
    const size_t len = key.key() ? key.length() : 0;
    if (len == 0 || zet_rsa_test_bytes % len) return ZET_E_VERIFY_KEY_LENGTH;
    for (size_t i = 1; i < zet_rsa_test_bytes; ++i)
        if (i % len) fill.next_byte();
    keymax_block root;
    memcpy(&root, matrices.data(), sizeof root);
    return listed(root, key.bytes(), true, position);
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

    if (in.size() > signed_keymax::image_size) return image_too_small();
    uint32_t payload = uint32_t((in.size() + 15) & ~size_t(15));
    if (request.output_name == signed_keymax::bl2_output_name) {
        if (payload > signed_keymax::bl2_payload) return ZET_E_KEYMAX_SIGN_BL2_PAYLOAD;
        payload = signed_keymax::bl2_payload;
    }
    // The payload and the signing key's data must share the image behind its fixed areas.
    const uint32_t fixed = signed_image::key_data_offset;
    if (payload > signed_keymax::image_size - fixed) return image_too_small();

    if (!key.key() || key.length() == 0) return ZET_E_KEYMAX_SIGN_KEY_LOAD;
    key_record_hdr rec;
    zet_place_key_record(&rec);
    std::vector<uint8_t> key_bytes(key_data::max_block + 16);
    int built =
        zet_build_key_record(zet_key_generation::third, 0, key.bytes(), key_bytes.data(), &rec, int(fixed), &fill);
    if (built <= 0) return ZET_E_KEYMAX_SIGN_KEY_RECORD;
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

int zet_key_package_check(std::span<const uint8_t> package, const std::string& name, zet_fill_source& fill,
                          zet_key_file* user_key)
{
    fill.at(zet_draw_point::key_package_check);

    const auto key_part = part(package, key_package::key_offset, key_package::key_size);
    const auto keymax_part = part(package, key_package::keymax_offset, key_package::keymax_size);
    if (zet_keymax_lists_second_generation_key(keymax_part, key_part, keymax::user, fill) == 0) {
        printf("zet log : ERROR ! key file [%s] is v2 but used as v3!\n", name.c_str());
        return zet_fail_what(ZET_E_PACKAGE_CHECK_SECOND_GEN, "the package's keymax holds second-generation digests", name);
    }
    int ret = zet_keymax_lists_key(keymax_part, key_part, keymax::user, nullptr, fill, user_key);
    switch (ret) {
    case 0: return 0;
    case ZET_E_MEMBER_NO_MATCH: return zet_fail_what(ret, "the keymax does not list the package's user key", name);
    case ZET_E_MEMBER_KMX_SIZE: return zet_fail_what(ret, "not a key package (6976 bytes)", name);
    case ZET_E_MEMBER_KEY_LOAD:
    case ZET_E_MEMBER_KEY_RECORD: return zet_fail_what(ret, "the package holds no user key that loads", name);
    default: return zet_key_load_failure(ret, ret, "the package's user key fails its self-test", name);
    }
}

int zet_key_package_load(const std::string& path, zet_key_package& out, int code, zet_fill_source& fill)
{
    if (int ret = zet_read_file(path, out.bytes, key_package::size, code)) return ret;
    if (out.bytes.size() != key_package::size)
        return zet_fail_what(code, "not a key package (" + std::to_string(key_package::size) + " bytes)", path);
    // A user key in a token (or behind a signer program) is opened first, so that the package's
    // self-test runs through it; opening draws nothing, so the numbers drawn are those of a package
    // that holds its key.
    const bool in_token = zet_private_key_elsewhere(out.bytes);
    if (in_token) {
        if (int ret = out.user_key.load(out.bytes)) return zet_key_load_failure(ret, ret, "the package's user key does not load", path);
    }
    if (int ret = zet_key_package_check(out.bytes, path, fill, in_token ? &out.user_key : nullptr)) return ret;
    if (!in_token) {
        if (int ret = out.user_key.load(out.bytes)) return zet_fail_what(ret, "the package's user key does not load", path);
    }
    return zet_key_package_verify(out, path);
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
    // A package is taken for its AES key, but its keymax must still be one a device boots with.
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    errno = 0;
    if (fread(bytes.data(), 1, bytes.size(), in.stream()) != bytes.size())
        return zet_fail(open_code, path, errno ? errno : EIO);
    if (bytes.size() == key_package::size) {
        if (int ret = zet_keymax_check(std::span(bytes).subspan(key_package::keymax_offset, key_package::keymax_size), path))
            return ret;
    }
    memcpy(key, bytes.data() + bytes.size() - key_package::aes_size, key_package::aes_size);
    explicit_bzero(bytes.data(), bytes.size());
    return 0;
}
