// SPDX-License-Identifier: Apache-2.0
#include "main/main_errors.h"

#include "format/boot_errors.h"
#include "format/efuse_errors.h"
#include "format/image_errors.h"
#include "info/info_errors.h"
#include "keys/keys_errors.h"
#include "util/util_errors.h"
#include "verify/verify_errors.h"

const zet_error_info* zet_error_find(int code)
{
    for (auto list : {zet_main_error_list(), zet_util_error_list(), zet_keys_error_list(), zet_keymax_error_list(),
                      zet_efuse_error_list(), zet_boot_error_list(), zet_image_error_list(), zet_verify_error_list(),
                      zet_info_error_list()})
        for (const auto& e : list)
            if (e.code == code) return &e;
    // describe() answers null with a generic sentence that carries the number.
    return nullptr;
}
