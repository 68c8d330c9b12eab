// SPDX-License-Identifier: Apache-2.0
// Base64 of the PEM key file: the RFC 4648 test vectors, agreement with openssl, refused text.
#include "keys/keys_errors.h"
#include "format/key_file.h"
#include "keys/rsa_key.h"
#include "support/test_support.h"

namespace {

using zt::bytes;

bytes of(const std::string& s) { return bytes(s.begin(), s.end()); }

// The plain texts run from 0 to 6 bytes, so each tail is met: "f" leaves one byte over and ends in
// "==", "fo" leaves two and ends in "=", "foo" needs no padding.
TEST(base64, rfc4648_vectors_both_ways)
{
    const std::pair<std::string, std::string> vectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                           {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                           {"foobar", "Zm9vYmFy"}};
    for (const auto& [plain, text] : vectors) {
        bytes b = of(plain);
        EXPECT_EQ(Encrypt(b.data(), b.size()), text);
        // The junk byte must be gone after decoding, so the result replaces what the buffer held;
        // for the empty text this is the one thing that could go wrong unnoticed.
        bytes back = {0xEE};
        ASSERT_EQ(Decrypt(text.data(), text.size(), back), 0) << text;
        EXPECT_EQ(back, b) << text;
    }
}

class base64_openssl : public zt::scratch_test {};

TEST_F(base64_openssl, agrees_with_openssl_over_every_byte_value_and_tail_length)
{
    // Divided by three these lengths leave 2, 0, 1 and 2 bytes over, and 256 and 1190 are long
    // enough to hold all byte values.
    for (size_t n : {254u, 255u, 256u, 1190u}) {
        bytes data = zt::pattern_bytes(n, uint32_t(n));
        for (size_t i = 0; i < 256 && i < n; ++i) data[i] = uint8_t(i);
        zt::write_file(path("in"), data);
        // With -A openssl writes one line without a line break, so its output can be compared
        // whole.
        auto r = zt::run_shell("openssl base64 -A -in in", dir());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Encrypt(data.data(), data.size()), r.out);
        bytes back;
        ASSERT_EQ(Decrypt(r.out.data(), r.out.size(), back), 0);
        EXPECT_EQ(back, data);
    }
}

TEST(base64, broken_text_is_refused)
{
    // The length is judged before the characters: "Zm9v\nYg==" has nine characters and is refused
    // for its length, "Zm9 " has four and is refused for the space.
    const std::pair<std::string, int> cases[] = {
        {"Zm9", ZET_E_BASE64_LENGTH}, {"Zm9vY", ZET_E_BASE64_LENGTH}, {"Zm9v\nYg==", ZET_E_BASE64_LENGTH},
        {"Zm*v", ZET_E_BASE64_CHAR},  {"Zm=v", ZET_E_BASE64_CHAR},    {"Zg==Zm9v", ZET_E_BASE64_CHAR},
        {"====", ZET_E_BASE64_CHAR},  {"Z===", ZET_E_BASE64_CHAR},    {"Zm9 ", ZET_E_BASE64_CHAR},
    };
    for (const auto& [text, code] : cases) {
        bytes out = {1, 2};
        EXPECT_EQ(Decrypt(text.data(), text.size(), out), code) << text;
        EXPECT_TRUE(out.empty()) << text;
    }
}

}  // namespace
