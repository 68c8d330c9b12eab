// SPDX-License-Identifier: Apache-2.0
// A public key with a signer program (ZET_SIGNER): every private-key operation goes to the program,
// which here signs with openssl pkeyutl from the PEM file of the same key. PKCS#1 v1.5 and the raw
// operation are deterministic, so under the pinned clock every output is the key file's own,
// byte for byte. Programs that fail, hang, lie or print too little or too much fail the command
// with their reason, and nothing is left behind.
#include <algorithm>
#include <chrono>
#include <map>

#include "support/test_support.h"

namespace {

using zt::bytes;
using zt::fixture;

const std::string key_pem = fixture("keys/rsa2048.k2a.pem");
const std::string key_file = fixture("keys/rsa2048.k2a");
const std::string key_package = fixture("packages/rsa2048.pkg");
const std::string keymax = fixture("packages/keymax.bin");

// The signer a build would write around its KMS's command-line client. It picks the key by the
// digest it is called with: only <digest>.pem exists, so a wrong digest finds no key.
const char* const openssl_signer = R"(#!/bin/sh
key="$SIGNER_KEYS/$2.pem"
case "$1" in
capabilities) echo "$SIGNER_CAPABILITIES" ;;
sign) exec openssl pkeyutl -sign -inkey "$key" ;;
raw) exec openssl pkeyutl -decrypt -inkey "$key" -pkeyopt rsa_padding_mode:none ;;
*) echo "unknown operation $1" >&2; exit 2 ;;
esac
)";

class external_signer : public zt::scratch_test {
protected:
    void SetUp() override
    {
        scratch_test::SetUp();
        ASSERT_EQ(zt::run_shell("openssl rsa -in " + zt::shell_quote(key_pem) + " -pubout -out user.pub.pem", dir()).status,
                  0);
        // The digest a keymax lists the key by, as --info tells it.
        const zt::run_result info = zt::run_program({"--info", "--input", "user.pub.pem"}, dir());
        const size_t at = info.out.find("digest ");
        ASSERT_NE(at, std::string::npos) << info.out;
        digest_ = info.out.substr(at + 7, 64);
        ASSERT_EQ(zt::run_shell("mkdir keys && cp " + zt::shell_quote(key_pem) + " keys/" + digest_ + ".pem", dir()).status, 0);
        program_ = script("signer.sh", openssl_signer);
    }

    // A script of the scratch directory, executable.
    std::string script(const std::string& name, const std::string& text) const
    {
        zt::write_text(path(name), text);
        EXPECT_EQ(zt::run_shell("chmod 755 " + zt::shell_quote(name), dir()).status, 0);
        return path(name);
    }

    // The environment of a run through `program` that offers `capabilities`.
    std::vector<std::string> signer_env(const std::string& program, const std::string& capabilities = "sign raw") const
    {
        return {"ZET_SIGNER=" + program, "SIGNER_KEYS=" + path("keys"), "SIGNER_CAPABILITIES=" + capabilities,
                zt::epoch_setting};
    }

    std::string digest_;
    std::string program_;
};

// A signing command with the place of its key: KEY is the key (the key file, or the public key),
// UPKG the key package (the committed one, or one --keybnd made of the public key), KMX the keymax.
struct signing_command {
    const char* name;
    std::vector<std::string> args;  // the output is always "out"
    bool device_key = false;        // the key goes to ZET_DEVICE_KEY; the pattern is also opened again
    bool in_place = false;          // "out" starts as a copy of big.bin and is signed in place
};

const signing_command commands[] = {
    {"keysig", {"--keysig", "--rkey1", "FILE", "--ukey1", "FILE", "--skey", "KEY", "--output", "out"}},
    {"bl2sig", {"--bl2sig", "--input", "bl2.bin", "--userkey", "KEY", "--keymax", "KMX", "--output", "out"}},
    {"bl30sig", {"--bl30sig", "--input", "bl30.bin", "--userkey", "KEY", "--keymax", "KMX", "--output", "out"}},
    {"bl40sig", {"--bl40sig", "--input", "bl30.bin", "--userkey", "KEY", "--keymax", "KMX", "--output", "out"}},
    {"bl2sig package", {"--bl2sig", "--input", "bl2.bin", "--zetuserkey", "UPKG", "--output", "out"}},
    {"bl3sig package", {"--bl3sig", "--input", "big.bin", "--zetuserkey", "UPKG", "--type", "bl31", "--output", "out"}},
    {"bootsig package", {"--bootsig", "--input", "u-boot.bin", "--zetuserkey", "UPKG", "--output", "out"}},
    {"bootmk package",
     {"--bootmk", "--bl2", "bl2.enc", "--bl30", "bl30.kimg", "--bl31", "bl31.kimg", "--bl32", "bl32.kimg", "--bl33",
      "bl33.kimg", "--userkey", "UPKG", "--output", "out"}},
    {"binsig package", {"--binsig", "--input", "big.bin", "--zetuserkey", "UPKG", "--output", "out"}},
    {"upgsig package", {"--upgsig", "--input", "out", "--zetuserkey", "UPKG"}, false, true},
    {"efsgen", {"--efsgen", "--zetuserkey", "FILEPKG", "--output", "out"}, true},
};

