// SPDX-License-Identifier: Apache-2.0
// --info of the image kinds: Android boot images and secure kernel images, encrypted BL3x files,
// BL3x images, signed stage files, signed binaries, and files that end in an upgrade signature.
// Each kind's description is its format module's; this only tells the kinds apart, in this order.
#include <cstddef>
#include <cstdint>
#include <span>

#include "format/bl3x_encrypted.h"
#include "format/bl3x_image.h"
#include "format/boot_loader_check.h"
#include "format/package_header.h"
#include "format/secure_kernel_image.h"
#include "format/signed_binary.h"
#include "format/signed_stage.h"
#include "format/upgrade_signature.h"
#include "info/info_kinds.h"

bool zet_info_image_kinds(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& r)
{
    const size_t n = file.size();
    if (zet_android_magic_at(file)) {
        zet_android_image_describe(file, keys, r);
        return true;
    }
    if (n >= ctrl_blk::size && zet_ctrl_blk_check(file.data()) == 0) {
        zet_bl3_encrypted_describe(file, keys, r, zet_info_file_end);
        return true;
    }
    if (size_t at = 0; zet_bl3_image_front(file, &at)) {
        // What the test of the payload finds is one of the report's checks; --info says no log line.
        zet_stage_probe nested = zet_stage_file_probe(zet_reporter::quiet());
        zet_bl3_image_describe(file, at, keys, r, nested, zet_info_file_end);
        return true;
    }
    if (n < boot_image::min_size && zet_stage_describe(file, keys, r, zet_info_file_end)) return true;
    return zet_signed_binary_describe(file, keys, r) || zet_upgrade_signed_describe(file, keys, r);
}
