// SPDX-License-Identifier: Apache-2.0
#include "format/artefact_check.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "format/package_header.h"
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
#include "format/boot_loader_check.h"
#include "verify/verify_errors.h"

namespace {

using bytes = std::vector<uint8_t>;

}  // namespace

int zet_digest_only_boot_check(std::span<const uint8_t> file, zet_artefact_result& result)
{
    result.kind = "digest-only boot loader";
    if (file.size() < boot_image::min_size) {
        result.add("layout", ZET_E_ART_SHORT);
        return result.first_failure();
    }
    if (!result.add("BL2 area", zet_clear_stage_file_check(file.first(boot_image::bl2_area), false)))
        return result.first_failure();
    const uint8_t* h = file.data() + boot_image::header_at;
    uint8_t digest[32];
    zet_sha256_digest(h + fip_hdr::signed_from, fip_hdr::digest - fip_hdr::signed_from, digest);
    if (!result.add("package header", std::memcmp(digest, h + fip_hdr::digest, 32) == 0 ? 0 : ZET_E_DIGEST_HEADER))
        return result.first_failure();

    if (get_le32(h + fip_hdr::ddr_magic) == fip_hdr::ddr_magic_value) {
        const size_t count = get_le16(h + fip_hdr::ddr_count);
        if (count > ddr_entry::max_count) {
            result.add("package header", ZET_E_SIGCHK_DDR_TABLE);
            return result.first_failure();
        }
        for (size_t i = 0; i < count; ++i) {
            const uint8_t* e = h + fip_hdr::ddr_entries + i * ddr_entry::size;
            if (!result.add("DDR area " + std::to_string(i), zet_ddr_area_check(file, e, nullptr, nullptr)))
                return result.first_failure();
        }
    }
    for (int i = 0; i < boot_image::stages; ++i) {
        fip_toc_entry e;
        std::memcpy(&e, h + fip_hdr::image_entry(i), sizeof e);
        if (e.size == 0) continue;
        const char* name = zet_sig_entry_name(get_le32(e.uuid.b));
        const std::string entry = std::string(name, std::strlen(name) - 1) + " entry";
        const uint64_t room = file.size() - boot_image::header_at;
        if (e.offset > room || e.size > room - e.offset) {
            result.add(entry, ZET_E_DIGEST_ENTRY_RANGE);
            return result.first_failure();
        }
        const auto data = file.subspan(size_t(boot_image::header_at + e.offset), size_t(e.size));
        // BL30's entry is the co-processor image its BL3x wrapper held, with the wrapper's padding.
        const bool bl30 = std::memcmp(e.uuid.b, fip_uuids::images[0].b, sizeof e.uuid.b) == 0;
        if (!result.add(entry, bl30 ? zet_clear_stage_file_check(data, true) : zet_unsigned_bl3_body_check(data)))
            return result.first_failure();
    }
    const uint8_t* rec = file.data();
    if (get_le32(rec + bl2u_record::magic) == bl2u_record::magic_value &&
        get_le32(rec + bl2u_record::magic_copy) == bl2u_record::magic_value) {
        const uint64_t at = get_le32(rec + bl2u_record::offset), length = get_le32(rec + bl2u_record::length);
        if (at <= file.size() && file.size() - at >= lz4c::header_size && zet_is_lz4c_header(file.data() + at)) {
            const int ret = length > file.size() - at ? ZET_E_DIGEST_USB_RANGE
                                                      : zet_lz4c_check(file.data() + at, size_t(length));
            result.add("USB BL2", ret);
        }
    }
    return result.first_failure();
}

int zet_bl3_image_check(std::span<const uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result)
{
    const zet_sigchk_quiet quiet(keys.quiet);
    return zet_bl3_image_check(file, keys, result, zet_sigchk_nested_kind);
}

int zet_boot_loader_check(std::span<const uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result)
{
    bytes d(file.begin(), file.end());
    return zet_boot_loader_check_in_place(d, keys, result);
}

int zet_boot_loader_check_in_place(std::span<uint8_t> d, const zet_artefact_keys& keys, zet_artefact_result& result)
{
    const zet_sigchk_quiet quiet(keys.quiet);
    result.kind = "boot loader";
    if (!zet_artefact_keymax_part(result, keys)) return result.first_failure();
    if (!keys.aes) {
        result.add("boot chain", ZET_E_ART_NEEDS_AES);
        return result.first_failure();
    }
    zet_sigchk_keys k;
    std::memcpy(k.aes, keys.aes, sizeof k.aes);
    if (!result.add("keymax root-key hash", zet_load_sha2_from_keymax(keys.keymax.data(), k.root_hash, keymax::root)))
        return result.first_failure();
    const bool v3 = zet_sigchk_is_third_generation(k, d);
    zet_sigchk_fault fault;
    const int ret = zet_secure_boot_check(k, d, v3, keys.image_digest, &fault);
    // The part that failed and what is wrong with it come first, so a reason line can name them.
    if (ret && !fault.part.empty()) result.add(fault.part + " (" + fault.what + ")", fault.code);
    result.add("boot chain", ret);
    return result.first_failure();
}

int zet_artefact_check(std::span<const uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result)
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
    if (zet_bl3_image_front(file, nullptr)) return zet_bl3_image_check(file, keys, result);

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
    if (stage_front && n >= boot_image::min_size) return zet_boot_loader_check(file, keys, result);
    if (stage_front) return zet_signed_stage_check(file, keys, result);
    if (keys.user_key && n >= sealed_payload::key_digest_size) {
        uint8_t digest[32];
        zet_sealed_key_digest(keys.user_key, digest);
        if (std::memcmp(digest, p, 32) == 0) return zet_binsig_check(file, keys, result);
    }
    result.kind = "unknown layout";
    return ZET_E_ART_UNKNOWN;
}
