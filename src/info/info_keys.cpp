// SPDX-License-Identifier: Apache-2.0
// --info of key files, AES keys, keymaxes and key packages.
#include <cstdint>
#include <span>

#include "info/info_kinds.h"
#include "format/key_file.h"
#include "format/key_package.h"
#include "format/key_record.h"
#include "util/le_bytes.h"
#include "util/fill_source.h"

bool zet_info_key_kinds(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& r)
{
    const size_t n = file.size();
    if (n == key_package::size && get_le32(file.data() + key_package::keymax_offset + signed_image::front_size) ==
                                      signed_image_magic) {
        zet_key_package_describe(file, r, zet_run_fill_source());
        return true;
    }
    if (n == keymax::signed_file_size && get_le32(file.data() + signed_image::front_size) == signed_image_magic &&
        get_le32(file.data() + keymax::signed_file_size - keymax::pair_size) == keymax_magic) {
        zet_keymax_describe(file, keys, r);
        return true;
    }
    // Their sizes tell those two apart from every key file form.
    return zet_key_file_describe(file, keys, r);
}
