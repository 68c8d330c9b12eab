// SPDX-License-Identifier: Apache-2.0
#include "format/artefact_keys.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "crypto/crypto.h"
#include "crypto/rsa_verify.h"
#include "format/image_errors.h"
#include "format/key_package.h"
#include "format/key_record.h"
#include "keys/signer.h"
#include "util/le_bytes.h"
#include "verify/verify_errors.h"

// Supplies the steps that the artefact checks share. A key package is first turned into the
// pointers and spans the checks read, then each check adds its parts to a result, whose first
// nonzero code is the verdict. Adding a part returns whether it passed, so callers chain parts
// with && and stop at the first failure. The last functions carry keys and results over to the
// info report.
bool zet_artefact_result::add(std::string name, int code)
{
    parts.push_back({std::move(name), code});
    return code == 0;
}

int zet_artefact_result::first_failure() const
{
    for (const auto& p : parts)
        if (p.code) return p.code;
    return 0;
}

bool zet_verifier_key_whole(const uint8_t* key)
{
    // The count is in 32-bit words: 32, 64 and 128 words are 1024, 2048 and 4096 bits.
    const uint32_t words = rsa_key_words(key);
    return words == 32 || words == 64 || words == 128;
}

bool zet_signed_image_at(const uint8_t* p, size_t n, size_t at)
{
    // The length test comes first, so a buffer too short for the four magic bytes gives false
    // without being read.
    return n >= at + 4 && get_le32(p + at) == signed_image_magic;
}

keymax_block zet_keymax_user_matrix(std::span<const uint8_t> keymax)
{
    sig_image_hdr hdr;
    std::memcpy(&hdr, keymax.data() + signed_image::front_size, sizeof hdr);
    keymax_block user;
    // The user matrix is the second block of the payload, one block_size after its start. The
    // offset comes from the header and is not range-checked here, which is why the keymax must
    // have passed its check before.
    std::memcpy(&user, keymax.data() + signed_image::front_size + hdr.payload_offset + keymax::block_size, sizeof user);
    return user;
}

int zet_artefact_key_listed(std::span<const uint8_t> keymax, const uint8_t* key)
{
    uint8_t digest[32];
    zet_sha256_digest(key, verifier_key::size, digest);
    const keymax_block user = zet_keymax_user_matrix(keymax);
    return zet_key_match_check(&user, digest) == 0 ? 0 : ZET_E_ART_KEY_NOT_LISTED;
}

bool zet_artefact_keymax_part(zet_artefact_result& result, const zet_artefact_keys& keys)
{
    return result.add("keymax", zet_keymax_check(keys.keymax, "the given keymax"));
}

bool zet_artefact_package_parts(zet_artefact_result& result, const zet_artefact_keys& keys)
{
    return zet_artefact_keymax_part(result, keys) &&
           result.add("package key", keys.user_key && keys.aes ? 0 : ZET_E_ART_NEEDS_PACKAGE);
}

int zet_artefact_decrypt(const uint8_t* key, uint8_t* d, size_t n, size_t unit)
{
    zet_aes256_cbc cbc;
    if (cbc.set_key(key, false) != 0) return ZET_E_ART_DECRYPT;
    // Each unit starts again from a zero IV: with n 1040 and unit 512, the chains are 512, 512 and
    // 16 bytes long.
    for (size_t at = 0; at < n; at += unit) {
        uint8_t iv[16] = {};
        if (cbc.crypt(iv, d + at, d + at, std::min(unit, n - at)) != 0) return ZET_E_ART_DECRYPT;
    }
    return 0;
}

zet_package_artefact_keys::~zet_package_artefact_keys()
{
    // explicit_bzero is used because a plain memset just before the object dies may be optimised
    // away.
    explicit_bzero(aes, sizeof aes);
}

int zet_package_artefact_keys_make(std::span<const uint8_t> package, zet_package_artefact_keys& out)
{
    if (package.size() != key_package::size) return ZET_E_ART_PACKAGE;
    key_record_hdr rec = {};
    // A hash-only record is the verifier key data and its digest, made without drawing anything.
    zet_build_key_record(zet_key_generation::third, 1, package.first(key_package::keymax_offset), out.key_data, &rec, 0,
                         nullptr);
    // A key type still at zero means that no record could be built from the package's user key.
    if (rec.key_type == 0) return ZET_E_ART_PACKAGE;
    key_record_hdr v2 = {};
    uint8_t v2_data[key_data::max_block];
    zet_build_key_record(zet_key_generation::second, 1, package.first(key_package::keymax_offset), v2_data, &v2, 0,
                         nullptr);
    // The second-generation digest is optional: if no such record can be built, its pointer stays
    // null and the call still succeeds.
    if (v2.key_type != 0) {
        std::memcpy(out.v2_digest, v2.body, sizeof out.v2_digest);
        out.keys.user_key_v2_digest = out.v2_digest;
    }
    std::memcpy(out.aes, package.data() + key_package::aes_offset, key_package::aes_size);
    out.keys.keymax = package.subspan(key_package::keymax_offset, key_package::keymax_size);
    // These pointers lead into `out` itself, so a copied object would point at the old one; hence
    // the deleted copy operations.
    out.keys.user_key = out.key_data + key_data::desc_block_third_generation;
    out.keys.aes = out.aes;
    return 0;
}

const char* zet_artefact_result::failed_part() const
{
    for (const auto& p : parts)
        if (p.code) return p.name.c_str();
    return "";
}

zet_artefact_keys zet_artefact_keys_of(const zet_info_keys& keys)
{
    // The second-generation digest and the image digest are not carried over and stay null.
    zet_artefact_keys a;
    a.keymax = keys.keymax;
    a.user_key = keys.user_key;
    a.aes = keys.aes;
    return a;
}

void zet_info_artefact_checks(zet_info_report& r, const zet_artefact_result& result, const char* prefix)
{
    for (const auto& p : result.parts) r.check(std::string(prefix) + p.name, p.code);
}

void zet_info_signer_if_passed(zet_info_report& r, const zet_artefact_result& result, const char* part,
                               const zet_info_keys& keys)
{
    for (const auto& p : result.parts)
        if (p.name == std::string(part) && p.code == 0)
            r.keys.push_back(zet_info_verifier_key(keys.user_key, "image signer", keys.keymax));
}
