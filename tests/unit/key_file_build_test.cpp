// SPDX-License-Identifier: Apache-2.0
// The binary and PEM files built for one key: each loads as that key, each is told apart as the
// form it is, and the public-key file of a token key is byte for byte that of a key file.
#include "format/key_file.h"
#include "keys/keys_errors.h"
#include "support/test_support.h"

namespace {

using zt::bytes;

bytes text_bytes(const std::string& t) { return bytes(t.begin(), t.end()); }

struct built {
    zet_key_file key;
    zet_key_file_request request;
    bytes info[3];
    zet_key_files files;
};

// The files of a fixture key, drawn from a generator of `seed`.
void build(const char* fixture, unsigned seed, built& out)
{
    ASSERT_EQ(out.key.load(zt::read_file(zt::fixture(fixture))), 0);
    out.request.key = out.key.key();
    out.request.bits = unsigned(8 * out.key.length());
    out.request.exponent = 0x10001;
    out.request.text_name = "k.txt";
    out.request.pem_name = "k.pem";
    zet_fill_source fill(seed);
    for (int i = 0; i < 3; ++i)
        out.info[i] = zet_key_info_block("k", zet_key_info_tag(out.request.bits, 0x10001, "k1a", i != 2), fill);
    ASSERT_EQ(zet_key_files_build(out.request, out.info, fill, out.files), 0);
}

// True when the two keys have the same numbers of `which` (N, E, D, P, Q, DP, DQ, QP by index).
bool same_numbers(mbedtls_rsa_context* a, mbedtls_rsa_context* b, std::initializer_list<int> which)
{
    for (int i : which)
        if (mbedtls_mpi_cmp_mpi(zet_rsa_numbers(a)[size_t(i)], zet_rsa_numbers(b)[size_t(i)]) != 0) return false;
    return true;
}

TEST(key_file_build, each_binary_file_is_its_form_and_holds_its_numbers_of_the_key)
{
    for (const char* fixture : {"keys/rsa1024.k1a", "keys/rsa2048.k2a"}) {
        SCOPED_TRACE(fixture);
        built b;
        build(fixture, 7, b);
        const struct {
            zet_key_file_binary file;
            const char* kind;
            std::initializer_list<int> numbers;  // the numbers the file holds
        } cases[] = {{zet_key_file_all, "key-all", {0, 1, 2, 3, 4, 5, 6, 7}},
                     {zet_key_file_public, "key-public", {0, 1}},
                     {zet_key_file_private, "key-private", {0, 2, 3, 4, 5, 6, 7}}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.kind);
            const bytes& file = b.files.binary[c.file];
            ASSERT_EQ(file.size(), size_t(key_file::eight_number_size));
            EXPECT_EQ(zet_key_file_recognise(file), zet_key_file_form::binary);
            EXPECT_STREQ(zet_eight_number_form(file).kind, c.kind);
            EXPECT_EQ(bytes(file.end() - long(key_file::info_block_size), file.end()), b.info[c.file]);
            zet_key_file loaded;
            ASSERT_EQ(loaded.load(file), 0);
            EXPECT_TRUE(same_numbers(loaded.key(), b.key.key(), c.numbers));
        }
        // The text file reads back as the same key.
        zet_key_file text;
        ASSERT_EQ(text.load(bytes(b.files.text.begin(), b.files.text.end())), 0);
        EXPECT_EQ(zet_key_file_recognise(bytes(b.files.text.begin(), b.files.text.end())), zet_key_file_form::text);
        EXPECT_TRUE(same_numbers(text.key(), b.key.key(), {0, 1, 2, 3, 4, 5, 6, 7}));
    }
}

TEST(key_file_build, the_public_key_file_alone_is_the_public_file_of_the_whole_set)
{
    built b;
    build("keys/rsa2048.k2a", 11, b);
    // Drawn the same way up to the public file's own draws: the three blocks, then its filler.
    zet_fill_source fill(11);
    bytes info[3];
    for (int i = 0; i < 3; ++i)
        info[i] = zet_key_info_block("k", zet_key_info_tag(b.request.bits, 0x10001, "k1a", i != 2), fill);
    bytes alone;
    ASSERT_EQ(zet_public_key_file_build(b.request, info[zet_key_file_public], fill, alone), 0);
    EXPECT_EQ(alone, b.files.binary[zet_key_file_public]);
}

TEST(key_file_build, the_pem_file_loads_as_the_key_and_carries_the_aes_key_only_when_asked)
{
    built b;
    build("keys/rsa1024.k1a", 3, b);
    const bytes aes = zt::pattern_bytes(zet_aes_key_file_size, 5);
    for (bool with_aes : {false, true}) {
        SCOPED_TRACE(with_aes);
        b.request.aes_key = with_aes ? std::span<const uint8_t>(aes) : std::span<const uint8_t>();
        std::string pem;
        int bad_width = -1;
        std::vector<zet_pem_readback> readback;
        ASSERT_EQ(zet_pem_key_file_build(b.request, pem, bad_width, readback), 0);
        EXPECT_TRUE(readback.empty());
        const bytes text(pem.begin(), pem.end());
        EXPECT_EQ(zet_key_file_recognise(text), zet_key_file_form::pem);
        zet_rsa_holder key;
        ASSERT_EQ(zet_pem_load_key_bytes(key.get(), text), 0);
        EXPECT_TRUE(same_numbers(key.get(), b.key.key(), {0, 1, 2, 3, 4, 5, 6, 7}));
        EXPECT_EQ(pem.find(pem_key::begin_aes) != std::string::npos, with_aes);
        EXPECT_NE(pem.find(with_aes ? "] and AES key file\nFile : k.pem\n" : "] key file\nFile : k.pem\n"),
                  std::string::npos);
    }
}

TEST(key_file_build, forms_are_told_apart_by_size_and_first_bytes)
{
    const struct {
        bytes file;
        zet_key_file_form form;
    } cases[] = {
        {zt::read_file(zt::fixture("keys/rsa1024.3num")), zet_key_file_form::binary},
        {zt::read_file(zt::fixture("keys/rsa1024.aes")), zet_key_file_form::aes},
        {zt::read_file(zt::fixture("keys/rsa1024.k1a.pem")), zet_key_file_form::pem},
        {zt::read_file(zt::fixture("keys/rsa1024.txt")), zet_key_file_form::text},
        {text_bytes("N = zz\n"), zet_key_file_form::none},
        {text_bytes("-----BEGIN AES KEY-----\n-----END AES KEY-----\n"), zet_key_file_form::pem},
        {text_bytes("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"), zet_key_file_form::standard},
        {bytes(1921, 0), zet_key_file_form::none},
        {bytes(31, 0), zet_key_file_form::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(zt::to_hex(bytes(c.file.begin(), c.file.begin() + long(std::min<size_t>(c.file.size(), 8)))));
        EXPECT_EQ(zet_key_file_recognise(c.file), c.form);
    }
}

}  // namespace
