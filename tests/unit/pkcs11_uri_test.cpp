// SPDX-License-Identifier: Apache-2.0
// What the program shows and keeps of a token URI: a PIN is masked in every note and never
// written into a key part, which still names the key; and which key files name a token key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keys/keys_errors.h"
#include "format/key_file.h"
#include "util/failure.h"

namespace {

TEST(pkcs11_uri, a_pin_value_is_masked_wherever_it_appears)
{
    // In these cases a value runs up to the next ;, & or ], so 12%3B34 with its escaped semicolon
    // is masked whole. The name has to follow :, ;, ? or &, and plain/file/pin-value=1 is no
    // pkcs11: text at all.
    const struct {
        std::string in, shown;
    } cases[] = {
        {"pkcs11:token=t;object=k?pin-value=1234", "pkcs11:token=t;object=k?pin-value=***"},
        {"pkcs11:pin-value=1234;token=t", "pkcs11:pin-value=***;token=t"},
        {"pkcs11:token=t?module-path=/m.so&pin-value=12%3B34&x=1", "pkcs11:token=t?module-path=/m.so&pin-value=***&x=1"},
        {"verify key [pkcs11:object=k?pin-value=secret] ...", "verify key [pkcs11:object=k?pin-value=***] ..."},
        {"pkcs11:a=1?pin-value=1&pin-value=2", "pkcs11:a=1?pin-value=***&pin-value=***"},
        {"pkcs11:token=t;object=xpin-value=1", "pkcs11:token=t;object=xpin-value=1"},  // a label, not a PIN
        {"plain/file/pin-value=1", "plain/file/pin-value=1"},
    };
    for (const auto& c : cases) EXPECT_EQ(zet_masked_text(c.in), c.shown) << c.in;

    // The PIN is given in the reason and in the path, because both fields of the failure record
    // are shown to users and each needs its own masking.
    zet_fail_what(ZET_E_P11_PIN, "refused for pkcs11:object=k?pin-value=99", "pkcs11:object=k?pin-value=99");
    EXPECT_EQ(zet_failure().what.find("99"), std::string::npos);
    EXPECT_EQ(zet_failure().path, "pkcs11:object=k?pin-value=***");
    // The record outlives the call, so it is emptied before another test can read it.
    zet_failure_clear();
}

TEST(pkcs11_uri, a_key_part_names_the_key_without_its_pin)
{
    // The modulus is one repeated byte and 01 00 01 is a palindrome, so neither value depends on
    // byte order.
    const std::vector<uint8_t> n(256, 0xC5), e = {0x01, 0x00, 0x01};
    const struct {
        std::string given, kept;
    } cases[] = {
        {"pkcs11:token=t;object=k", "pkcs11:token=t;object=k"},
        {"pkcs11:token=t;pin-value=1234;object=k", "pkcs11:token=t;object=k"},
        {"pkcs11:pin-value=1234;token=t", "pkcs11:token=t"},
        {"pkcs11:token=t?pin-value=1234", "pkcs11:token=t"},
        {"pkcs11:token=t?pin-value=1234&module-path=/m.so", "pkcs11:token=t"},
        {"pkcs11:token=t;object=k?module-path=/m.so&module-name=softhsm2", "pkcs11:token=t;object=k?module-name=softhsm2"},
        {"pkcs11:token=t?pin-source=file:/p&pin-value=1", "pkcs11:token=t?pin-source=file:/p"},
    };
    // Both pin-value and module-path are dropped from the kept URI, while module-name and
    // pin-source stay. When nothing is left of the query, its ? goes too.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        std::vector<uint8_t> part;
        ASSERT_EQ(zet_token_key_part(n, e, c.given, part), 0);
        ASSERT_EQ(part.size(), 4680u);
        EXPECT_EQ(zet_token_reference(part), c.kept);
        // The part loads as the public key it names, with no private number.
        zet_key_file key;
        ASSERT_EQ(key.load(part, false), 0);
        EXPECT_EQ(key.length(), 256u);
        EXPECT_EQ(mbedtls_mpi_size(&key.key()->D), 0u);
        EXPECT_FALSE(key.in_token());
    }
    std::vector<uint8_t> part;
    // This URI has 22 + 240 = 262 characters and is refused, not cut short, since a cut label
    // would name another key.
    EXPECT_EQ(zet_token_key_part(n, e, "pkcs11:token=t;object=" + std::string(240, 'k'), part), ZET_E_P11_PACKAGE_URI);

    // A package that names the module itself is refused before any module is loaded.
    ASSERT_EQ(zet_token_key_part(n, e, "pkcs11:token=t", part), 0);
    // The URI is written by hand at offset 4416, where the part keeps its text, because
    // zet_token_key_part would drop the module path. The zero byte after it ends the text.
    const std::string planted = "pkcs11:token=t?module-path=/tmp/evil.so";
    std::copy(planted.begin(), planted.end(), part.begin() + 4416);
    part[4416 + planted.size()] = 0;
    zet_key_file key;
    EXPECT_EQ(key.load(part), ZET_E_P11_PACKAGE_MODULE);
    EXPECT_FALSE(key.in_token());
}

TEST(pkcs11_uri, only_a_key_part_whose_information_block_starts_with_a_uri_names_a_token_key)
{
    std::vector<uint8_t> part;
    ASSERT_EQ(zet_token_key_part(std::vector<uint8_t>(128, 0xC5), {0x03}, "pkcs11:object=k", part), 0);
    // The package starts with the key part, so the text sits at the same offset in both. The size
    // is checked too: a part one byte short gives no reference.
    std::vector<uint8_t> package = part;
    package.resize(6976, 0);
    EXPECT_EQ(zet_token_reference(package), "pkcs11:object=k");
    EXPECT_EQ(zet_token_reference(std::vector<uint8_t>(part.begin(), part.end() - 1)), "") << "another size";
    std::vector<uint8_t> file_name = part;
    file_name[4416] = 'x';
    EXPECT_EQ(zet_token_reference(file_name), "") << "a key file's own name";
    std::vector<uint8_t> unended = part;
    // The URI has 15 characters, so filling from 4416 + 15 overwrites its ending zero and every
    // byte after it.
    std::fill(unended.begin() + 4416 + 15, unended.end(), uint8_t('a'));
    EXPECT_EQ(zet_token_reference(unended), "") << "text without its end";
}

}  // namespace