std::vector<std::string> with_key(const signing_command& c, const std::string& key, const std::string& package,
                                  const std::string& inputs)
{
    static const std::vector<std::string> made = {"bl2.bin", "bl30.bin", "big.bin", "u-boot.bin", "bl2.enc",
                                                  "bl30.kimg", "bl31.kimg", "bl32.kimg", "bl33.kimg"};
    std::vector<std::string> args;
    for (const std::string& a : c.args) {
        if (a == "KEY")
            args.push_back(key);
        else if (a == "FILE")
            args.push_back(key_file);
        else if (a == "UPKG")
            args.push_back(package);
        else if (a == "FILEPKG")
            args.push_back(key_package);
        else if (a == "KMX")
            args.push_back(keymax);
        else if (std::find(made.begin(), made.end(), a) != made.end())
            args.push_back(inputs + "/" + a);
        else
            args.push_back(a);
    }
    return args;
}

TEST_F(external_signer, every_signing_command_gives_the_key_files_bytes_and_sigchk_passes_them)
{
    zt::make_digest_only_boot_loader(dir());
    zt::write_file(path("big.bin"), zt::pattern_bytes(140000, 1));
    zt::make_key_mode_stages(dir(), key_package);
    // The package of the public key, its user key signed through the program.
    const zt::run_result bound = zt::run_program({"--keybnd", "--ukey", "user.pub.pem", "--rootkeymax", keymax, "--aeskey",
                                                  fixture("packages/aes.key"), "--output", "user.pkg"},
                                                 dir(), signer_env(program_));
    ASSERT_EQ(bound.status, 0) << bound.out << bound.err;
    // It holds no private number: without the program it cannot sign.
    const zt::run_result without = zt::run_program(
        {"--bl2sig", "--input", "bl2.bin", "--zetuserkey", "user.pkg", "--output", "none"}, dir(), {zt::epoch_setting});
    EXPECT_NE(without.status, 0) << without.out << without.err;
    EXPECT_FALSE(zt::exists(path("none")));

    for (const signing_command& c : commands) {
        SCOPED_TRACE(c.name);
        std::map<std::string, bytes> made;
        for (const std::string run : {"file", "signer"}) {
            const bool signer = run == "signer";
            std::vector<std::string> env = signer ? signer_env(program_) : std::vector<std::string>{zt::epoch_setting};
            if (c.device_key) env.push_back("ZET_DEVICE_KEY=" + (signer ? path("user.pub.pem") : key_file));
            const std::string where = path(run);
            ASSERT_EQ(zt::run_shell("rm -rf " + run + " && mkdir " + run, dir()).status, 0);
            if (c.in_place) zt::write_file(where + "/out", zt::read_file(path("big.bin")));
            const zt::run_result r = zt::run_program(
                with_key(c, signer ? path("user.pub.pem") : key_file, signer ? path("user.pkg") : key_package, dir()),
                where, env);
            ASSERT_EQ(r.status, 0) << run << " run: " << r.out << r.err;
            made[run] = zt::read_file(where + "/out");
            if (c.device_key) {
                const zt::run_result open =
                    zt::run_program({"--efsproc", "--input", "out", "--option", "decrypt", "--output", "plain"}, where,
                                    {"ZET_DEVICE_KEY=" + key_file});
                ASSERT_EQ(open.status, 0) << open.out << open.err;
                made[run] = zt::cat(made[run], zt::read_file(where + "/plain"));
            }
            ASSERT_FALSE(made[run].empty());
        }
        EXPECT_TRUE(made["file"] == made["signer"]) << "the signer's output differs from the key file's";
        if (std::string(c.name) == "bootsig package") {
            const zt::run_result check =
                zt::run_program({"--sigchk", "--input", path("signer/out"), "--zetuserkey", "user.pkg"}, dir());
            EXPECT_EQ(check.status, 0) << check.out << check.err;
        }
    }
    const zt::run_result check = zt::run_program({"--rsacheck", "--rsakey", "user.pub.pem"}, dir(), signer_env(program_));
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// Most services only sign: that serves every command without a seal, and each command that seals
// says so before it reads an input, naming what it seals.
TEST_F(external_signer, a_sign_only_signer_serves_the_signers_and_is_refused_up_front_where_a_seal_is_needed)
{
    zt::write_file(path("bl2.bin"), zt::pattern_bytes(8192, 11));
    zt::write_file(path("big.bin"), zt::pattern_bytes(4096, 2));
    const auto sign_only = signer_env(program_, "sign");
    const zt::run_result bound = zt::run_program(
        {"--keybnd", "--ukey", "user.pub.pem", "--rootkeymax", keymax, "--aeskey", fixture("packages/aes.key"), "--output",
         "user.pkg"},
        dir(), sign_only);
    ASSERT_EQ(bound.status, 0) << bound.out << bound.err;
    const std::vector<std::string> signing[] = {
        {"--bl2sig", "--input", "bl2.bin", "--userkey", "user.pub.pem", "--keymax", keymax, "--output", "bl2.sig"},
        {"--bl30sig", "--input", "bl2.bin", "--zetuserkey", "user.pkg", "--output", "bl30.sig"},
        {"--bl3sig", "--input", "big.bin", "--zetuserkey", "user.pkg", "--type", "bl33", "--output", "bl33.img"},
        {"--keysig", "--rkey1", key_file, "--ukey1", key_file, "--skey", "user.pub.pem", "--output", "keymax.bin"},
    };
    for (const auto& args : signing) {
        const zt::run_result r = zt::run_program(args, dir(), sign_only);
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.out << r.err;
    }

    struct sealing {
        const char* word;
        std::vector<std::string> args;
        std::string sealed;
        bool device_key = false;
    };
    // An input that is not there: a command that read it first would fail on that instead.
    const sealing cases[] = {
        {"binsig", {"--binsig", "--input", "big.bin", "--zetuserkey", "user.pkg", "--output", "out"}, "upgrade signature"},
        {"imgsig", {"--imgsig", "--input", "big.bin", "--zetuserkey", "user.pkg", "--output", "out"}, "upgrade signature"},
        {"efsgen", {"--efsgen", "--zetuserkey", key_package, "--output", "out"}, "eFuse pattern", true},
        {"efsproc", {"--efsproc", "--input", "missing.efuse", "--output", "out"}, "eFuse pattern", true},
    };
    for (const sealing& c : cases) {
        SCOPED_TRACE(c.word);
        auto env = sign_only;
        if (c.device_key) env.push_back("ZET_DEVICE_KEY=" + path("user.pub.pem"));
        const auto before = zt::list_dir(dir());
        const zt::run_result r = zt::run_program(c.args, dir(), env);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find(zt::fail_line(c.word, 4559)), std::string::npos) << r.out << r.err;
        EXPECT_TRUE(zt::has_reason_line(r.err, c.word, {"seals", c.sealed, "raw", "offers only: sign", program_})) << r.err;
        EXPECT_EQ(zt::list_dir(dir()), before);
    }
}

