// SPDX-License-Identifier: Apache-2.0
// A key in a token signs and seals exactly as the same key in a file: PKCS#1 v1.5 signatures and
// the raw RSA operation are deterministic, and the token path draws the same fill numbers, so
// under a pinned clock every output is the same file, byte for byte, for every key length; also
// when the module itself draws from the C library's rand() as it starts. Each kind of token is
// held to it: SoftHSM2, a TPM (whose module's TPM library draws from rand() as the module starts),
// and a token shared through p11-kit's server.
#include <algorithm>
#include <iostream>
#include <map>

#include "support/softhsm_token.h"
#include "support/test_support.h"
#include "support/test_token.h"

namespace {

using zt::bytes;
using zt::fixture;


struct key_size {
    int bits;
    std::string file;     // the key file (all eight numbers)
    std::string pem;      // the same key as a PEM file, imported into the token
    std::string package;  // the key package of the same key
};

const key_size sizes[] = {
    {1024, fixture("keys/rsa1024.k1a"), fixture("keys/rsa1024.k1a.pem"), fixture("packages/rsa1024.pkg")},
    {2048, fixture("keys/rsa2048.k2a"), fixture("keys/rsa2048.k2a.pem"), fixture("packages/rsa2048.pkg")},
    {4096, fixture("keys/rsa4096.k4a"), fixture("keys/rsa4096.k4a.pem"), fixture("packages/rsa4096.pkg")},
};

// A signing command with the place of its key: KEY in an argument is the key (the key file, or
// the token URI), UPKG the key package (the size's package, or one made for the token key), PKG
// the size's package in both runs, FILE the key file in both runs, KMX the packages' keymax.
struct signing_command {
    const char* name;
    std::vector<std::string> args;  // the output is always "out"
    bool device_key = false;        // the key goes to ZET_DEVICE_KEY (a 2048-bit key only); the pattern is
                                    // compared sealed and opened with the key file
    bool package_as_file = false;   // the file run names the package as its key (for its AES key)
    bool in_place = false;          // "out" starts as a copy of big.bin and is signed in place
};

const signing_command commands[] = {
    {"keysig", {"--keysig", "--rkey1", "FILE", "--ukey1", "FILE", "--skey", "KEY", "--output", "out"}},
    {"bl2sig", {"--bl2sig", "--input", "bl2.bin", "--userkey", "KEY", "--keymax", "KMX", "--output", "out"}},
    {"bl30sig", {"--bl30sig", "--input", "bl30.bin", "--userkey", "KEY", "--keymax", "KMX", "--output", "out"}},
    {"bl40sig", {"--bl40sig", "--input", "bl30.bin", "--userkey", "KEY", "--keymax", "KMX", "--output", "out"}},
    {"bl3sig",
     {"--bl3sig", "--input", "big.bin", "--userkey", "KEY", "--zetuserkey", "PKG", "--type", "bl33", "--output", "out"},
     false,
     true},
    {"efsgen", {"--efsgen", "--zetuserkey", "PKG", "--output", "out"}, true},
    {"bl2sig package", {"--bl2sig", "--input", "bl2.bin", "--zetuserkey", "UPKG", "--output", "out"}},
    {"bl30sig package", {"--bl30sig", "--input", "bl30.bin", "--zetuserkey", "UPKG", "--output", "out"}},
    {"bl40sig package", {"--bl40sig", "--input", "bl30.bin", "--zetuserkey", "UPKG", "--output", "out"}},
    {"bl3sig package", {"--bl3sig", "--input", "big.bin", "--zetuserkey", "UPKG", "--type", "bl31", "--output", "out"}},
    {"bootsig package", {"--bootsig", "--input", "u-boot.bin", "--zetuserkey", "UPKG", "--output", "out"}},
    {"bootmk package",
     {"--bootmk", "--bl2", "bl2.enc", "--bl30", "bl30.kimg", "--bl31", "bl31.kimg", "--bl32", "bl32.kimg", "--bl33",
      "bl33.kimg", "--userkey", "UPKG", "--output", "out"}},
    {"upgsig package", {"--upgsig", "--input", "out", "--zetuserkey", "UPKG"}, false, false, true},
    {"binsig package", {"--binsig", "--input", "big.bin", "--zetuserkey", "UPKG", "--output", "out"}},
};


// The command's arguments for one run; inputs made by the test are named by their full path.
std::vector<std::string> with_key(const signing_command& c, const key_size& k, const std::string& key,
                                  const std::string& user_package, const std::string& inputs)
{
    static const std::vector<std::string> made_inputs = {"bl2.bin", "bl30.bin", "big.bin", "u-boot.bin", "bl2.enc",
                                                         "bl30.kimg", "bl31.kimg", "bl32.kimg", "bl33.kimg"};
    std::vector<std::string> args;
    for (const std::string& a : c.args) {
        if (a == "KEY")
            args.push_back(key);
        else if (a == "FILE")
            args.push_back(k.file);
        else if (a == "PKG")
            args.push_back(k.package);
        else if (a == "UPKG")
            args.push_back(user_package);
        else if (a == "KMX")
            args.push_back(fixture("packages/keymax.bin"));
        else if (std::find(made_inputs.begin(), made_inputs.end(), a) != made_inputs.end())
            args.push_back(inputs + "/" + a);
        else
            args.push_back(a);
    }
    return args;
}

class pkcs11_same_bytes : public zt::scratch_test {
protected:
    // Runs `c` with the key file and with the token key (the token's environment followed by
    // `token_env`) under the pinned clock, and expects the same output.
    void expect_same_bytes(const signing_command& c, const key_size& k, const zt::test_token& token,
                           const std::string& object, const std::string& token_package,
                           const std::vector<std::string>& token_env)
    {
        std::map<std::string, bytes> made;
        for (const std::string& run : {std::string("file"), std::string("token")}) {
            const bool in_token = run == "token";
            const std::string key = in_token ? token.uri(object) : c.package_as_file ? k.package : k.file;
            std::vector<std::string> env = token.env();
            if (in_token) env.insert(env.end(), token_env.begin(), token_env.end());
            env.push_back(zt::epoch_setting);
            if (c.device_key) env.push_back("ZET_DEVICE_KEY=" + key);
            const std::string where = path(run);
            ASSERT_EQ(zt::run_shell("rm -rf " + zt::shell_quote(where) + " && mkdir " + zt::shell_quote(where)).status, 0);
            if (c.in_place) zt::write_file(where + "/out", zt::read_file(path("big.bin")));
            const zt::run_result r =
                zt::run_program(with_key(c, k, key, in_token ? token_package : k.package, dir()), where, env);
            ASSERT_EQ(r.status, 0) << run << " run: " << r.out << r.err;
            if (c.device_key) {
                const zt::run_result open =
                    zt::run_program({"--efsproc", "--input", "out", "--option", "decrypt", "--output", "plain"},
                                    where, {"ZET_DEVICE_KEY=" + k.file});
                ASSERT_EQ(open.status, 0) << open.out << open.err;
            }
            made[run] = zt::read_file(where + "/out");
            if (c.device_key) made[run] = zt::cat(made[run], zt::read_file(where + "/plain"));
            ASSERT_FALSE(made[run].empty());
        }
        EXPECT_TRUE(made["file"] == made["token"]) << "the token's output differs from the key file's";
    }
};

class pkcs11_same_bytes_on : public pkcs11_same_bytes, public ::testing::WithParamInterface<zt::token_kind> {};

// Every key length the token takes: a TPM takes 1024 and 2048 bits, not 4096, so its 4096-bit
// case cannot be run; at least the 2048-bit keys every token here takes are.
TEST_P(pkcs11_same_bytes_on, every_signing_command_gives_the_key_files_bytes_for_every_key_length)
{
    ZT_MAKE_TOKEN(token, GetParam());
    ASSERT_TRUE(token.takes_bits(2048));
    zt::make_digest_only_boot_loader(dir());
    zt::write_file(path("big.bin"), zt::pattern_bytes(140000, 1));

    for (const key_size& k : sizes) {
        if (!token.takes_bits(unsigned(k.bits))) {
            std::cout << "[ note     ] the " << zt::token_kind_name(GetParam()) << " token takes no " << k.bits
                      << "-bit key\n";
            continue;
        }
        const std::string object = "user" + std::to_string(k.bits);
        ASSERT_TRUE(token.import_pem(k.pem, object, std::string("0").append(std::to_string(k.bits / 1024))));
        // The stages --bootmk takes, made with the size's package; and the package of the token key.
        zt::make_key_mode_stages(dir(), k.package);
        const std::string token_package = path(object + ".pkg");
        const zt::run_result bound =
            zt::run_program({"--keybnd", "--ukey", token.uri(object), "--rootkeymax", fixture("packages/keymax.bin"),
                             "--aeskey", fixture("packages/aes.key"), "--output", token_package},
                            dir(), token.env());
        ASSERT_EQ(bound.status, 0) << bound.out << bound.err;
        for (const signing_command& c : commands) {
            if (c.device_key && k.bits != 2048) continue;
            SCOPED_TRACE(std::string(c.name) + " with a " + std::to_string(k.bits) + "-bit key");
            expect_same_bytes(c, k, token, object, token_package, {});
        }
        const zt::run_result check = zt::run_program({"--rsacheck", "--rsakey", token.uri(object)}, dir(), token.env());
        EXPECT_EQ(check.status, 0) << check.out << check.err;
        EXPECT_NE(check.out.find("pass!"), std::string::npos) << check.out;
    }
}

INSTANTIATE_TEST_SUITE_P(token_kinds, pkcs11_same_bytes_on, ::testing::ValuesIn(zt::token_kinds),
                         [](const auto& info) { return zt::token_kind_name(info.param); });

// A module that seeds and draws from rand() in C_Initialize (the key is opened before, between and
// after the run's own draws, by command) changes none of the fill bytes, nonces and stamps.
TEST_F(pkcs11_same_bytes, a_module_that_draws_from_rand_as_it_starts_changes_no_output_byte)
{
    ZT_MAKE_TOKEN(token, zt::token_kind::softhsm);
    zt::make_digest_only_boot_loader(dir());
    zt::write_file(path("big.bin"), zt::pattern_bytes(140000, 1));
    const key_size& k = sizes[1];
    ASSERT_TRUE(token.import_pem(k.pem, "user", "02"));
    zt::make_key_mode_stages(dir(), k.package);
    const std::vector<std::string> drawing = {"ZET_PKCS11_MODULE=" ZET_TOKEN_FAULT_MODULE, "ZET_TEST_TOKEN_RAND=5"};
    std::vector<std::string> bind_env = token.env();
    bind_env.insert(bind_env.end(), drawing.begin(), drawing.end());
    const std::string token_package = path("user.pkg");
    const zt::run_result bound =
        zt::run_program({"--keybnd", "--ukey", token.uri("user"), "--rootkeymax", fixture("packages/keymax.bin"),
                         "--aeskey", fixture("packages/aes.key"), "--output", token_package},
                        dir(), bind_env);
    ASSERT_EQ(bound.status, 0) << bound.out << bound.err;
    for (const signing_command& c : commands) {
        SCOPED_TRACE(c.name);
        expect_same_bytes(c, k, token, "user", token_package, drawing);
    }
}

TEST_F(pkcs11_same_bytes, a_token_without_rsa_pkcs_signs_through_the_raw_operation_alike)
{
    ZT_NEED_SOFTHSM();
    zt::softhsm_token token(dir(), "zet", "CKM_RSA_PKCS");
    ASSERT_TRUE(token.ready());
    ASSERT_EQ(token.mechanisms().find("\n  RSA-PKCS,"), std::string::npos) << token.mechanisms();
    ASSERT_TRUE(token.import_pem(fixture("keys/rsa2048.k2a.pem"), "user", "02"));
    zt::write_file(path("bl2.bin"), zt::pattern_bytes(8192, 11));
    std::vector<std::string> env = token.env();
    env.push_back(zt::epoch_setting);
    for (const std::string& key : {fixture("keys/rsa2048.k2a"), token.uri("user")}) {
        const zt::run_result r = zt::run_program({"--bl2sig", "--input", "bl2.bin", "--userkey", key, "--keymax",
                                                  fixture("packages/keymax.bin"), "--output",
                                                  key.rfind("pkcs11:", 0) == 0 ? "token.out" : "file.out"},
                                                 dir(), env);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    EXPECT_TRUE(zt::read_file(path("token.out")) == zt::read_file(path("file.out")));
}

}  // namespace

// --keysig needs only PKCS#1 v1.5 signatures: a key the token lets sign only (its raw operation
// refused) signs the keymax, byte for byte the keymax of the key file.
TEST_F(pkcs11_same_bytes, a_sign_only_key_signs_the_keymax_alike)
{
    ZT_MAKE_TOKEN(token, zt::token_kind::softhsm);
    const key_size& k = sizes[1];
    ASSERT_TRUE(token.import_pem(k.pem, "user", "02"));
    expect_same_bytes(commands[0], k, token, "user", "",
                      {"ZET_PKCS11_MODULE=" ZET_TOKEN_FAULT_MODULE, "ZET_TEST_TOKEN_FAULT=raw-refused"});
}
