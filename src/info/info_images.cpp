// SPDX-License-Identifier: Apache-2.0
// --info of BL3x images and encrypted BL3x files, signed
// binaries, Android boot images and secure kernel images, and files that end in an upgrade
// signature.
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "format/signed_stage.h"
#include "format/package_header.h"
#include "format/boot_stage_entry.h"
#include "format/bl3x_image.h"
#include "format/bl3x_encrypted.h"
#include "format/secure_kernel_image.h"
#include "format/signed_binary.h"
#include "info/info_errors.h"
#include "info/info_kinds.h"
#include "format/key_record.h"
#include "crypto/crypto.h"
#include "util/le_bytes.h"
#include "format/artefact_check.h"
#include "crypto/rsa_verify.h"
#include "format/boot_loader_check.h"
#include "verify/verify_errors.h"

namespace {

using bytes = std::vector<uint8_t>;

// ---- BL3x images

void bl3x_image(std::span<const uint8_t> file, size_t at, const zet_info_keys& keys, zet_info_report& r)
{
    r.kind = "bl3x";
    if (at == bl3x_hdr::size) r.part("BL3X header block", 0, bl3x_hdr::size);
    if (at == image_header::size) r.part("image header", 0, image_header::size);
    if (file.size() < at + bl3_key_record::length + ctrl_blk::size) {
        zet_info_truncated(r, at + bl3_key_record::length + ctrl_blk::size, file.size());
        return;
    }
    r.part("key record", at, bl3_key_record::length);
    const size_t body_at = at + bl3_key_record::length;
    const size_t n = file.size() - body_at;
    const uint8_t* key = file.data() + at + bl3_entry::key_material;
    const bool keyed = zet_verifier_key_whole(key);
    if (keyed) r.keys.push_back(zet_info_verifier_key(key, "image signer", keys.keymax));

    // Second generation: a control block sealed with the key the record carries.
    if (keyed) {
        bytes d(file.begin() + long(body_at), file.end());
        uint8_t blk[ctrl_blk::size];
        int check = -1;
        const int ret = zet_sealed_file_open(key, d.data(), d.size(), blk, check);
        if (check == 0) {
            r.generation = 2;
            const uint32_t p = get_le32(blk + ctrl_blk::payload_len);
            if (uint64_t(p) + ctrl_blk::size > n) {
                zet_info_truncated(r, body_at + ctrl_blk::size + p, file.size());
                return;
            }
            r.part("control block", body_at, ctrl_blk::size, true);
            r.part("payload", body_at + ctrl_blk::size, n - ctrl_blk::size, get_le16(blk + ctrl_blk::encrypted_flag) != 0);
            r.number("payload_length", p);
            r.field("payload_digest", zet_info_hex(blk + ctrl_blk::digest, 32));
            r.check("control block seal and payload digest", ret);
            zet_info_file_end(file, body_at + ctrl_blk::size + p, keys, r, "file ends where its control block says");
            if (!keys.keymax.empty()) r.check("signing key listed in the keymax", r.keys.back().position.rfind("user", 0) == 0 ? 0 : ZET_E_ART_KEY_NOT_LISTED);
            return;
        }
    }

    // Third generation: a signature block, in the clear when unsigned, under the AES key when signed.
    r.generation = 3;
    if (n < bl3_sig_blk::size) {
        zet_info_truncated(r, body_at + bl3_sig_blk::size, file.size());
        return;
    }
    bytes d(file.begin() + long(body_at), file.end());
    const bool clear = get_le32(d.data() + bl3_sig_blk::magic) == signed_image_magic;
    if (!clear && !keys.aes) {
        // Without the AES key a signed third-generation image and a second-generation one whose
        // control block no longer opens look the same.
        r.generation = keyed ? 0 : 3;
        r.part(keyed ? "signature block or control block" : "signature block", body_at, bl3_sig_blk::size, true);
        r.part("payload", body_at + bl3_sig_blk::size, n - bl3_sig_blk::size, true);
        r.skip("signature and payload digest",
               "the signature block is encrypted (or a second-generation control block does not open with the "
               "record's key): give the key package (--zetuserkey)",
               zet_info_needs_package);
        return;
    }
    if (!clear) {
        if (!keyed) {
            r.check("signature block", ZET_E_ART_UNSIGNED);
            return;
        }
        const int ret = zet_bl3_signature_block_check(d.data(), d.size(), key, keys.aes);
        if (ret == ZET_E_THIRD_GEN_AES || get_le32(d.data() + bl3_sig_blk::magic) != signed_image_magic) {
            r.check("signature and payload digest", ret);
            return;
        }
        if (get_le64(d.data() + bl3_sig_blk::payload_len) <= n - bl3_sig_blk::size)
            r.check("signature and payload digest", ret);
    }
    const uint64_t q = get_le64(d.data() + bl3_sig_blk::payload_len);
    if (q > n - bl3_sig_blk::size) {
        zet_info_truncated(r, body_at + bl3_sig_blk::size + q, file.size());
        return;
    }
    r.part("signature block", body_at, bl3_sig_blk::size, !clear);
    r.part("payload", body_at + bl3_sig_blk::size, n - bl3_sig_blk::size, !clear);
    r.number("payload_length", q);
    r.field("payload_digest", zet_info_hex(d.data() + bl3_sig_blk::payload_digest, 32));
    if (zet_info_lz4c_at(d, bl3_sig_blk::size)) r.field("compression", "lz4");
    if (!clear) {
        for (const auto& t : zet_bl3_image_types())
            if (memcmp(t.uuid, d.data() + bl3_sig_blk::type_uuid, sizeof t.uuid) == 0) r.field("image_type", t.name);
        if (!keys.keymax.empty())
            r.check("signing key listed in the keymax",
                    r.keys.back().position.rfind("user", 0) == 0 ? 0 : ZET_E_ART_KEY_NOT_LISTED);
    } else {
        uint8_t digest[32];
        zet_sha256_digest(d.data() + bl3_sig_blk::signed_from, bl3_sig_blk::unsigned_digest - bl3_sig_blk::signed_from,
                          digest);
        r.check("signature block digest",
                memcmp(digest, d.data() + bl3_sig_blk::unsigned_digest, 32) == 0 ? 0 : ZET_E_THIRD_GEN_DIGEST);
        zet_sha256_digest(d.data() + bl3_sig_blk::size, q, digest);
        r.check("payload digest",
                memcmp(digest, d.data() + bl3_sig_blk::payload_digest, 32) == 0 ? 0 : ZET_E_THIRD_GEN_DIGEST);
    }
    zet_info_file_end(file, body_at + bl3_sig_blk::size + q, keys, r, "file ends where its signature block says");
}

// ---- encrypted BL3x files (--bl3enc): a plain control block that carries its own AES key

void bl3x_encrypted(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& r)
{
    r.kind = "bl3x-encrypted";
    // A control block is the second generation's form: the third signs a signature block instead,
    // and a second-generation boot loader seals files of this form as its FIP area and entries.
    r.generation = 2;
    const uint8_t* blk = file.data();
    const uint32_t p = get_le32(blk + ctrl_blk::payload_len);
    r.part("control block", 0, ctrl_blk::size);
    r.number("payload_length", p);
    r.field("payload_digest", zet_info_hex(blk + ctrl_blk::digest, 32));
    r.number("digest_length", get_le32(blk + ctrl_blk::digest_len));
    r.number("encrypted_length", get_le32(blk + ctrl_blk::encrypted_len));
    zet_info_key aes;
    aes.role = "aes";
    aes.fingerprint = zet_info_sha256_hex(blk + ctrl_blk::aes_record, 32);
    r.keys.push_back(aes);
    if (uint64_t(p) + ctrl_blk::size > file.size() || p < ctrl_blk::size) {
        zet_info_truncated(r, uint64_t(p) + ctrl_blk::size, file.size());
        return;
    }
    r.part("payload", ctrl_blk::size, p, get_le16(blk + ctrl_blk::encrypted_flag) != 0);
    r.check("payload digest", zet_info_stored_digest_check(blk, file.subspan(ctrl_blk::size)));
    bytes plain;
    const int ret = zet_bl3_decrypt(file.first(ctrl_blk::size + p), plain);
    r.check("payload decrypts with the block's AES key", ret);
    if (ret == 0 && zet_info_lz4c_at(plain, 0)) r.field("compression", "lz4");
    zet_info_file_end(file, uint64_t(p) + ctrl_blk::size, keys, r, "file ends where its control block says");
}

}  // namespace