// What a program can do wrong, each with its code and the reason a user needs, and nothing written.
TEST_F(external_signer, a_signer_that_fails_hangs_lies_or_prints_the_wrong_amount_fails_the_command_and_writes_nothing)
{
    zt::write_file(path("bl2.bin"), zt::pattern_bytes(8192, 11));
    const std::string answer_caps = "[ \"$1\" = capabilities ] && { echo sign raw; exit 0; }\n";
    const std::string sign = "openssl pkeyutl -sign -inkey \"$SIGNER_KEYS/$2.pem\"";
    struct misbehaving {
        const char* name;
        std::string body;  // after the capabilities line
        int code;
        std::vector<std::string> reason;
        std::vector<std::string> env = {};
        std::string never_shown = "";
    };
    const misbehaving cases[] = {
        {"exits 1 with a message",
         "echo 'vault: permission denied for key' >&2\necho 'TOKEN=s3cr3t second line' >&2\nexit 1\n",
         4553,
         {"sign call exited with status 1", "vault: permission denied for key"},
         {},
         "s3cr3t"},
        {"is killed by a signal", "kill -9 $$\n", 4553, {"sign call was killed by signal 9"}},
        {"hangs", "sleep 37\n", 4554, {"did not answer within 1 s", "ZET_SIGNER_TIMEOUT"}, {"ZET_SIGNER_TIMEOUT=1"}},
        {"prints too few bytes", sign + " | head -c 255\n", 4555, {"printed 255 bytes", "is 256"}},
        {"prints too many bytes", sign + "\necho extra\n", 4556, {"more than the 256 bytes"}},
        {"prints a wrong signature", "head -c 256 /dev/zero | tr '\\0' '\\1'\n", 4557, {"does not verify with the public key"}},
        {"signs another message", "openssl dgst -sha256 -sign \"$SIGNER_KEYS/$2.pem\" /dev/null\n", 4557,
         {"sign call gave a signature that does not verify"}},
    };
    for (const misbehaving& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string program = script("bad.sh", "#!/bin/sh\n" + answer_caps + c.body);
        auto env = signer_env(program);
        env.insert(env.end(), c.env.begin(), c.env.end());
        const auto before = zt::list_dir(dir());
        const auto start = std::chrono::steady_clock::now();
        const zt::run_result r = zt::run_program(
            {"--bl2sig", "--input", "bl2.bin", "--userkey", "user.pub.pem", "--keymax", keymax, "--output", "out"}, dir(),
            env);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find(zt::fail_line("bl2sig", c.code)), std::string::npos) << r.out << r.err;
        std::vector<std::string> parts = c.reason;
        parts.push_back(program);
        EXPECT_TRUE(zt::has_reason_line(r.err, "bl2sig", parts)) << r.err;
        if (!c.never_shown.empty()) {
            EXPECT_EQ(r.err.find(c.never_shown), std::string::npos) << r.err;
        }
        EXPECT_EQ(zt::list_dir(dir()), before);
    }
    // The hanging program's own children went with it.
    EXPECT_NE(zt::run_shell("pgrep -x -f 'sleep 37'").status, 0);
}

