// SPDX-License-Identifier: Apache-2.0
// A token whose module does not offer the raw RSA operation (CKM_RSA_X_509 missing from its
// mechanism list): its key still serves every command that only signs, with the key file's bytes,
// and each command that seals with the raw operation refuses it by name as soon as the key is
// loaded, writing nothing.
#include <string>
#include <vector>

#include "support/softhsm_token.h"
#include "support/test_support.h"

namespace {

using zt::fixture;

class pkcs11_unlisted_raw : public zt::scratch_test {
protected:
    // The token's environment with the fault module in front of it, hiding `fault`'s mechanisms.
    std::vector<std::string> hidden_env(const zt::softhsm_token& token, const char* fault) const
    {
        std::vector<std::string> env = token.env();
        env.push_back("ZET_PKCS11_MODULE=" ZET_TOKEN_FAULT_MODULE);
        env.push_back(std::string("ZET_TEST_TOKEN_FAULT=") + fault);
        env.push_back(zt::epoch_setting);
        return env;
    }
};

TEST_F(pkcs11_unlisted_raw, sign_only_commands_work_and_sealing_commands_refuse_the_key_before_their_work)
{
    ZT_NEED_SOFTHSM();
    zt::softhsm_token token(dir());
    ASSERT_TRUE(token.ready());
    ASSERT_TRUE(token.import_pem(fixture("keys/rsa2048.k2a.pem"), "user", "02"));
    const std::string uri = token.uri("user");
    const std::vector<std::string> env = hidden_env(token, "raw-unlisted");
    const std::string kmx = fixture("packages/keymax.bin"), file_pkg = fixture("packages/rsa2048.pkg");
    const std::string k2048 = fixture("keys/rsa2048.k2a");

    zt::make_digest_only_boot_loader(dir());
    zt::make_key_mode_stages(dir(), file_pkg);
    zt::write_file(path("big.bin"), zt::pattern_bytes(140000, 1));
    zt::write_file(path("plain.efuse"), zt::pattern_bytes(512, 3));
    zt::write_file(path("kernel.bin"), zt::pattern_bytes(5000, 8));
    ASSERT_EQ(zt::run_shell("mkbootimg --pagesize 2048 --kernel kernel.bin --ramdisk bl30.bin -o boot.img", dir()).status,
              0);
    // The package of the token key: --keybnd only signs (the key's self-test), so it works.
    const zt::run_result bound = zt::run_program(
        {"--keybnd", "--ukey", uri, "--rootkeymax", kmx, "--aeskey", fixture("packages/aes.key"), "--output", "token.pkg"},
        dir(), env);
    ASSERT_EQ(bound.status, 0) << bound.out << bound.err;
    const std::string token_pkg = path("token.pkg");

    // Commands that only sign: the same bytes as with the key (or its package) as a file.
    const struct {
        const char* name;
        std::vector<std::string> token_args, file_args;  // output "out" in both
        std::vector<std::string> extra_env = {};
    } signing[] = {
        {"keysig", {"--keysig", "--rkey1", k2048, "--ukey1", k2048, "--skey", uri, "--output", "out"},
         {"--keysig", "--rkey1", k2048, "--ukey1", k2048, "--skey", k2048, "--output", "out"}},
        {"bl2sig with the key", {"--bl2sig", "--input", path("bl2.bin"), "--userkey", uri, "--keymax", kmx, "--output", "out"},
         {"--bl2sig", "--input", path("bl2.bin"), "--userkey", k2048, "--keymax", kmx, "--output", "out"}},
        {"bl30sig", {"--bl30sig", "--input", path("bl30.bin"), "--zetuserkey", token_pkg, "--output", "out"},
         {"--bl30sig", "--input", path("bl30.bin"), "--zetuserkey", file_pkg, "--output", "out"}},
        {"bl40sig", {"--bl40sig", "--input", path("bl30.bin"), "--zetuserkey", token_pkg, "--output", "out"},
         {"--bl40sig", "--input", path("bl30.bin"), "--zetuserkey", file_pkg, "--output", "out"}},
        {"bl3sig", {"--bl3sig", "--input", path("big.bin"), "--zetuserkey", token_pkg, "--type", "bl31", "--output", "out"},
         {"--bl3sig", "--input", path("big.bin"), "--zetuserkey", file_pkg, "--type", "bl31", "--output", "out"}},
        // The pattern is sealed with the device key, a file here: the package's token key only signs.
        {"efsgen with a file device key", {"--efsgen", "--zetuserkey", token_pkg, "--output", "out"},
         {"--efsgen", "--zetuserkey", file_pkg, "--output", "out"}, {"ZET_DEVICE_KEY=" + k2048}},
    };
    for (const auto& c : signing) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(zt::run_shell("rm -rf t f && mkdir t f", dir()).status, 0);
        std::vector<std::string> token_env = env, file_env = {zt::epoch_setting};
        token_env.insert(token_env.end(), c.extra_env.begin(), c.extra_env.end());
        file_env.insert(file_env.end(), c.extra_env.begin(), c.extra_env.end());
        const zt::run_result t = zt::run_program(c.token_args, path("t"), token_env);
        ASSERT_EQ(t.status, 0) << t.out << t.err;
        const zt::run_result f = zt::run_program(c.file_args, path("f"), file_env);
        ASSERT_EQ(f.status, 0) << f.out << f.err;
        EXPECT_TRUE(zt::read_file(path("t/out")) == zt::read_file(path("f/out"))) << "the token's output differs";
    }
    const zt::run_result check = zt::run_program({"--rsacheck", "--rsakey", uri}, dir(), env);
    EXPECT_EQ(check.status, 0) << check.out << check.err;

