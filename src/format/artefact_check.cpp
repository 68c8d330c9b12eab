// SPDX-License-Identifier: Apache-2.0
#include "format/artefact_check.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "format/package_header.h"
#include "format/boot_stage_entry.h"
#include "format/bl3x_image.h"
#include "format/bl3x_encrypted.h"
#include "format/image_errors.h"
#include "format/secure_kernel_image.h"
#include "format/signed_binary.h"
#include "format/signed_stage.h"
#include "format/key_package.h"
#include "format/key_record.h"
#include "format/keymax.h"
#include "keys/signer.h"
#include "crypto/crypto.h"
#include "util/le_bytes.h"
#include "crypto/rsa_verify.h"
#include "format/boot_loader_artefact.h"
#include "format/boot_loader_check.h"
#include "verify/verify_errors.h"

namespace {

using bytes = std::vector<uint8_t>;

}  // namespace

int zet_unsigned_bl3_body_check(std::span<const uint8_t> body)
{
    if (body.size() < bl3_sig_blk::size) return ZET_E_DIGEST_LENGTH;
    const uint8_t* b = body.data();
    uint8_t digest[32];
    zet_sha256_digest(b + bl3_sig_blk::signed_from, bl3_sig_blk::unsigned_digest - bl3_sig_blk::signed_from, digest);
    if (std::memcmp(digest, b + bl3_sig_blk::unsigned_digest, sizeof digest) != 0) return ZET_E_DIGEST_BLOCK;
    const uint64_t q = get_le64(b + bl3_sig_blk::payload_len);
    if (q != body.size() - bl3_sig_blk::size) return ZET_E_DIGEST_LENGTH;
    zet_sha256_digest(b + bl3_sig_blk::size, size_t(q), digest);
    return std::memcmp(digest, b + bl3_sig_blk::payload_digest, sizeof digest) == 0 ? 0 : ZET_E_DIGEST_PAYLOAD;
}

int zet_bl3_image_check(std::span<const uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result)
{
    const zet_sigchk_quiet quiet(keys.quiet);
    result.kind = "BL3x image";
    if (!zet_artefact_keymax_part(result, keys)) return result.first_failure();
    size_t at = 0;  // where the key record starts
    if (file.size() >= bl3x_hdr::magic_size && std::memcmp(file.data(), "BL3X-HDR", bl3x_hdr::magic_size) == 0)
        at = bl3x_hdr::size;
    else if (file.size() >= 4 && get_le32(file.data()) == image_header::magic)
        at = image_header::size;
    if (file.size() < at + bl3_key_record::length + ctrl_blk::size || get_le32(file.data() + at) != key_record_magic) {
        result.add("layout", ZET_E_ART_SHORT);
        return result.first_failure();
    }
    bytes d(file.begin(), file.end());
    const uint8_t* key = d.data() + at + bl3_entry::key_material;
    int ret = zet_verifier_key_whole(key) ? zet_artefact_key_listed(keys.keymax, key) : ZET_E_ART_UNSIGNED;
    if (!result.add("key record", ret)) return result.first_failure();

    uint8_t* body = d.data() + at + bl3_key_record::length;
    const size_t n = d.size() - at - bl3_key_record::length;
    // A third-generation signature block opens with the AES key to its magic; a second-generation
    // image has a sealed control block there instead.
    bool v3 = false;
    if (keys.aes) {
        uint8_t head[32];
        std::memcpy(head, body, sizeof head);
        v3 = zet_artefact_decrypt(keys.aes, head, sizeof head, sizeof head) == 0 &&
             get_le32(head + bl3_sig_blk::magic) == signed_image_magic;
    }
    if (v3) {
        result.kind = "third-generation BL3x image";
        if (!result.add("signature block", zet_bl3_signature_block_check(body, n, key, keys.aes)))
            return result.first_failure();
        result.add("size", get_le64(body + bl3_sig_blk::payload_len) + bl3_sig_blk::size == n ? 0 : ZET_E_ART_SIZE);
        return result.first_failure();
    }
    uint8_t blk[ctrl_blk::size];
    int check = -1;
    ret = zet_sealed_file_open(key, body, n, blk, check);
    // Without the AES key a block that does not open may be an encrypted signature block.
    if (ret && check != 0 && !keys.aes) {
        result.add("signature block", ZET_E_ART_NEEDS_AES);
        return result.first_failure();
    }
    result.kind = "second-generation BL3x image";
    if (!result.add("control block", ret)) return result.first_failure();
    const uint32_t p = get_le32(blk + ctrl_blk::payload_len);
    if (!result.add("size", uint64_t(p) + ctrl_blk::size == n ? 0 : ZET_E_ART_SIZE)) return result.first_failure();
    result.add("payload", zet_sealed_payload_check(body, p, blk));
    return result.first_failure();
}

int zet_artefact_check(std::span<const uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result,
                       const zet_reporter& reporter)
{
    const zet_sigchk_quiet quiet(keys.quiet);
    const uint8_t* p = file.data();
    const size_t n = file.size();
    if (zet_android_magic_at(file)) {
        if (zet_secure_kernel_magic_at(file)) return zet_kernel_image_check(file, keys, result);
        result.kind = "Android boot image without a secure header";
        result.add("header page", ZET_E_ART_UNSIGNED);
        return ZET_E_ART_UNSIGNED;
    }
    const bool record_at_0 = n >= 4 && get_le32(p) == key_record_magic;
    const bool bl3x_hdr = n >= bl3x_hdr::magic_size && std::memcmp(p, "BL3X-HDR", bl3x_hdr::magic_size) == 0;
    const bool image_hdr_front = n >= image_header::size + 4 && get_le32(p) == image_header::magic &&
                                 get_le32(p + image_header::size) == key_record_magic;
    if (record_at_0 || bl3x_hdr || image_hdr_front) return zet_bl3_image_check(file, keys, result);

    // Signed BL2 areas and stage files start with 16 bytes and the signed keymax, in the clear or
    // encrypted from a zero IV.
    bool stage_front = zet_signed_image_at(p, n, signed_image::front_size);
    if (!stage_front && keys.aes && n >= 32) {
        uint8_t head[32];
        std::memcpy(head, p, sizeof head);
        stage_front = zet_artefact_decrypt(keys.aes, head, sizeof head, sizeof head) == 0 && zet_signed_image_at(head, sizeof head, 16);
        uint8_t bl40_key[32];
        zet_sha256_digest(keys.aes, 16, bl40_key);
        std::memcpy(head, p, sizeof head);
        stage_front = stage_front || (zet_artefact_decrypt(bl40_key, head, sizeof head, sizeof head) == 0 &&
                                      zet_signed_image_at(head, sizeof head, 16));
    }
    // A bare signed keymax is what a signed stage file starts with, and nothing more.
    if (n == keymax::signed_file_size && zet_signed_image_at(p, n, signed_image::front_size))
        return zet_keymax_file_check(file, keys, result);
    if (stage_front && n >= boot_image::min_size) return zet_boot_loader_check(file, keys, result, reporter);
    if (stage_front) return zet_signed_stage_check(file, keys, result);
    if (keys.user_key && n >= sealed_payload::key_digest_size) {
        uint8_t digest[32];
        zet_sealed_key_digest(keys.user_key, digest);
        if (std::memcmp(digest, p, 32) == 0) return zet_binsig_check(file, keys, result);
    }
    result.kind = "unknown layout";
    return ZET_E_ART_UNKNOWN;
}
