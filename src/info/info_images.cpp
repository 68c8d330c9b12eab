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

// ---- Android boot images and secure kernel images

// An Android boot image as mkbootimg writes it: header versions 0 to 2 on the pages their header
// names, with a recovery DTBO (1, 2) and a DTB (2) behind the second stage; versions 3 and 4 on
// 4096-byte pages with only a kernel and a ramdisk, and a boot signature behind them (4).
void android_boot_image(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& r)
{
    namespace h = android_hdr;
    r.kind = "android-boot-image";
    const uint8_t* p = file.data();
    if (file.size() < h::header_version + 4) {
        zet_info_truncated(r, h::header_version + 4, file.size());
        return;
    }
    const uint32_t version = get_le32(p + h::header_version);
    r.number("header_version", version);
    if (version > h::last_version) {
        r.problem = ZET_E_INFO_UNKNOWN;
        r.problem_detail = "the header version " + std::to_string(version) + " is none of 0 to " +
                           std::to_string(h::last_version);
        return;
    }
    const bool v3 = version >= 3;
    // Where the header's own fields end: every field read below lies in front of it.
    const uint64_t header_end = v3 ? (version == 4 ? h::v4_signature_size + 4 : h::v3_header_size + 4)
                                : version == 2 ? h::dtb_size + 4
                                : version == 1 ? h::header_size + 4
                                               : h::header_version + 4;
    if (file.size() < header_end) {
        zet_info_truncated(r, header_end, file.size());
        return;
    }
    const uint64_t page = v3 ? h::v3_page : get_le32(p + h::page_size);
    r.number("page_size", page);
    if (page == 0 || page > (1u << 20)) {
        r.problem = ZET_E_INFO_UNKNOWN;
        r.problem_detail = "the header's page size " + std::to_string(page) + " is no page size";
        return;
    }
    if (version) r.field("note", "--imgsig takes header version 0 only");
    auto round = [page](uint64_t n) { return (n + page - 1) / page * page; };
    struct piece {
        const char* name;
        size_t field;
    };
    static const piece v0_pieces[] = {{"kernel", h::size_field[0]}, {"ramdisk", h::size_field[1]},
                                      {"second stage", h::size_field[2]}, {"recovery DTBO", h::recovery_dtbo_size},
                                      {"DTB", h::dtb_size}};
    static const piece v3_pieces[] = {
        {"kernel", h::v3_kernel_size}, {"ramdisk", h::v3_ramdisk_size}, {"boot signature", h::v4_signature_size}};
    // Versions 0 to 2 carry the first 3, 4 or 5 pieces; version 3 the first 2 and version 4 all 3.
    const std::span<const piece> pieces = v3 ? std::span<const piece>(v3_pieces, version == 4 ? 3 : 2)
                                             : std::span<const piece>(v0_pieces, 3 + version);
    r.part("header", 0, page);
    uint64_t at = page;
    for (const piece& c : pieces) {
        const uint64_t size = get_le32(p + c.field);
        if (size) r.part(c.name, at, size);
        at += round(size);
    }
    if (at > file.size()) {
        zet_info_truncated(r, at, file.size());
        return;
    }
    if (file.size() == at + upgrade_sig_blk::size) zet_info_upgrade_part(file, keys, r);
    r.skip("signatures", "an Android boot image without a secure header carries none");
}

