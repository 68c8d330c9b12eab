// SPDX-License-Identifier: Apache-2.0
// Every signing command with every key source it takes: what it writes is accepted by the rest of
// the chain (--sigchk --input with the package of the same key, and --bootmk --userkey for a
// stage), and every other combination of key options is refused with nothing written, never
// passed over.
#include <string>
#include <vector>

#include "support/softhsm_token.h"
#include "support/test_support.h"

namespace {

using zt::fail_line;

// What a made output is, so the row knows which later steps must take it.
enum class made {
    bl2,          // a key-mode BL2: --bl2enc, then --bootmk --userkey
    bl30,         // a key-mode BL30: --bl30enc, --bl3sig without a key, then --bootmk --userkey
    bl3x,         // a signed BL33 image: --bootmk --userkey
    checked,      // --sigchk --input with the package is all there is to it
    keymax,       // a signed keymax: --sigchk --input with itself
    package,      // a key package: it signs a BL2 that --sigchk --input takes with it
};

struct row {
    std::vector<std::string> args;  // the command line, its output named "out"
    int code;                       // 0: made, and then checked as `kind` says
    made kind = made::checked;
};

class key_sources : public zt::scratch_test {
protected:
    void SetUp() override
    {
        zt::scratch_test::SetUp();
        zt::make_digest_only_boot_loader(dir());  // bl2.bin .. bl33.bin and u-boot.bin
        for (const auto& [name, from] : std::vector<std::pair<std::string, std::string>>{
                 {"user.pkg", "packages/rsa2048.pkg"},
                 {"other.pkg", "packages/rsa1024.pkg"},
                 {"keymax.bin", "packages/keymax.bin"},
                 {"aes.key", "packages/aes.key"},
                 {"user.k2a", "keys/rsa2048.k2a"},
                 {"user.pem", "keys/rsa2048.k2a.pem"},
                 {"root.k2a", "keymax/rsa2048e3.k2a"}})
            zt::write_file(path(name), zt::read_file(zt::fixture(from)));
        zt::write_file(path("app.bin"), zt::pattern_bytes(3000, 41));
        zt::write_file(path("kernel.bin"), zt::pattern_bytes(5000, 42));
        zt::write_file(path("other.aes"), zt::pattern_bytes(32, 43));
        ASSERT_EQ(zt::run_shell("mkbootimg --pagesize 2048 --kernel kernel.bin -o boot.img", dir()).status, 0);
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 // The same user key with another AES key.
                 {"--keybnd", "--ukey", "user.k2a", "--rootkeymax", "keymax.bin", "--aeskey", "other.aes", "--output",
                  "other-aes.pkg"},
                 // The BL2 a boot loader of signed stages starts with.
                 {"--bl2sig", "--input", "bl2.bin", "--zetuserkey", "user.pkg", "--output", "base.bl2"},
                 {"--bl2enc", "--input", "base.bl2", "--aeskey", "user.pkg", "--output", "base.bl2.enc"}})
            ok(args);
    }

    void ok(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
    {
        const zt::run_result r = zt::run_program(args, dir(), env);
        ASSERT_EQ(r.status, 0) << zt::shell_quote(args[0]) << " " << args[2] << "\n" << r.out << r.err;
    }

    void expect_checked(const std::string& file, const std::vector<std::string>& keys = {"--zetuserkey", "user.pkg"})
    {
        std::vector<std::string> args = {"--sigchk", "--input", file};
        args.insert(args.end(), keys.begin(), keys.end());
        ok(args);
    }

    // The steps of the chain after the command made `out`.
    void expect_taken(made kind, const std::vector<std::string>& env = {})
    {
        switch (kind) {
        case made::bl2:
            expect_checked("out");
            ok({"--bl2enc", "--input", "out", "--aeskey", "user.pkg", "--output", "out.enc"});
            ok({"--bootmk", "--bl2", "out.enc", "--userkey", "user.pkg", "--output", "out.img"}, env);
            expect_checked("out.img");
            break;
        case made::bl30:
            expect_checked("out");
            ok({"--bl30enc", "--input", "out", "--aeskey", "user.pkg", "--output", "out.enc"});
            ok({"--bl3sig", "--input", "out.enc", "--output", "out.wrapped"});
            ok({"--bootmk", "--bl2", "base.bl2.enc", "--bl30", "out.wrapped", "--userkey", "user.pkg", "--output",
                "out.img"},
               env);
            expect_checked("out.img");
            break;
        case made::bl3x:
            expect_checked("out");
            ok({"--bootmk", "--bl2", "base.bl2.enc", "--bl33", "out", "--userkey", "user.pkg", "--output", "out.img"},
               env);
            expect_checked("out.img");
            break;
        case made::checked: expect_checked("out"); break;
        case made::keymax: expect_checked("out", {"--rootkeymax", "out"}); break;
        case made::package:
            expect_checked("keymax.bin", {"--zetuserkey", "out"});
            ok({"--bl2sig", "--input", "bl2.bin", "--zetuserkey", "out", "--output", "out.bl2"}, env);
            expect_checked("out.bl2", {"--zetuserkey", "out"});
            break;
        }
    }

    // Runs every row: a made output goes down the chain, a refusal prints its fail line and a
    // reason and leaves no output behind.
    void run_rows(const std::vector<row>& rows, const std::vector<std::string>& env = {})
    {
        for (const row& r : rows) {
            std::string line;
            for (const auto& a : r.args) line += " " + a;
            SCOPED_TRACE(line);
            std::vector<std::string> args = r.args;
            args.insert(args.end(), {"--output", "out"});
            const zt::run_result run = zt::run_program(args, dir(), env);
            if (r.code == 0) {
                ASSERT_EQ(run.status, 0) << run.out << run.err;
                expect_taken(r.kind, env);
            } else {
                EXPECT_NE(run.status, 0) << run.out;
                EXPECT_NE(run.out.find(fail_line(r.args[0].substr(2), r.code)), std::string::npos) << run.out << run.err;
                EXPECT_NE(run.err.find("zet_encrypt_tqv: " + r.args[0].substr(2) + ": "), std::string::npos) << run.err;
                EXPECT_FALSE(zt::exists(path("out"))) << "a refused run left its output";
            }
            for (const auto& name : zt::list_dir(dir()))
                if (name.rfind("out", 0) == 0) std::remove(path(name).c_str());
        }
    }
};

