// SPDX-License-Identifier: Apache-2.0
// --info of boot loader images and eFuse patterns.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "format/signed_stage.h"
#include "format/package_header.h"
#include "commands/efuse_commands.h"
#include "format/efuse_pattern.h"
#include "format/bl3x_image.h"
#include "format/bl3x_encrypted.h"
#include "format/signed_binary.h"
#include "info/info_errors.h"
#include "info/info_kinds.h"
#include "format/key_record.h"
#include "crypto/crypto.h"
#include "util/le_bytes.h"
#include "crypto/rsa_verify.h"
#include "format/boot_loader.h"
#include "format/boot_loader_check.h"
#include "verify/verify_errors.h"
#include "util/fill_source.h"

namespace {

using bytes = std::vector<uint8_t>;

bool aes_open(const uint8_t* key, uint8_t* d, size_t n)
{
    zet_aes256_cbc cbc;
    uint8_t iv[16] = {};
    return cbc.set_key(key, false) == 0 && cbc.crypt(iv, d, d, n) == 0;
}

// ---- eFuse patterns

bool any_set(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return true;
    return false;
}

void plain_pattern_fields(const uint8_t* p, zet_info_report& r)
{
    using namespace efuse_key_pattern;
    r.field("block_mask", zet_info_hex(p + efuse_pattern::block_mask, 4));
    r.field("enable_bits", zet_info_hex(p + enable, enable_hi + 1 - enable));
    r.field("aes_use", zet_info_hex(p + aes_use, 1));
    r.field("hash_use", zet_info_hex(p + hash_use, 1));
    const bool aes = any_set(p + aes_key, aes_key_size);
    r.field("aes_key_present", aes ? "yes" : "no");
    if (aes) {
        zet_info_key k;
        k.role = "aes";
        k.fingerprint = zet_info_sha256_hex(p + aes_key, aes_key_size);
        r.keys.push_back(k);
    }
    if (any_set(p + root_hash, hash_size)) r.root_key_hash = zet_info_hex(p + root_hash, hash_size);
    if (any_set(p + m4_root_hash, hash_size)) r.field("m4_root_key_hash", zet_info_hex(p + m4_root_hash, hash_size));
}

void encrypted_pattern(std::span<const uint8_t> file, zet_info_report& r)
{
    r.kind = "efuse-pattern";
    r.part("control block", 0, ctrl_blk::size, true);
    r.part("pattern", ctrl_blk::size, efuse_pattern::size, true);
    const char* setting = getenv(zet_device_key_env);
    if (!setting || !*setting) {
        r.skip("pattern", std::string("it is sealed with the device-data key: set ") + zet_device_key_env,
               std::string("set ") + zet_device_key_env);
        return;
    }
    zet_key_file device_key;
    if (int ret = zet_device_key_load(device_key, zet_run_fill_source())) {
        r.check("device-data key loads", ret);
        return;
    }
    zet_secret_bytes plain;
    uint8_t blk[ctrl_blk::size];
    const int ret = zet_efuse_decrypt_buffer(file, device_key.key(), plain, blk);
    r.check("control block opens with the device-data key and the pattern decrypts", ret);
    if (ret != 0) return;
    r.check("pattern digest", zet_info_stored_digest_check(blk, file.subspan(ctrl_blk::size)));
    if (plain.size() == efuse_pattern::size) plain_pattern_fields(plain.data(), r);
}

}  // namespace

bool zet_info_boot_kinds(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& r)
{
    const size_t n = file.size();
    if (n == efuse_pattern::size) {
        r.kind = "efuse-pattern-plain";
        r.part("pattern", 0, n);
        plain_pattern_fields(file.data(), r);
        return true;
    }
    if (n == ctrl_blk::size + efuse_pattern::size) {
        encrypted_pattern(file, r);
        return true;
    }
    if (n < boot_image::min_size) return false;
    if (zet_info_signed_image_at(file, signed_image::front_size)) {
        zet_boot_loader_describe(file, false, keys, r, zet_info_upgrade_part);
        return true;
    }
    if (keys.aes) {
        uint8_t head[signed_image::front_size + 16];
        memcpy(head, file.data(), sizeof head);
        if (aes_open(keys.aes, head, sizeof head) && get_le32(head + signed_image::front_size) == signed_image_magic) {
            zet_boot_loader_describe(file, true, keys, r, zet_info_upgrade_part);
            return true;
        }
    }
    return false;
}