void android_image(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& r)
{
    static const char* const names[3] = {"kernel", "ramdisk", "second stage"};
    static const char* const fields[3] = {"kernel", "ramdisk", "second_stage"};
    const uint8_t* p = file.data();
    const bool secure = file.size() >= secure_kernel_hdr::at + secure_kernel_hdr::magic_size + 8 &&
                        memcmp(p + secure_kernel_hdr::at, "ZETSECU!", secure_kernel_hdr::magic_size) == 0;
    if (!secure) {
        android_boot_image(file, keys, r);
        return;
    }
    r.kind = "secure-kernel-image";
    if (file.size() < android_hdr::page + upgrade_sig_blk::size) {
        zet_info_truncated(r, android_hdr::page + upgrade_sig_blk::size, file.size());
        return;
    }
    r.part("header page", 0, android_hdr::page);
    r.number("version", get_le32(p + secure_kernel_hdr::at + secure_kernel_hdr::version));
    r.number("piece_count", get_le32(p + secure_kernel_hdr::at + secure_kernel_hdr::piece_count));
    const uint64_t room = file.size() - upgrade_sig_blk::size;
    for (int i = 0; i < 3; ++i) {
        const uint8_t* desc = p + secure_kernel_hdr::at + secure_kernel_hdr::descriptors + i * piece_desc::size;
        if (get_le32(desc + piece_desc::plain_size) == 0) continue;
        const uint64_t offset = get_le32(desc + piece_desc::offset), stored = get_le32(desc + piece_desc::stored_len);
        r.part(names[i], offset, stored, true);
        r.number(std::string(fields[i]) + "_size", get_le32(desc + piece_desc::plain_size));
        r.field(std::string(fields[i]) + "_key_digest", zet_info_hex(desc + piece_desc::key_digest, 32));
        if (offset > room || stored > room - offset) {
            zet_info_truncated(r, offset + stored + upgrade_sig_blk::size, file.size());
            return;
        }
    }
    r.part("upgrade signature", room, upgrade_sig_blk::size);
    if (!keys.user_key || keys.keymax.empty()) {
        r.skip("header page signature, pieces and upgrade signature",
               "they are checked with the key package's user key: give --zetuserkey", zet_info_needs_package);
        return;
    }
    zet_artefact_result result;
    zet_kernel_image_check(file, zet_artefact_keys_of(keys), result);
    zet_info_artefact_checks(r, result, "");
    zet_info_signer_if_passed(r, result, "header page", keys);
}

// ---- signed binaries (--binsig): told apart only by the package's key digest in front

bool signed_binary(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& r)
{
    constexpr size_t front = sealed_payload::key_digest_size;
    if (!keys.user_key || keys.keymax.empty() || file.size() < front + ctrl_blk::size + upgrade_sig_blk::size) return false;
    uint8_t digest[32];
    zet_sha256_digest(keys.user_key, bl3_key_record::digested, digest);
    if (memcmp(digest, file.data(), front) != 0) return false;
    r.kind = "signed-binary";
    r.generation = 2;
    r.part("key digest", 0, front);
    r.part("control block", front, ctrl_blk::size, true);
    r.part("payload", front + ctrl_blk::size, file.size() - front - ctrl_blk::size - upgrade_sig_blk::size, true);
    r.part("upgrade signature", file.size() - upgrade_sig_blk::size, upgrade_sig_blk::size);
    zet_artefact_result result;
    zet_binsig_check(file, zet_artefact_keys_of(keys), result);
    zet_info_artefact_checks(r, result, "");
    zet_info_signer_if_passed(r, result, "control block", keys);
    // The control block, opened with the package's key, records the payload's length and digest.
    bytes body(file.begin() + long(front), file.end() - long(upgrade_sig_blk::size));
    uint8_t blk[ctrl_blk::size];
    int check = -1;
    zet_sealed_file_open(keys.user_key, body.data(), body.size(), blk, check);
    if (check == 0) {
        r.number("payload_length", get_le32(blk + ctrl_blk::payload_len));
        r.field("payload_digest", zet_info_hex(blk + ctrl_blk::digest, 32));
    }
    return true;
}

