// SPDX-License-Identifier: Apache-2.0
// The two header time stamps: SOURCE_DATE_EPOCH in UTC, or the local clock.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "support/test_support.h"
#include "util/time_stamp.h"
#include "util/util_errors.h"

namespace {

using zt::bytes;

using zt::scoped_env;

TEST(time_stamp, stamps_the_source_date_epoch_in_utc_at_their_offsets)
{
    scoped_env epoch("SOURCE_DATE_EPOCH", "1518312317");  // 2018-02-11 01:25:17 UTC
    scoped_env zone("TZ", "XYZ-09");                      // local time would be 10:25:17

    struct {
        int kind;
        size_t at;
        const char* text;
    } cases[] = {{0, 136, "AES-CBC2018/02/11 01:25:17"}, {1, 176, "RSA-SIG2018/02/11 01:25:17"}};
    for (const auto& c : cases) {
        bytes block(256, 0xEE);
        ASSERT_EQ(zet_set_blk_time_stamp(c.kind, block.data()), 0);
        bytes want(256, 0xEE);
        memcpy(want.data() + c.at, c.text, 27);  // with its terminator
        EXPECT_EQ(block, want) << c.kind;
    }

    for (int kind : {2, -1}) {
        bytes block(256, 0xEE);
        EXPECT_EQ(zet_set_blk_time_stamp(kind, block.data()), ZET_E_STAMP_ARG);
        EXPECT_EQ(block, bytes(256, 0xEE));
    }
    EXPECT_EQ(zet_set_blk_time_stamp(0, nullptr), ZET_E_STAMP_ARG);
}

TEST(time_stamp, without_source_date_epoch_the_local_clock_is_used)
{
    scoped_env epoch("SOURCE_DATE_EPOCH", nullptr);
    scoped_env zone("TZ", "XYZ-09");
    bytes block(256, 0);
    // Retry across a second boundary so both sides read the same second.
    for (int attempt = 0; attempt < 3; ++attempt) {
        time_t before = time(nullptr);
        ASSERT_EQ(zet_set_blk_time_stamp(1, block.data()), 0);
        if (time(nullptr) != before) continue;
        struct tm local;
        localtime_r(&before, &local);
        char want[64];
        strftime(want, sizeof want, "RSA-SIG%Y/%m/%d %H:%M:%S", &local);
        EXPECT_STREQ(reinterpret_cast<const char*>(block.data() + 176), want);
        return;
    }
    FAIL() << "the clock kept moving";
}

}  // namespace
