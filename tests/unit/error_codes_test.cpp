// SPDX-License-Identifier: Apache-2.0
// Failure codes are distinct across the whole program, positive, and described.
#include <map>
#include <string>

#include "format/boot_errors.h"
#include "format/efuse_errors.h"
#include "format/image_errors.h"
#include "info/info_errors.h"
#include "keys/keys_errors.h"
#include "main/main_errors.h"
#include "support/test_support.h"
#include "util/util_errors.h"
#include "verify/verify_errors.h"

namespace {

// Walks the error lists of the modules and gathers their codes in one map, so a clash between two
// modules shows up just like one inside a single list.
TEST(error_codes, distinct_positive_and_described_across_modules)
{
    std::map<int, std::string> seen;
    for (auto list : {zet_main_error_list(), zet_util_error_list(), zet_efuse_error_list(),
                       zet_verify_error_list(), zet_keys_error_list(), zet_keymax_error_list(),
                       zet_boot_error_list(), zet_image_error_list(), zet_info_error_list()}) {
        for (const auto& e : list) {
            EXPECT_GT(e.code, 0) << e.name;
            EXPECT_NE(std::string(e.text), "") << e.name;
            // emplace leaves an existing entry alone and returns it with fresh false, so on a
            // clash the message can name both the newcomer and the first holder of the code.
            auto [it, fresh] = seen.emplace(e.code, e.name);
            EXPECT_TRUE(fresh) << e.name << " reuses " << e.code << " of " << it->second;
        }
    }
}

}  // namespace
