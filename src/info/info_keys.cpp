// SPDX-License-Identifier: Apache-2.0
// --info of key files, AES keys, keymaxes and key packages.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "info/info_kinds.h"
#include "info/info_errors.h"
#include "format/key_file.h"
#include "format/key_record.h"
#include "keys/keys_errors.h"
#include "keys/rsa_key.h"
#include "keys/signer.h"
#include "keys/standard_key.h"
#include "crypto/crypto.h"
#include "util/failure.h"
#include "util/le_bytes.h"
#include "crypto/rsa_verify.h"
#include "util/fill_source.h"

namespace {

void keymax_file(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& r)
{
    r.kind = "keymax";
    sig_image_hdr hdr;
    memcpy(&hdr, file.data() + signed_image::front_size, sizeof hdr);
    r.part("front", 0, signed_image::front_size);
    r.part("image header", signed_image::front_size, signed_image::header_size);
    r.part("signature", signed_image::front_size + signed_image::header_size, hdr.sig_length);
    r.part("root matrix", file.size() - keymax::pair_size, keymax::block_size);
    r.part("user matrix", file.size() - keymax::block_size, keymax::block_size);
    zet_info_describe_keymax(file, "", r);
    zet_info_root_hash_check(r, file, keys);
}

void key_package_file(std::span<const uint8_t> file, zet_info_report& r)
{
    r.kind = "key-package";
    r.part("user key", key_package::key_offset, key_package::key_size);
    r.part("keymax", key_package::keymax_offset, key_package::keymax_size);
    r.part("AES key", key_package::aes_offset, key_package::aes_size);
    const auto kmx = file.subspan(key_package::keymax_offset, key_package::keymax_size);
    zet_info_keys own;
    own.keymax = kmx;
    zet_key_file_describe_key(file, {"key-package", true, true, zet_check_private}, "user", own, r);
    zet_info_key aes;
    aes.role = "aes";
    aes.fingerprint = zet_info_sha256_hex(file.data() + key_package::aes_offset, key_package::aes_size);
    r.keys.push_back(aes);
    zet_info_describe_keymax(kmx, "keymax ", r);
    // The membership check of the signers, without the package check's message on stdout. The
    // keymax lists the key by the digest of one generation (the second's covers only the modulus
    // and the exponent), which tells the package's generation; the signers take only the third.
    const auto user_key = file.first(key_package::key_size);
    // A token key's self-test needs the token, which --info leaves shut: its listing is read from
    // the position its record digest has in the user matrix.
    const bool in_token = !zet_token_reference(user_key).empty();
    const auto user = std::find_if(r.keys.begin(), r.keys.end(), [](const zet_info_key& k) { return k.role == "user"; });
    const bool listed_by_digest = user != r.keys.end() && user->position.rfind("user ", 0) == 0;
    const int listed = in_token ? (listed_by_digest ? 0 : ZET_E_MEMBER_NO_MATCH)
                                : zet_keymax_lists_key(kmx, user_key, keymax::user, nullptr, zet_run_fill_source());
    r.check("user key listed in the keymax's user matrix", listed);
    if (listed == 0) {
        r.generation = 3;
    } else if (zet_keymax_lists_second_generation_key(kmx, user_key, keymax::user, zet_run_fill_source()) == 0) {
        r.generation = 2;
        r.field("note", "the keymax lists the user key by its second-generation digest only, which the signers refuse");
    }
    zet_failure_clear();
}

}  // namespace

bool zet_info_key_kinds(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& r)
{
    const size_t n = file.size();
    if (n == key_package::size && get_le32(file.data() + key_package::keymax_offset + signed_image::front_size) ==
                                      signed_image_magic) {
        key_package_file(file, r);
        return true;
    }
    if (n == keymax::signed_file_size && get_le32(file.data() + signed_image::front_size) == signed_image_magic &&
        get_le32(file.data() + keymax::signed_file_size - keymax::pair_size) == keymax_magic) {
        keymax_file(file, keys, r);
        return true;
    }
    // Their sizes tell those two apart from every key file form.
    return zet_key_file_describe(file, keys, r);
}

// Shared by every family that meets a keymax.

std::string zet_info_keymax_position(std::span<const uint8_t> kmx, const uint8_t digest[32])
{
    if (kmx.size() != keymax::signed_file_size) return {};
    for (int matrix : {keymax::root, keymax::user}) {
        keymax_block block;
        memcpy(&block, kmx.data() + kmx.size() - (matrix == keymax::root ? keymax::pair_size : keymax::block_size),
               sizeof block);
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
        keymax_block block;
        memcpy(&block, kmx.data() + kmx.size() - (matrix == keymax::root ? keymax::pair_size : keymax::block_size),
               sizeof block);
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
    const uint8_t* image = kmx.data() + signed_image::front_size;
    const size_t room = kmx.size() - signed_image::front_size;
    sig_image_hdr hdr;
    memcpy(&hdr, image, sizeof hdr);
    if (uint64_t(hdr.key_offset) + sizeof(key_record_hdr) <= room) {
        const uint16_t data_at =
            get_le16(image + hdr.key_offset + offsetof(key_record_hdr, body) + offsetof(key_record_body, data_offset));
        if (size_t(data_at) + verifier_key::size <= room)
            r.keys.push_back(zet_info_verifier_key(image + data_at, (std::string(prefix) + "signer").c_str(), kmx));
    }
    uint8_t hash[32];
    if (r.root_key_hash.empty() && zet_load_sha2_from_keymax(kmx.data(), hash, keymax::root) == 0)
        r.root_key_hash = zet_info_hex(hash, sizeof hash);
    r.check(std::string(prefix) + "signature by its root key", zet_keymax_check(kmx, r.file),
            "signed by root key " + std::to_string(hdr.key_index + 1) + " of its own root matrix");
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
