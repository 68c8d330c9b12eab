// SPDX-License-Identifier: Apache-2.0
// Key self-checks (round trip and number sizes) and the PEM key reader on good and broken files.
#include "keys/keys_errors.h"
#include "commands/key_sources.h"
#include "format/key_file.h"
#include "keys/rsa_key.h"
#include "support/test_support.h"

namespace {

using zt::bytes;

std::string fx(const std::string& name) { return zt::fixture("keys/" + name); }

int load_pem(mbedtls_rsa_context* key, const std::string& path)
{
    return zet_pem_load_key_bytes(key, zt::read_file(path));
}

// A key loaded from a key file of any form or a PEM file, with the form its checks are given.
struct test_key {
    zet_rsa_holder holder;
    bool binary = false;
    mbedtls_rsa_context* get() { return holder.get(); }
    mbedtls_rsa_context* operator->() { return holder.get(); }
    int verify() { return zet_rsa_key_verify(get(), binary, zt::fill()); }
    int check(int mode) { return zet_rsa_key_check(get(), binary, mode, zt::fill()); }
};

int load(test_key& key, const std::string& path)
{
    key.binary = false;
    if (path.size() > 4 && path.substr(path.size() - 4) == ".pem") return load_pem(key.get(), path);
    bytes file;
    if (int ret = zet_key_file_read(path, file, ZET_E_KEY_OPEN)) return ret;
    return zet_rsa_load_key_bytes(key.get(), file.data(), file.size(), &key.binary);
}

TEST(rsa_key_check, complete_keys_pass_and_partial_keys_pass_only_their_own_mode)
{
    const struct {
        const char* file;
        int verify;                  // zet_rsa_key_verify
        int modes[3];                // zet_rsa_key_check in modes 0, 1, 2
    } cases[] = {
        {"rsa1024.k1a", 0, {0, 0, 0}},
        {"rsa1024.txt", 0, {0, 0, 0}},
        {"rsa1024.k1a.pem", 0, {0, 0, 0}},
        {"rsa2048.3num", 0, {0, 0, 0}},  // no P, Q or CRT values: not looked at in the binary form
        {"rsa4096.k4a", 0, {0, 0, 0}},
        {"rsa4096.k4a.pem", 0, {0, 0, 0}},
        // D is filler in the public-key file, E in the private-key file.
        {"rsa2048.k2e", ZET_E_VERIFY_MISMATCH, {ZET_E_VERIFY_MISMATCH, 0, 0}},
        {"rsa2048.k2d", ZET_E_VERIFY_MISMATCH, {ZET_E_VERIFY_MISMATCH, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        test_key key;
        ASSERT_EQ(load(key, fx(c.file)), 0);
        EXPECT_EQ(key.verify(), c.verify);
        for (int mode = 0; mode < 3; ++mode) EXPECT_EQ(key.check(mode), c.modes[mode]) << mode;
    }
    EXPECT_EQ(zet_rsa_key_verify(nullptr, false, zt::fill()), ZET_E_VERIFY_NO_KEY);
    EXPECT_EQ(zet_rsa_key_check(nullptr, false, 0, zt::fill()), ZET_E_CHECK_NO_KEY);
    test_key key;
    ASSERT_EQ(load(key, fx("rsa1024.k1a")), 0);
    EXPECT_EQ(key.check(3), ZET_E_CHECK_MODE);
}

// Where the value of one "label = hex" line of the 1024-bit text key starts and ends.
std::pair<size_t, size_t> text_line(const std::string& text, const std::string& label)
{
    size_t at = text.rfind(label + " = ", 0) == 0 ? 0 : text.find("\n" + label + " = ") + 1;
    at += label.size() + 3;
    return {at, text.find('\n', at)};
}

std::string text_value(const std::string& label)
{
    std::string text = zt::read_text(fx("rsa1024.txt"));
    auto [at, end] = text_line(text, label);
    return text.substr(at, end - at);
}

// The 1024-bit text key with the value of one line replaced.
std::string text_key_with(const std::string& dir, const std::string& label, const std::string& value)
{
    std::string text = zt::read_text(fx("rsa1024.txt"));
    auto [at, end] = text_line(text, label);
    text.replace(at, end - at, value);
    std::string path = dir + "/key.txt";
    zt::write_text(path, text);
    return path;
}

class rsa_key_sizes : public zt::scratch_test {};

TEST_F(rsa_key_sizes, each_number_of_the_wrong_size_fails_its_own_check)
{
    const std::string pad16(16, '0');  // one more 64-bit word, same value
    const struct {
        const char* label;
        std::string value;
        int verify;
        int modes[3];
    } cases[] = {
        {"N", pad16 + text_value("N"), ZET_E_VERIFY_N_WORDS,
         {ZET_E_CHECK_N_WORDS, ZET_E_CHECK_PUB_N_WORDS, ZET_E_CHECK_PRV_N_WORDS}},
        {"E", pad16 + text_value("E"), ZET_E_VERIFY_E_WORDS, {ZET_E_CHECK_E_WORDS, ZET_E_CHECK_PUB_E_WORDS, 0}},
        {"D", pad16 + text_value("D"), ZET_E_VERIFY_D_WORDS, {ZET_E_CHECK_D_WORDS, 0, ZET_E_CHECK_PRV_D_WORDS}},
        // The round trip passes; the sizes of the CRT numbers are checked after it.
        {"P", pad16 + text_value("P"), 0, {ZET_E_CHECK_P_WORDS, 0, 0}},
        {"Q", pad16 + text_value("Q"), 0, {ZET_E_CHECK_Q_WORDS, 0, 0}},
        {"DP", pad16 + text_value("DP"), 0, {ZET_E_CHECK_DP_WORDS, 0, 0}},
        {"DQ", pad16 + text_value("DQ"), 0, {ZET_E_CHECK_DQ_WORDS, 0, 0}},
        {"QP", pad16 + text_value("QP"), 0, {ZET_E_CHECK_QP_WORDS, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        test_key key;
        ASSERT_EQ(load(key, text_key_with(dir(), c.label, c.value)), 0);
        EXPECT_EQ(key.verify(), c.verify);
        for (int mode = 0; mode < 3; ++mode) EXPECT_EQ(key.check(mode), c.modes[mode]) << mode;
    }
}

TEST_F(rsa_key_sizes, keys_whose_length_does_not_divide_512_bytes_are_refused)
{
    // 24-byte N and D: consistent word counts, but blocks of 24 bytes do not tile 512.
    zt::write_text(path("odd.txt"), "N = C0000000000000000000000000000000000000000000000B\nE = 00000003\n"
                                    "D = 100000000000000000000000000000000000000000000001\nP = 0\nQ = 0\nDP = 0\n"
                                    "DQ = 0\nQP = 0\n");
    test_key key;
    ASSERT_EQ(load(key, path("odd.txt")), 0);
    ASSERT_EQ(key->len, 24u);
    EXPECT_EQ(key.verify(), ZET_E_VERIFY_KEY_LENGTH);
    EXPECT_EQ(key.check(0), ZET_E_VERIFY_KEY_LENGTH);
}

// A PEM file around the given RSA text (and an AES block when asked).
void write_pem(const std::string& path, const std::string& rsa_b64, bool with_rsa = true, bool with_aes = false)
{
    std::string t = "some text in front\n";
    if (with_rsa) {
        t += std::string(pem_key::begin_rsa) + "\n";
        for (size_t i = 0; i < rsa_b64.size(); i += 64) t += rsa_b64.substr(i, 64) + "\n";
        t += std::string(pem_key::end_rsa) + "\n";
    }
    if (with_aes) t += std::string(pem_key::begin_aes) + "\n" + std::string(128, 'A') + "\n" + pem_key::end_aes + "\n";
    zt::write_text(path, t + "-----BEGIN ZETORIN HELP INFO-----\n-----END ZETORIN HELP INFO-----\n");
}

// The DER bytes of a fixture PEM key, read with openssl so the test does not lean on the reader.
bytes fixture_der(const std::string& pem)
{
    auto r = zt::run_shell("sed -n '/BEGIN RSA/,/END RSA/p' " + zt::shell_quote(pem) +
                           " | sed '1d;$d' | openssl base64 -d | od -An -v -tx1 | tr -d ' \\n'");
    EXPECT_EQ(r.status, 0);
    return zt::from_hex(r.out);
}

class pem_reader : public zt::scratch_test {};

TEST_F(pem_reader, encoder_reproduces_the_written_key_bytes)
{
    for (const char* name : {"rsa1024.k1a", "rsa2048.k2a", "rsa4096.k4a"}) {
        SCOPED_TRACE(name);
        std::string bin = fx(name);
        test_key key;
        ASSERT_EQ(load(key, bin), 0);
        bytes der;
        ASSERT_EQ(zet_pem_encode_rsa_key(key.get(), der), 0);
        EXPECT_EQ(zt::to_hex(der), zt::to_hex(fixture_der(bin + ".pem")));
    }
    // Widths other than 64, 128, 256 and 512 bytes have no INTEGER form in the key file.
    test_key key;
    ASSERT_EQ(load(key, text_key_with(dir(), "P", std::string(80, 'F'))), 0);
    bytes der = {1};
    int width = 0;
    EXPECT_EQ(zet_pem_encode_rsa_key(key.get(), der, &width), ZET_E_RSAGEN_WIDTH);
    EXPECT_EQ(width, 40);
    EXPECT_TRUE(der.empty());
    // A zero number has no width at all.
    ASSERT_EQ(load(key, text_key_with(dir(), "QP", "0")), 0);
    EXPECT_EQ(zet_pem_encode_rsa_key(key.get(), der, &width), ZET_E_RSAGEN_WIDTH);
    EXPECT_EQ(width, 0);
}

TEST_F(pem_reader, an_aes_block_alone_reads_as_an_all_zero_key_that_fails_the_self_test)
{
    write_pem(path("aes.pem"), "", false, true);
    test_key key;
    ASSERT_EQ(load(key, fx("rsa1024.k1a")), 0);
    ASSERT_EQ(load(key, path("aes.pem")), 0);
    EXPECT_FALSE(key.binary);
    EXPECT_EQ(key->len, 0u);
    EXPECT_EQ(zet_mpi_size(&key->N), 0u);
    EXPECT_EQ(zet_mpi_size(&key->D), 0u);
    EXPECT_NE(key.verify(), 0);
}

TEST_F(pem_reader, broken_files_fail_with_their_own_codes)
{
    const bytes der = fixture_der(fx("rsa2048.k2a.pem"));
    ASSERT_GT(der.size(), 1000u);
    const std::string good = Encrypt(der.data(), der.size());
    auto with = [&der](size_t at, std::initializer_list<uint8_t> b) {
        bytes d = der;
        std::copy(b.begin(), b.end(), d.begin() + long(at));
        return Encrypt(d.data(), d.size());
    };
    // N's header at offset 7 is 02 82 01 01 00.
    bytes nine = der;
    const uint8_t extra[] = {0x02, 0x03, 0x00, 0x00, 0x05};
    nine.insert(nine.end(), extra, extra + sizeof extra);
    nine[2] = uint8_t((nine.size() - 4) >> 8);
    nine[3] = uint8_t(nine.size() - 4);
    std::string bad_char = good;
    bad_char[70] = '*';
    const struct {
        const char* what;
        std::string b64;
        int code;
    } cases[] = {
        {"the key as written", good, 0},
        {"a ninth INTEGER is not read", Encrypt(nine.data(), nine.size()), 0},
        {"a character outside the alphabet", bad_char, ZET_E_BASE64_CHAR},
        {"Base64 text cut short", good.substr(0, good.size() - 1), ZET_E_BASE64_LENGTH},
        {"padding in the middle", good.substr(0, 60) + "=" + good.substr(61), ZET_E_BASE64_CHAR},
        {"a DER length form 0x83", with(8, {0x83}), ZET_E_PEM_INTEGER},
        {"a 0x82 length of 0x03xx", with(9, {0x03}), ZET_E_PEM_INTEGER},
        {"a 0x82 length of 0x00xx", with(9, {0x00}), ZET_E_PEM_INTEGER},
        {"a 0x81 length other than 0x80 and 0x81", with(8, {0x81, 0x7F}), ZET_E_PEM_INTEGER},
        {"decoded key cut inside D", Encrypt(der.data(), 400), ZET_E_PEM_TRUNCATED},
        {"decoded key cut inside an INTEGER header", Encrypt(der.data(), 8), ZET_E_PEM_INTEGER},
        {"RSA text beyond 16 KiB", std::string(16388, 'A'), ZET_E_PEM_TOO_LONG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_pem(path("k.pem"), c.b64);
        zet_rsa_holder key;
        EXPECT_EQ(load_pem(key.get(), path("k.pem")), c.code);
        if (c.code == 0) {
            EXPECT_EQ(zet_rsa_key_check(key.get(), false, 0, zt::fill()), 0);
        }
    }
    // The 16 KiB limit itself is allowed: it decodes to a key of zero numbers.
    write_pem(path("k.pem"), std::string(16384, 'A'));
    zet_rsa_holder key;
    EXPECT_EQ(load_pem(key.get(), path("k.pem")), 0);

    write_pem(path("none.pem"), good, false, false);
    EXPECT_EQ(load_pem(key.get(), path("none.pem")), ZET_E_PEM_NO_BLOCK);
    EXPECT_EQ(load_pem(nullptr, path("k.pem")), ZET_E_RSA_NO_KEY);
}

}  // namespace