// What an upgrade signature over the last 512 bytes must bind: the digest of the bytes before it
// and the root-key hash (given, or of the keymax). Returns 0, -1 without the keys it needs, or the
// code of a keymax whose root-key hash does not load.
int upgrade_expected(std::span<const uint8_t> file, const zet_info_keys& keys, uint8_t digest[32], uint8_t root[32])
{
    if (!keys.user_key || (keys.keymax.empty() && !keys.root_hash) || !keys.aes || file.size() < upgrade_sig_blk::size)
        return -1;
    zet_sha256_digest(file.data(), file.size() - upgrade_sig_blk::size, digest);
    if (keys.root_hash) {
        memcpy(root, keys.root_hash, 32);
        return 0;
    }
    return zet_load_sha2_from_keymax(keys.keymax.data(), root, keymax::root);
}

// The upgrade signature over the last 512 bytes with the signing key, the root-key hash and the
// AES key, or -1 without them.
int upgrade_code(std::span<const uint8_t> file, const zet_info_keys& keys)
{
    uint8_t digest[32], root[32];
    if (int ret = upgrade_expected(file, keys, digest, root)) return ret;
    return zet_upgrade_sig_check(keys.user_key, file.data() + file.size() - upgrade_sig_blk::size, digest, root,
                                 keys.aes);
}

// True when the last 512 bytes are an upgrade signature made with the given keys. The public-key
// operation turns any 512 bytes into some block, so what tells a signature from the tail of another
// file is what the opened block binds: the digest of the bytes before it, or the package's root-key
// hash and AES key together (a signature of this package over content changed since). Neither
// comes about by chance.
bool upgrade_block_of(std::span<const uint8_t> file, const zet_info_keys& keys)
{
    namespace blk = upgrade_sig_blk;
    uint8_t digest[32], root[32];
    if (upgrade_expected(file, keys, digest, root) != 0) return false;
    const uint32_t words = rsa_key_words(keys.user_key);
    if (words != 32 && words != 64 && words != 128) return false;
    uint8_t b[blk::size];
    memcpy(b, file.data() + file.size() - blk::size, sizeof b);
    uint32_t ws[verifier_key::max_workspace_words];
    for (size_t at = 0; at < sizeof b; at += 4 * size_t(words))
        if (mod_pow_F4(keys.user_key, b + at, ws) != 0) return false;
    return memcmp(b + blk::content_digest, digest, 32) == 0 ||
           (memcmp(b + blk::root_hash, root, 32) == 0 && memcmp(b + blk::aes_key, keys.aes, 32) == 0);
}

// ---- any other file that ends in an upgrade signature of the given package

bool upgrade_signed(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& r)
{
    if (!upgrade_block_of(file, keys)) return false;
    r.kind = "upgrade-signature";
    r.part("content", 0, file.size() - upgrade_sig_blk::size);
    zet_info_upgrade_part(file, keys, r);
    return true;
}

}  // namespace

bool zet_info_image_kinds(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& r)
{
    const uint8_t* p = file.data();
    const size_t n = file.size();
    if (n >= android_hdr::magic_size && memcmp(p, "ANDROID!", android_hdr::magic_size) == 0) {
        android_image(file, keys, r);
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
    return signed_binary(file, keys, r) || upgrade_signed(file, keys, r);
}

void zet_info_upgrade_part(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& r,
                           const char* needs)
{
    r.part("upgrade signature", file.size() - upgrade_sig_blk::size, upgrade_sig_blk::size);
    const int ret = upgrade_code(file, keys);
    if (ret < 0)
        r.skip("upgrade signature",
               "it is checked with the key package's user key: give --zetuserkey (or --efuse for a signed boot loader)",
               needs);
    else
        r.check("upgrade signature", ret, "binds the bytes before it, the keymax's root-key hash and the AES key");
    if (ret == 0) r.keys.push_back(zet_info_verifier_key(keys.user_key, "upgrade signer", keys.keymax));
}

void zet_info_file_end(std::span<const uint8_t> file, uint64_t end, const zet_info_keys& keys, zet_info_report& r,
                       const char* what)
{
    if (end <= file.size() && file.size() - end == upgrade_sig_blk::size)
        zet_info_upgrade_part(file, keys, r);
    else
        r.check(what, file.size() == end ? 0 : ZET_E_ART_SIZE);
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

