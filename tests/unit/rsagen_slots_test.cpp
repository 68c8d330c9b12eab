// SPDX-License-Identifier: Apache-2.0
// Number slots and text lines of generated key files for numbers whose length is not a whole
// number of words: the case a generated D or QP hits now and then.
#include "format/key_file.h"
#include "keys/keys_errors.h"
#include "keys/rsa_key.h"
#include "support/test_support.h"

namespace {

using zt::bytes;

struct mpi_holder {
    mbedtls_mpi x;
    explicit mpi_holder(const bytes& le)
    {
        mbedtls_mpi_init(&x);
        EXPECT_EQ(mpi_read_binary_x(&x, le.data(), le.size()), 0);
    }
    ~mpi_holder() { mbedtls_mpi_free(&x); }
};

TEST(rsagen_slots, short_numbers_are_zero_padded_to_whole_words_before_the_filler)
{
    const struct {
        size_t size;  // significant bytes
        uint32_t words;
    } cases[] = {{255, 64}, {256, 64}, {1, 1}, {3, 1}, {5, 2}, {544, 136}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        bytes le = zt::pattern_bytes(c.size, uint32_t(c.size));
        le.back() |= 0x80;  // significant up to the last byte
        mpi_holder n(le);
        bytes slot;
        ASSERT_EQ(zet_rsa_fill_slot(&n.x, slot, zt::fill()), 0);
        ASSERT_EQ(slot.size(), 552u);
        EXPECT_EQ(bytes(slot.begin(), slot.begin() + long(c.size)), le);
        for (size_t i = c.size; i < 4 * c.words; ++i) EXPECT_EQ(slot[i], 0) << i;
        EXPECT_EQ(zt::to_hex(bytes(slot.begin() + 544, slot.end())),
                  zt::to_hex(bytes{uint8_t(c.words), uint8_t(c.words >> 8), 0, 0, 0, 0, 0, 0}));
    }
    bytes too_long(545, 1);
    mpi_holder n(too_long);
    bytes slot;
    EXPECT_EQ(zet_rsa_fill_slot(&n.x, slot, zt::fill()), ZET_E_RSAGEN_SLOT);
}

TEST(rsagen_slots, text_lines_print_whole_words_most_significant_byte_first)
{
    // A 255-byte D gets a leading "00" in its line and its C array; E = 3 prints as 00000003.
    bytes d = zt::pattern_bytes(255, 9);
    d.back() = 0xAB;
    std::vector<bytes> slots(8);
    const bytes values[8] = {bytes(256, 0x11), {0x03}, d, {0x01}, {0x02}, {0x03, 0x04}, {0x05}, {0x06}};
    for (int i = 0; i < 8; ++i) {
        mpi_holder x(values[i]);
        ASSERT_EQ(zet_rsa_fill_slot(&x.x, slots[i], zt::fill()), 0);
    }
    std::string text = zet_rsa_gen_txt(slots);
    bytes d_be(d.rbegin(), d.rend());
    std::string d_hex;
    for (char c : zt::to_hex(d_be)) d_hex += char(toupper((unsigned char)c));
    EXPECT_EQ(text.rfind("N = " + std::string(512, '1') + "\nE = 00000003\nD = 00" + d_hex +
                             "\nP = 00000001\nQ = 00000002\nDP = 00000403\nDQ = 00000005\nQP = 00000006\n",
                         0),
              0u);
    EXPECT_NE(text.find("\nunsigned char key_D[] = {\n0x00,0xAB,"), std::string::npos);
    EXPECT_NE(text.find("\nunsigned char key_DP[] = {\n0x00,0x00,0x04,0x03,};\n"), std::string::npos);
}

}  // namespace
