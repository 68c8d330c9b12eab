// No failure may reach the shell as status 0, whatever its code.
#include "main/dispatch.h"
#include "support/test_support.h"

namespace {

TEST(exit_status, every_failure_is_nonzero_and_keeps_its_low_byte_where_it_can)
{
    const struct {
        int code, status;
    } cases[] = {
        {0, 0}, {1, 1}, {2311, 2311 & 0xFF}, {-1, 255}, {256, 1}, {512, 1}, {-0x4300, 1}, {-0x4301, 0xFF},
    };
    for (const auto& c : cases) EXPECT_EQ(zet_exit_status(c.code), c.status) << c.code;
}

}  // namespace