TEST_F(key_sources, every_signing_command_makes_what_the_chain_takes_or_refuses_the_keys_it_was_given)
{
    std::vector<row> rows;
    // The stage signers: a package, or a key file with the keymax that lists it; nothing else.
    for (const auto& [word, stage, kind] : std::vector<std::tuple<std::string, std::string, made>>{
             {"--bl2sig", "bl2.bin", made::bl2},
             {"--bl2sig3", "bl2.bin", made::bl2},
             {"--bl30sig", "bl30.bin", made::bl30},
             {"--bl40sig", "bl30.bin", made::checked}}) {
        const std::vector<std::string> in = {word, "--input", stage};
        auto with = [&](std::vector<std::string> keys) {
            std::vector<std::string> a = in;
            a.insert(a.end(), keys.begin(), keys.end());
            return a;
        };
        rows.push_back({with({"--zetuserkey", "user.pkg"}), 0, kind});
        rows.push_back({with({"--userkey", "user.k2a", "--keymax", "keymax.bin"}), 0, kind});
        rows.push_back({with({"--userkey", "user.pkg", "--keymax", "keymax.bin"}), 0, kind});
        rows.push_back({with({"--userkey", "user.k2a"}), 6650});
        rows.push_back({with({"--keymax", "keymax.bin"}), 6651});
        rows.push_back({with({"--zetuserkey", "user.pkg", "--userkey", "user.k2a"}), 6652});
        rows.push_back({with({"--zetuserkey", "user.pkg", "--keymax", "keymax.bin"}), 6652});
        rows.push_back({with({"--zetuserkey", "user.pkg", "--aeskey", "aes.key"}), 6653});
        rows.push_back({with({"--userkey", "user.k2a", "--keymax", "keymax.bin", "--aeskey", "aes.key"}), 6653});
        rows.push_back({with({"--userkey", "root.k2a", "--keymax", "keymax.bin"}), 4086});
    }
    // BL3x images: the AES key and the keymax come from a key package, and the key that signs is
    // the package's.
    for (const std::string word : {"--bl3sig", "--bl3sig3"}) {
        const std::vector<std::string> in = {word, "--input", "bl33.bin", "--type", "bl33"};
        auto with = [&](std::vector<std::string> keys) {
            std::vector<std::string> a = in;
            a.insert(a.end(), keys.begin(), keys.end());
            return a;
        };
        rows.push_back({with({"--zetuserkey", "user.pkg"}), 0, made::bl3x});
        rows.push_back({with({"--userkey", "user.pkg"}), 0, made::bl3x});
        rows.push_back({with({"--zetuserkey", "user.pkg", "--userkey", "user.k2a"}), 0, made::bl3x});
        rows.push_back({with({"--zetuserkey", "user.k2a", "--userkey", "user.pkg"}), 0, made::bl3x});
        rows.push_back({with({"--zetuserkey", "user.pkg", "--userkey", "user.pkg"}), 0, made::bl3x});
        rows.push_back({with({"--userkey", "user.k2a"}), 7720});
        rows.push_back({with({"--zetuserkey", "user.k2a"}), 7720});
        rows.push_back({with({"--zetuserkey", "user.k2a", "--userkey", "user.k2a"}), 7720});
        rows.push_back({with({"--userkey", "root.k2a"}), 7720});
        rows.push_back({with({"--zetuserkey", "user.pkg", "--userkey", "root.k2a"}), 7721});
        rows.push_back({with({"--zetuserkey", "other.pkg", "--userkey", "user.pkg"}), 7721});
        rows.push_back({with({"--zetuserkey", "user.pkg", "--userkey", "other-aes.pkg"}), 7722});
    }
    // Binaries and kernel images: a key package.
    for (const auto& [word, input] : std::vector<std::pair<std::string, std::string>>{{"--binsig", "app.bin"},
                                                                                      {"--imgsig", "boot.img"}}) {
        rows.push_back({{word, "--input", input, "--zetuserkey", "user.pkg"}, 0});
        rows.push_back({{word, "--input", input, "--zetuserkey", "user.k2a"}, 7403});
    }
    // Boot loaders: a key package, whose keys sign and encrypt every part.
    const std::vector<std::string> stages = {"--bootmk", "--bl2", "base.bl2.enc", "--userkey"};
    auto bootmk = [&](const std::string& key) {
        std::vector<std::string> a = stages;
        a.push_back(key);
        return a;
    };
    rows.push_back({bootmk("user.pkg"), 0});
    rows.push_back({bootmk("user.k2a"), 6405});
    rows.push_back({bootmk("aes.key"), 6403});
    rows.push_back({bootmk("keymax.bin"), 6403});
    rows.push_back({bootmk("user.pem"), 6404});
    for (const std::string word : {"--bootsig", "--bootsig3"}) {
        const std::vector<std::string> in = {word, "--input", "u-boot.bin", "--zetuserkey", "user.pkg"};
        rows.push_back({in, 0});
        for (const auto& [opt, file] : std::vector<std::pair<std::string, std::string>>{
                 {"--userkey", "user.k2a"}, {"--rootkeymax", "keymax.bin"}, {"--aeskey", "aes.key"}}) {
            std::vector<std::string> a = in;
            a.insert(a.end(), {opt, file});
            rows.push_back({a, 6654});
        }
    }
    // The keymax and the package that the others take.
    rows.push_back({{"--keysig", "--rkey1", "root.k2a", "--ukey1", "user.k2a", "--skey", "root.k2a"}, 0, made::keymax});
    rows.push_back({{"--keybnd", "--ukey", "user.k2a", "--rootkeymax", "keymax.bin"}, 0, made::package});
    rows.push_back({{"--keybnd", "--ukey", "root.k2a", "--rootkeymax", "keymax.bin"}, 4016});
    run_rows(rows);
}

