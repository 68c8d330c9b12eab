// SPDX-License-Identifier: Apache-2.0
// The fill source: the sequence the C library's rand() gives after srandom() of the same seed, on a
// state that nothing else in the process can move.
#include <cstdlib>
#include <vector>

#include "support/test_support.h"
#include "util/fill_source.h"

namespace {

std::vector<int> rand_sequence(unsigned seed, size_t n)
{
    srandom(seed);
    std::vector<int> v(n);
    for (int& x : v) x = rand();
    return v;
}

TEST(fill_source, gives_rand_after_srandom_of_its_seed_whatever_else_draws_from_rand)
{
    for (unsigned seed : {0u, 1u, 4711u, 1767225600u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(seed);
        const std::vector<int> expected = rand_sequence(seed, 400);
        zet_fill_source fill(seed);
        std::vector<int> got;
        for (size_t i = 0; i < expected.size(); ++i) {
            got.push_back(fill.next_int());
            // What a library does in the middle of a run: draws, and seeds the C library again.
            if (i % 50 == 7) {
                rand();
                srand(unsigned(i));
                rand();
            }
        }
        EXPECT_EQ(got, expected);
    }
}

TEST(fill_source, bytes_are_the_low_bytes_and_reseeding_starts_again)
{
    const std::vector<int> expected = rand_sequence(99, 64);
    zet_fill_source fill(5);
    fill.next_int();
    fill.reseed(99);
    for (int x : expected) ASSERT_EQ(fill.next_byte(), uint8_t(x & 0xFF));
}

// A marked point draws only through the hook; without one it draws nothing.
TEST(fill_source, points_draw_only_through_the_hook)
{
    zet_fill_source plain(7), hooked(7, [](zet_fill_source& f, zet_draw_point, size_t detail) {
        for (size_t i = 0; i < detail; ++i) f.next_int();
    });
    plain.at(zet_draw_point::bl3_seal, 3);
    hooked.at(zet_draw_point::bl3_seal, 3);
    const std::vector<int> expected = rand_sequence(7, 4);
    EXPECT_EQ(plain.next_int(), expected[0]);
    EXPECT_EQ(hooked.next_int(), expected[3]);
}

}  // namespace
