// SPDX-License-Identifier: Apache-2.0
// Key packages whose user key stays in a token: the package holds the public numbers and the
// URI, never a private number or a PIN; the AES key and keymax are the package's as always; a
// token whose key is another than the package's is refused before anything is written.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/softhsm_token.h"
#include "support/test_support.h"

namespace {

using zt::bytes;
using zt::fixture;

constexpr size_t slot = 552, info_at = 8 * slot, info_size = 264;

class pkcs11_package : public zt::scratch_test {
protected:
    void SetUp() override
    {
        zt::scratch_test::SetUp();
        if (!zt::softhsm_missing().empty()) return;
        token_ = std::make_unique<zt::softhsm_token>(dir());
        ASSERT_TRUE(token_->ready());
        ASSERT_TRUE(token_->import_pem(fixture("keys/rsa2048.k2a.pem"), "user", "02"));
    }
    std::unique_ptr<zt::softhsm_token> token_;
};

// The little-endian bytes of a number given as hex, as the key files store it.
bytes little_endian(const std::string& hex)
{
    bytes b = zt::from_hex(hex);
    return bytes(b.rbegin(), b.rend());
}

bool contains(const bytes& hay, const bytes& needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST_F(pkcs11_package, holds_the_public_numbers_the_uri_and_the_aes_key_but_no_private_number_or_pin)
{
    ZT_NEED_SOFTHSM();
    const std::string uri = token_->uri("user") + "?pin-value=" + token_->pin();
    std::vector<std::string> env = token_->env();
    env.push_back("ZET_PKCS11_PIN=");
    const zt::run_result r = zt::run_program({"--keybnd", "--ukey", uri, "--rootkeymax", fixture("packages/keymax.bin"),
                                              "--aeskey", fixture("packages/aes.key"), "--output", "tok.pkg"},
                                             dir(), env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const bytes pkg = zt::read_file(path("tok.pkg"));
    ASSERT_EQ(pkg.size(), 6976u);
    const bytes file_pkg = zt::read_file(fixture("packages/rsa2048.pkg"));

    // N and E where the key file has them; every private slot empty.
    EXPECT_TRUE(zt::slice(pkg, 0, 256) == zt::slice(file_pkg, 0, 256)) << "the modulus is not the key's";
    EXPECT_TRUE(zt::slice(pkg, 2 * slot, 6 * slot) == bytes(6 * slot, 0)) << "a private slot is not empty";
    const auto numbers = zt::openssl_rsa_numbers(fixture("keys/rsa2048.k2a.pem"), dir());
    for (const char* name : {"D", "P", "Q", "DP", "DQ", "QP"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(contains(pkg, zt::slice(little_endian(numbers.at(name)), 0, 24)));
    }

    // The information block names the key by its URI, without the PIN.
    const bytes info = zt::slice(pkg, info_at, info_size);
    const std::string text(info.begin(), info.end());
    EXPECT_EQ(text.substr(0, text.find('\0')), token_->uri("user"));
    EXPECT_EQ(text.find(token_->pin()), std::string::npos);
    EXPECT_NE(text.find("@@@@RSA2048#E10001@k2e@@@@"), std::string::npos);

    // Keymax and AES key as in every package.
    EXPECT_TRUE(zt::slice(pkg, 4680, 2264) == zt::read_file(fixture("packages/keymax.bin")));
    EXPECT_TRUE(zt::slice(pkg, 6944, 32) == zt::read_file(fixture("packages/aes.key")));

    // What is signed through the package checks with the package alone, no token needed.
    zt::write_file(path("bl2.bin"), zt::pattern_bytes(8192, 11));
    const zt::run_result sig = zt::run_program({"--bl2sig", "--input", "bl2.bin", "--zetuserkey", "tok.pkg", "--output",
                                                "bl2.signed"},
                                               dir(), token_->env());
    ASSERT_EQ(sig.status, 0) << sig.out << sig.err;
    const zt::run_result check =
        zt::run_program({"--sigchk", "--input", "bl2.signed", "--zetuserkey", "tok.pkg"}, dir(), {"SOFTHSM2_CONF=/none"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;

    // --info describes the package from its bytes: no token opened, no PIN asked for.
    const zt::run_result described = zt::run_program({"--info", "--input", "tok.pkg", "--json"}, dir(), {"SOFTHSM2_CONF=/none"});
    EXPECT_EQ(described.status, 0) << described.out << described.err;
    EXPECT_NE(described.out.find("\"kind\": \"key-package\""), std::string::npos) << described.out;
    EXPECT_NE(described.out.find(token_->uri("user")), std::string::npos) << described.out;
    EXPECT_NE(described.out.find("private key in the token"), std::string::npos) << described.out;
}

TEST_F(pkcs11_package, refusals_write_nothing)
{
    ZT_NEED_SOFTHSM();
    const zt::run_result bound =
        zt::run_program({"--keybnd", "--ukey", token_->uri("user"), "--rootkeymax", fixture("packages/keymax.bin"),
                         "--aeskey", fixture("packages/aes.key"), "--output", "tok.pkg"},
                        dir(), token_->env());
    ASSERT_EQ(bound.status, 0) << bound.out << bound.err;
    zt::write_file(path("bl2.bin"), zt::pattern_bytes(8192, 11));
    // The runs happen in a directory of their own: a software token rewrites its files at each login.
    ASSERT_EQ(zt::run_shell("mkdir work", dir()).status, 0);
    const std::string bl2 = path("bl2.bin"), pkg = path("tok.pkg");

    // Another token of the same name and label, whose key is another one.
    zt::softhsm_token other(path("other"));
    ASSERT_TRUE(other.ready());
    ASSERT_TRUE(other.import_pem(fixture("keys/rsa1024.k1a.pem"), "user", "02"));
    // A key whose label makes its URI too long for a key part.
    const std::string long_label(240, 'k');
    ASSERT_TRUE(token_->import_pem(fixture("keys/rsa1024.k1a.pem"), long_label, "03"));
    // A keymax that does not list the token's key.
    const std::string k1024 = fixture("keys/rsa1024.k1a");
    ASSERT_EQ(zt::run_program({"--keysig", "--rkey1", k1024, "--ukey1", k1024, "--skey", k1024, "--output", path("kmx1024")},
                              dir())
                  .status,
              0);

    const struct {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int code;
        const char* word;
        std::string reason;
    } cases[] = {
        {"a token key that is not the package's",
         {"--bl2sig", "--input", bl2, "--zetuserkey", pkg, "--output", "out"},
         other.env(),
         4201,
         "bl2sig",
         "not the user key the package holds"},
        {"the same through the package check of --bootsig",
         {"--bootsig", "--input", bl2, "--zetuserkey", pkg, "--output", "out"},
         other.env(),
         4201,
         "bootsig",
         "not the user key the package holds"},
        {"a package of a token key without --output",
         {"--keybnd", "--ukey", token_->uri("user"), "--rootkeymax", fixture("packages/keymax.bin")},
         token_->env(),
         4204,
         "keybnd",
         "--output"},
        {"a token key the keymax does not list",
         {"--keybnd", "--ukey", token_->uri("user"), "--rootkeymax", path("kmx1024"), "--output", "out"},
         token_->env(),
         4016,
         "keybnd",
         "does not list"},
        {"a URI too long for the key part",
         {"--keybnd", "--ukey", token_->uri(long_label),
          "--rootkeymax", fixture("packages/keymax.bin"), "--output", "out"},
         token_->env(),
         4202,
         "keybnd",
         "characters long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = zt::snapshot_dir(path("work"));
        const zt::run_result r = zt::run_program(c.args, path("work"), c.env);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find(zt::fail_line(c.word, c.code)), std::string::npos) << r.out << r.err;
        EXPECT_TRUE(zt::has_reason_line(r.err, c.word, {c.reason})) << r.err;
        EXPECT_EQ(zt::snapshot_dir(path("work")), before) << "a refused run left a file";
    }
}

}  // namespace