// The settings and the capabilities answer are checked before anything is signed.
TEST_F(external_signer, settings_and_capabilities_are_checked_before_any_signature)
{
    zt::write_file(path("bl2.bin"), zt::pattern_bytes(8192, 11));
    struct refused {
        const char* name;
        std::vector<std::string> env;
        int code;
        std::string reason;
    };
    const std::string no_caps = script("nocaps.sh", "#!/bin/sh\necho 'verify'\n");
    const std::string chatty = script("chatty.sh", "#!/bin/sh\nhead -c 1000 /dev/zero\n");
    const refused cases[] = {
        {"a relative program path", {"ZET_SIGNER=signer.sh"}, 4550, "absolute path"},
        {"a timeout that is no number", {"ZET_SIGNER=" + program_, "ZET_SIGNER_TIMEOUT=soon"}, 4551, "ZET_SIGNER_TIMEOUT=soon"},
        {"a timeout of zero", {"ZET_SIGNER=" + program_, "ZET_SIGNER_TIMEOUT=0"}, 4551, "from 1 to 86400"},
        {"a program that is not there", {"ZET_SIGNER=" + path("none.sh")}, 4552, "cannot be started"},
        {"capabilities without sign or raw", {"ZET_SIGNER=" + no_caps}, 4558, "sign or raw"},
        {"capabilities too long", {"ZET_SIGNER=" + chatty}, 4556, "capabilities call printed more"},
    };
    for (const refused& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = c.env;
        env.push_back("SIGNER_KEYS=" + path("keys"));
        env.push_back("SIGNER_CAPABILITIES=sign raw");
        const zt::run_result r = zt::run_program(
            {"--bl2sig", "--input", "bl2.bin", "--userkey", "user.pub.pem", "--keymax", keymax, "--output", "out"}, dir(),
            env);
        EXPECT_NE(r.out.find(zt::fail_line("bl2sig", c.code)), std::string::npos) << r.out << r.err;
        EXPECT_TRUE(zt::has_reason_line(r.err, "bl2sig", {c.reason})) << r.err;
        EXPECT_FALSE(zt::exists(path("out")));
    }
    // A key file that holds its private numbers never goes to the program, whatever ZET_SIGNER says.
    const zt::run_result file = zt::run_program(
        {"--bl2sig", "--input", "bl2.bin", "--userkey", key_file, "--keymax", keymax, "--output", "out"}, dir(),
        {"ZET_SIGNER=" + path("none.sh")});
    EXPECT_EQ(file.status, 0) << file.out << file.err;
    // A public key without a program keeps its refusal.
    const zt::run_result alone = zt::run_program(
        {"--bl2sig", "--input", "bl2.bin", "--userkey", "user.pub.pem", "--keymax", keymax, "--output", "out2"}, dir());
    EXPECT_NE(alone.out.find(zt::fail_line("bl2sig", 3141)), std::string::npos) << alone.out << alone.err;
}

}  // namespace
