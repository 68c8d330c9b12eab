// SPDX-License-Identifier: Apache-2.0
// The hex lines the commands print digests and keys with.
#include <string>

#include "support/test_support.h"
#include "util/reporter.h"

namespace {

using zt::bytes;

TEST(reporter_bytes, sixteen_bytes_a_line_and_a_partial_line_without_newline)
{
    bytes b(32);
    // The cast keeps the low 8 bits: i = 15 gives 0x109, stored as 09, and i = 16 gives 0x11A,
    // stored as 1A, so the two lines differ.
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 0x11 + 0x0A);
    const std::string line1 = "0A 1B 2C 3D 4E 5F 70 81 92 A3 B4 C5 D6 E7 F8 09\n";
    const std::string line2 = "1A 2B 3C 4D 5E 6F 80 91 A2 B3 C4 D5 E6 F7 08 19\n";

    testing::internal::CaptureStdout();
    zet_reporter().bytes(b.data(), 32);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), line1 + line2);

    testing::internal::CaptureStdout();
    // 20 bytes are one full line and 4 over; the partial line keeps the space after its last byte,
    // where a full line has the newline instead.
    zet_reporter().bytes(b.data(), 20);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), line1 + "1A 2B 3C 4D ");

    testing::internal::CaptureStdout();
    zet_reporter().bytes(b.data(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    testing::internal::CaptureStdout();
    // The same 32 bytes that gave two lines above.
    zet_reporter::quiet().bytes(b.data(), 32);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
