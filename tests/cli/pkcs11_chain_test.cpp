// SPDX-License-Identifier: Apache-2.0
// A whole secure-boot chain whose three private keys were made in a token and never left it: the
// root key signs the keymax, the user key (in a package that names it) signs and seals every
// stage, boot loader, kernel image and binary, the device key seals the eFuse pattern. Then
// --sigchk, which needs no token, and openssl, from the public PEM files alone, verify them. The same
// chain runs on every kind of token: SoftHSM2, a TPM, and a token shared through p11-kit's server.
#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/test_token.h"
#include "util/le_bytes.h"

namespace {

using zt::bytes;

class pkcs11_chain : public zt::scratch_test, public ::testing::WithParamInterface<zt::token_kind> {
protected:
    void ok(const std::vector<std::string>& args, const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> env = token_->env();
        env.insert(env.end(), extra.begin(), extra.end());
        const zt::run_result r = zt::run_program(args, dir(), env);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    // openssl's verdict on the signed image at `at` of `file` (its header says which bytes are
    // signed) under a 2048-bit key.
    void expect_openssl_verifies(const std::string& file, size_t at, const std::string& pem)
    {
        const bytes f = zt::read_file(path(file));
        ASSERT_GE(f.size(), at + 64);
        const uint32_t sig_at = get_le32(&f[at + 20]), sig_len = 256;
        const uint32_t range = get_le32(&f[at + 28]), range_len = get_le32(&f[at + 44]);
        ASSERT_LE(at + size_t(range) + range_len, f.size());
        bytes signed_part = zt::slice(f, at, 64);
        const bytes rest = zt::slice(f, at + range, range_len);
        signed_part.insert(signed_part.end(), rest.begin(), rest.end());
        zt::write_file(path("signed.bin"), signed_part);
        zt::write_file(path("sig.bin"), zt::slice(f, at + sig_at, sig_len));
        const zt::run_result r = zt::run_shell("openssl dgst -sha256 -binary signed.bin > digest.bin && openssl pkeyutl "
                                               "-verify -pubin -inkey " + pem +
                                                   " -pkeyopt digest:sha256 -in digest.bin -sigfile sig.bin",
                                               dir());
        EXPECT_NE(r.out.find("Signature Verified Successfully"), std::string::npos) << file << ": " << r.out << r.err;
    }

    const zt::test_token* token_ = nullptr;
};

TEST_P(pkcs11_chain, keys_made_in_the_token_sign_everything_and_sigchk_and_openssl_verify_it)
{
    ZT_MAKE_TOKEN(token, GetParam());
    token_ = &token;
    const std::string root = token_->uri("root"), user = token_->uri("user"), device = token_->uri("device");
    for (const std::string& key : {std::string("root"), std::string("user"), std::string("device")})
        ok({"--rsagen", "--keylen", "2048", "--token", token_->uri(key), "--nex", key + ".nex"});

    ok({"--keysig", "--rkey1", "root.nex", "--ukey1", "user.nex", "--skey", root, "--output", "keymax.bin"});
    expect_openssl_verifies("keymax.bin", 16, "root.nex.pem");
    ok({"--keybnd", "--ukey", user, "--rootkeymax", "keymax.bin", "--output", "user.pkg"});

    zt::write_file(path("bl2.bin"), zt::pattern_bytes(30000, 4));
    zt::write_file(path("bl30.bin"), zt::pattern_bytes(9000, 5));
    zt::write_file(path("bl31.bin"), zt::pattern_bytes(5000, 6));
    zt::write_file(path("b31.bin"), zt::pattern_bytes(7000, 2));
    zt::write_file(path("b33.bin"), zt::pattern_bytes(9000, 3));
    zt::write_file(path("app.bin"), zt::pattern_bytes(3000, 7));
    zt::write_file(path("kernel.bin"), zt::pattern_bytes(5000, 8));
    zt::write_file(path("ramdisk.bin"), zt::pattern_bytes(3000, 9));
    ok({"--bl2sig", "--input", "bl2.bin", "--zetuserkey", "user.pkg", "--output", "bl2.sig"});
    ok({"--bl2enc", "--input", "bl2.sig", "--aeskey", "user.pkg", "--output", "bl2.enc"});
    ok({"--bl30sig", "--input", "bl30.bin", "--zetuserkey", "user.pkg", "--output", "bl30.sig"});
    ok({"--bl30enc", "--input", "bl30.sig", "--aeskey", "user.pkg", "--output", "bl30.enc"});
    ok({"--bl40sig", "--input", "bl30.bin", "--zetuserkey", "user.pkg", "--output", "bl40.sig"});
    ok({"--bl3sig", "--input", "bl31.bin", "--zetuserkey", "user.pkg", "--type", "bl31", "--output", "bl31.sig"});
    ok({"--binsig", "--input", "app.bin", "--zetuserkey", "user.pkg", "--output", "app.sig"});
    ASSERT_EQ(zt::run_shell("mkbootimg --pagesize 2048 --kernel kernel.bin --ramdisk ramdisk.bin -o boot.img", dir()).status,
              0);
    ok({"--imgsig", "--input", "boot.img", "--zetuserkey", "user.pkg", "--output", "boot.img.sig"});
    ok({"--bl2sig", "--input", "bl2.bin", "--output", "b2.pkg"});
    ok({"--bl3sig", "--input", "b31.bin", "--output", "b31.pkg"});
    ok({"--bl3sig", "--input", "b33.bin", "--output", "b33.pkg"});
    ok({"--bootmk", "--bl2", "b2.pkg", "--bl31", "b31.pkg", "--bl33", "b33.pkg", "--output", "b.bin"});
    ok({"--bootsig", "--input", "b.bin", "--zetuserkey", "user.pkg", "--output", "boot.sig"});
    ok({"--efsgen", "--zetuserkey", "user.pkg", "--output", "user.efuse"}, {"ZET_DEVICE_KEY=" + device});

    // Every artefact checks with the package alone: no token is reachable here.
    for (const char* f : {"bl2.sig", "bl2.enc", "bl30.sig", "bl30.enc", "bl40.sig", "bl31.sig", "app.sig", "boot.img.sig",
                          "boot.sig"}) {
        SCOPED_TRACE(f);
        const zt::run_result r =
            zt::run_program({"--sigchk", "--input", f, "--zetuserkey", "user.pkg"}, dir(), {"SOFTHSM2_CONF=/none"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("check pass!"), std::string::npos) << r.out;
    }
    // The stage's keymax (root key) and its own signature (user key), and the package's keymax.
    for (const char* f : {"bl2.sig", "bl30.sig", "bl40.sig"}) {
        SCOPED_TRACE(f);
        expect_openssl_verifies(f, 16, "root.nex.pem");
        expect_openssl_verifies(f, 2264, "user.nex.pem");
    }
    expect_openssl_verifies("user.pkg", 4680 + 16, "root.nex.pem");

    // The eFuse pattern's control block opens with the device key's public PEM under openssl.
    const bytes efuse = zt::read_file(path("user.efuse"));
    ASSERT_GE(efuse.size(), 512u);
    bytes opened;
    for (size_t at = 0; at < 512; at += 256) {
        zt::write_file(path("chunk.bin"), zt::slice(efuse, at, 256));
        const zt::run_result r = zt::run_shell("openssl pkeyutl -verifyrecover -pubin -inkey device.nex.pem -pkeyopt "
                                               "rsa_padding_mode:none -in chunk.bin -out plain.bin",
                                               dir());
        ASSERT_EQ(r.status, 0) << r.err;
        const bytes plain = zt::read_file(path("plain.bin"));
        opened.insert(opened.end(), plain.begin(), plain.end());
    }
    ASSERT_EQ(opened.size(), 512u);
    EXPECT_EQ(get_le32(&opened[12]), 0x4354455Au) << "the control block does not open under the device key";
}

// A key length the token does not make (a TPM makes no 4096-bit key) is the token's refusal,
// with its reason, and no public-key file is written.
class pkcs11_tpm_key_length : public zt::scratch_test {};

TEST_F(pkcs11_tpm_key_length, a_key_length_the_tpm_does_not_make_is_refused_and_writes_nothing)
{
    ZT_MAKE_TOKEN(token, zt::token_kind::tpm);
    ASSERT_FALSE(token.takes_bits(4096));
    const zt::run_result r = zt::run_program(
        {"--rsagen", "--keylen", "4096", "--token", token.uri("big"), "--nex", "big.nex"}, dir(), token.env());
    EXPECT_NE(r.out.find(zt::fail_line("rsagen", 3218)), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(zt::has_reason_line(r.err, "rsagen", {"failed to generate the 4096-bit key pair", token.uri("big")}))
        << r.err;
    EXPECT_FALSE(zt::exists(path("big.nex")));
    EXPECT_FALSE(zt::exists(path("big.nex.pem")));
}

INSTANTIATE_TEST_SUITE_P(token_kinds, pkcs11_chain, ::testing::ValuesIn(zt::token_kinds),
                         [](const auto& info) { return zt::token_kind_name(info.param); });

}  // namespace