bool zet_info_image_kinds(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& r)
{
    const uint8_t* p = file.data();
    const size_t n = file.size();
    if (zet_android_magic_at(file)) {
        zet_android_image_describe(file, keys, r);
        return true;
    }
    if (n >= ctrl_blk::size && zet_ctrl_blk_check(p) == 0) {
        bl3x_encrypted(file, keys, r);
        return true;
    }
    if (n >= 4 && get_le32(p) == key_record_magic) {
        bl3x_image(file, 0, keys, r);
        return true;
    }
    if (n >= bl3x_hdr::magic_size && memcmp(p, "BL3X-HDR", bl3x_hdr::magic_size) == 0) {
        bl3x_image(file, bl3x_hdr::size, keys, r);
        return true;
    }
    if (n >= image_header::size + 4 && get_le32(p) == image_header::magic && get_le32(p + image_header::size) == key_record_magic) {
        bl3x_image(file, image_header::size, keys, r);
        return true;
    }
    if (n < boot_image::min_size && zet_stage_describe(file, keys, r, zet_info_file_end)) return true;
    return zet_signed_binary_describe(file, keys, r) || zet_upgrade_signed_describe(file, keys, r);
}

int zet_info_stored_digest_check(const uint8_t* blk, std::span<const uint8_t> body)
{
    // The digest covers the stored payload in payload order: its first sector lies behind the last.
    const uint32_t p = get_le32(blk + ctrl_blk::payload_len);
    const uint32_t digest_len = get_le32(blk + ctrl_blk::digest_len);
    if (p < ctrl_blk::size || p > body.size() || digest_len > p) return ZET_E_SECOND_GEN_DIGEST_RANGE;
    bytes ordered(p);
    memcpy(ordered.data(), body.data() + p - ctrl_blk::size, ctrl_blk::size);
    memcpy(ordered.data() + ctrl_blk::size, body.data(), p - ctrl_blk::size);
    uint8_t digest[32];
    zet_sha256_digest(ordered.data(), digest_len, digest);
    return memcmp(digest, blk + ctrl_blk::digest, 32) == 0 ? 0 : ZET_E_SECOND_GEN_DIGEST;
}