// A key file given to --bootsig in place of the package is refused with a reason that names the
// option it needs.
TEST_F(key_sources, bootsig_with_a_key_file_and_no_package_names_the_missing_package_option)
{
    for (const std::string word : {"--bootsig", "--bootsig3"}) {
        for (const auto& [opt, file] : std::vector<std::pair<std::string, std::string>>{
                 {"--userkey", "user.k2a"}, {"--rootkeymax", "keymax.bin"}, {"--aeskey", "aes.key"}}) {
            SCOPED_TRACE(word + " " + opt);
            const auto r = zt::run_program({word, "--input", "u-boot.bin", opt, file, "--output", "o.img"}, dir());
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.out.find(zt::fail_line(word.substr(2), 6654)), std::string::npos) << r.out;
            EXPECT_TRUE(zt::has_reason_line(r.err, word.substr(2), {opt + " is not used", "--zetuserkey", "is missing", file}))
                << r.err;
            EXPECT_FALSE(zt::exists(path("o.img")));
        }
    }
}

// The keys of a token: a key named by its URI signs as a key file would, and the same rules say
// what it needs beside it.
TEST_F(key_sources, token_keys_make_what_the_chain_takes_or_are_refused)
{
    ZT_NEED_SOFTHSM();
    zt::softhsm_token token(dir());
    ASSERT_TRUE(token.ready());
    ASSERT_TRUE(token.import_pem(zt::fixture("keys/rsa2048.k2a.pem"), "user", "01"));
    ASSERT_TRUE(token.import_pem(zt::fixture("keys/rsa1024.k1a.pem"), "other", "02"));
    const std::string user = token.uri("user"), other = token.uri("other");
    const std::vector<row> rows = {
        {{"--bl2sig", "--input", "bl2.bin", "--userkey", user, "--keymax", "keymax.bin"}, 0, made::bl2},
        {{"--bl2sig3", "--input", "bl2.bin", "--userkey", user, "--keymax", "keymax.bin"}, 0, made::bl2},
        {{"--bl30sig", "--input", "bl30.bin", "--userkey", user, "--keymax", "keymax.bin"}, 0, made::bl30},
        {{"--bl2sig", "--input", "bl2.bin", "--userkey", user}, 6650},
        {{"--bl3sig", "--input", "bl33.bin", "--type", "bl33", "--zetuserkey", "user.pkg", "--userkey", user}, 0,
         made::bl3x},
        {{"--bl3sig", "--input", "bl33.bin", "--type", "bl33", "--userkey", user}, 4203},
        {{"--bl3sig", "--input", "bl33.bin", "--type", "bl33", "--zetuserkey", "user.pkg", "--userkey", other}, 7721},
        {{"--keybnd", "--ukey", user, "--rootkeymax", "keymax.bin"}, 0, made::package},
    };
    run_rows(rows, token.env());
}

}  // namespace