    // Commands that seal with the raw operation: refused once the key is loaded, before any of
    // the command's work, not at the seal after it.
    zt::write_file(path("signed.bin"), zt::read_file(path("big.bin")));
    ASSERT_EQ(zt::run_program({"--upgsig", "--input", "signed.bin", "--zetuserkey", file_pkg}, dir()).status, 0);
    const struct {
        const char* word;
        std::vector<std::string> args;
        std::string operation;
        std::vector<std::string> extra_env = {};
    } sealing[] = {
        {"bootsig", {"--bootsig", "--input", path("u-boot.bin"), "--zetuserkey", token_pkg, "--output", "out"},
         "the boot loader's upgrade signature"},
        {"bootmk",
         {"--bootmk", "--bl2", path("bl2.enc"), "--bl30", path("bl30.kimg"), "--bl31", path("bl31.kimg"), "--bl32",
          path("bl32.kimg"), "--bl33", path("bl33.kimg"), "--userkey", token_pkg, "--output", "out"},
         "the boot loader's upgrade signature"},
        {"imgsig", {"--imgsig", "--input", path("boot.img"), "--zetuserkey", token_pkg, "--output", "out"},
         "the image's upgrade signature"},
        {"binsig", {"--binsig", "--input", path("big.bin"), "--zetuserkey", token_pkg, "--output", "out"},
         "the binary's upgrade signature"},
        {"upgsig", {"--upgsig", "--input", path("big.bin"), "--zetuserkey", token_pkg}, "the upgrade signature"},
        {"efsgen", {"--efsgen", "--zetuserkey", file_pkg, "--output", "out"},
         "the eFuse pattern's control block (the device-data key)", {"ZET_DEVICE_KEY=" + uri}},
        {"efsproc",
         {"--efsproc", "--input", path("plain.efuse"), "--output", "out"},
         "the eFuse data's control block (the device-data key)", {"ZET_DEVICE_KEY=" + uri}},
    };
    ASSERT_EQ(zt::run_shell("rm -rf work && mkdir work", dir()).status, 0);
    for (const auto& c : sealing) {
        SCOPED_TRACE(c.word);
        std::vector<std::string> run_env = env;
        run_env.insert(run_env.end(), c.extra_env.begin(), c.extra_env.end());
        const auto work_before = zt::snapshot_dir(path("work"));
        const zt::bytes input_before = zt::read_file(path("big.bin"));
        const zt::run_result r = zt::run_program(c.args, path("work"), run_env);
        EXPECT_NE(r.out.find(zt::fail_line(c.word, 4510)), std::string::npos) << r.out << r.err;
        EXPECT_TRUE(zt::has_reason_line(r.err, c.word,
                                        {"--" + std::string(c.word) + " seals " + c.operation,
                                         "raw RSA operation (CKM_RSA_X_509), which the token does not offer", uri}))
            << r.err;
        EXPECT_EQ(zt::snapshot_dir(path("work")), work_before) << "a refused run left a file";
        EXPECT_TRUE(zt::read_file(path("big.bin")) == input_before) << "--upgsig signed in place";
    }
    // Checking an upgrade signature needs no private operation: the token package serves it.
    const zt::run_result checked =
        zt::run_program({"--upgsig", "--input", "signed.bin", "--zetuserkey", token_pkg, "--option", "chk"}, dir(), env);
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

// A token that makes no RSA signature at all (neither CKM_RSA_PKCS nor the raw operation) is
// refused when the key is opened, whatever the command.
TEST_F(pkcs11_unlisted_raw, a_token_without_any_rsa_signature_is_refused_when_the_key_opens)
{
    ZT_NEED_SOFTHSM();
    zt::softhsm_token token(dir());
    ASSERT_TRUE(token.ready());
    ASSERT_TRUE(token.import_pem(fixture("keys/rsa2048.k2a.pem"), "user", "02"));
    zt::write_file(path("bl2.bin"), zt::pattern_bytes(8192, 11));
    const zt::run_result r =
        zt::run_program({"--bl2sig", "--input", "bl2.bin", "--userkey", token.uri("user"), "--keymax",
                         fixture("packages/keymax.bin"), "--output", "out"},
                        dir(), hidden_env(token, "rsa-unlisted"));
    EXPECT_NE(r.out.find(zt::fail_line("bl2sig", 4511)), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(zt::has_reason_line(r.err, "bl2sig", {"neither CKM_RSA_PKCS nor CKM_RSA_X_509", token.uri("user")}))
        << r.err;
    EXPECT_FALSE(zt::exists(path("out")));
}

}  // namespace
