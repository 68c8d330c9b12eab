// SPDX-License-Identifier: Apache-2.0
// --info of boot loader images and eFuse patterns.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "format/signed_stage.h"
#include "format/key_file.h"
#include "format/package_header.h"
#include "commands/efuse_commands.h"
#include "format/efuse_pattern.h"
#include "format/bl3x_image.h"
#include "format/bl3x_encrypted.h"
#include "format/upgrade_signature.h"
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

// What the pattern holds is described from the pattern; opening it takes the device-data key of
// the setting, which --info reads only here.
void encrypted_pattern(std::span<const uint8_t> file, zet_info_report& r, const zet_reporter& reporter)
{
    zet_efuse_pattern_describe_sealed(r);
    const char* setting = getenv(zet_device_key_env);
    if (!setting || !*setting) {
        r.skip("pattern", std::string("it is sealed with the device-data key: set ") + zet_device_key_env,
               std::string("set ") + zet_device_key_env);
        return;
    }
    zet_key_file device_key;
    // A key that does not load says why through the handler's reporter, as every command that loads
    // it does; the failed check below carries the same reason into the report.
    if (int ret = zet_device_key_load(device_key, zet_run_fill_source(), reporter)) {
        r.check("device-data key loads", ret);
        return;
    }
    uint8_t blk[ctrl_blk::size];
    if (zet_efuse_pattern_describe_opened(file, device_key.key(), r, blk) != 0) return;
    r.check("pattern digest", zet_ctrl_blk_digest_check(blk, file.subspan(ctrl_blk::size)));
}

}  // namespace

bool zet_info_boot_kinds(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& r,
                         const zet_reporter& reporter)
{
    const size_t n = file.size();
    if (n == efuse_pattern::size) {
        zet_efuse_pattern_describe_plain(file, r);
        return true;
    }
    if (n == efuse_pattern::sealed_size) {
        encrypted_pattern(file, r, reporter);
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
