// SPDX-License-Identifier: Apache-2.0
// The commands that hold their output whole in memory prove it before committing it: an output
// damaged after it was made (one bit flipped where the proof hook puts it) makes each of them fail
// with its own code and a reason naming the output, and leaves the directory as it was.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "format/boot_errors.h"
#include "format/efuse_errors.h"
#include "keys/keys_errors.h"
#include "keys/output_proof.h"
#include "main/dispatch.h"
#include "support/test_support.h"
#include "util/failure.h"
#include "util/le_bytes.h"
#include "util/test_hooks.h"
#include "format/artefact_check.h"
#include "format/boot_loader_artefact.h"

namespace {

using zt::bytes;

class output_proof : public zt::scratch_test {
protected:
    void SetUp() override
    {
        zt::scratch_test::SetUp();
        zet_output_fault::disarm();
        pkg = path("user.pkg");
        zt::write_file(pkg, zt::read_file(zt::fixture(zt::package_fixture)));
        zt::make_digest_only_boot_loader(dir());
        // Signed stages in the clear for the encryptors, and the key-mode stages of --bootmk.
        zt::make_key_mode_stages(dir(), pkg);
        ASSERT_EQ(run({"--bl40sig", "--input", path("bl30.bin"), "--zetuserkey", pkg, "--output", path("bl40.signed")}), 0);
        zt::write_file(path("plain.efuse"), zt::pattern_bytes(512, 16));
        setenv("ZET_DEVICE_KEY", zt::fixture(zt::device_key_fixture).c_str(), 1);
        zet_output_fault::disarm();
    }
    void TearDown() override
    {
        unsetenv("ZET_DEVICE_KEY");
        zet_output_fault::disarm();
        zt::scratch_test::TearDown();
    }

    static int run(std::vector<std::string> args) { return zt::run_in_process(std::move(args)); }

    std::map<std::string, bytes> snapshot() const { return zt::snapshot_dir(dir()); }

    std::string pkg;
};

// Where each output is damaged: a byte of each part its proof covers (negative: from the end).
// Signed stage files: the carried keymax's signature, the image's signature, the payload; boot
// loaders: the BL2 area, the package header, the last stage and the upgrade signature.
TEST_F(output_proof, a_damaged_output_fails_each_command_with_its_code_and_commits_nothing)
{
    const std::string kmx = zt::fixture("keymax/rsa2048e3.k2a"), user = zt::fixture("keys/rsa2048.k2a");
    const std::vector<long long> stage_parts = {100, 2264 + 64 + 7, 4096 + 2248 + 100, -1};
    const std::vector<long long> loader_parts = {100, 3000, 65536 + 100, -600, -1};
    // A signing request and its signature by openssl, for the second step of an offline --keysig3.
    const std::string request = zt::read_text(zt::fixture("keymax/rsa2048.req"));
    const size_t digest_at = request.find("\ndigest: ") + 9;
    zt::write_file(path("k.digest"), zt::from_hex(request.substr(digest_at, 64)));
    const auto signed_by_openssl = zt::run_shell("openssl pkeyutl -sign -inkey " +
                                                     zt::shell_quote(zt::fixture("keys/rsa2048.k2a.pem")) +
                                                     " -pkeyopt digest:sha256 -in k.digest -out k.sig",
                                                 dir());
    ASSERT_EQ(signed_by_openssl.status, 0) << signed_by_openssl.err;
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string output;
        int code;
        std::vector<long long> bytes;
    } cases[] = {
        {"keysig",
         {"--keysig", "--rkey1", kmx, "--ukey1", user, "--skey", kmx, "--output", path("kmx.bin")},
         "kmx.bin",
         ZET_E_KEYSIG_UNPROVEN,
         {16 + 64 + 9, 1000, 1848 + 20, 2056 + 20, -1}},
        {"keysig3 from a request and its signature",
         {"--keysig3", "--request", zt::fixture("keymax/rsa2048.req"), "--signature", path("k.sig"), "--output",
          path("kmx.bin")},
         "kmx.bin",
         ZET_E_KEYSIG_UNPROVEN,
         {16 + 64 + 9, 16 + 64 + 100, 1000, 1848 + 20, 2056 + 20, -1}},
        {"keybnd",
         {"--keybnd", "--ukey", user, "--rootkeymax", zt::fixture("packages/keymax.bin"), "--aeskey",
          zt::fixture("packages/aes.key"), "--output", path("k.pkg")},
         "k.pkg",
         ZET_E_KEYBND_UNPROVEN,
         {8, 600, 4680 + 100, 4680 + 2100, -1}},
        {"bl2sig package",
         {"--bl2sig", "--input", path("bl2.bin"), "--zetuserkey", pkg, "--output", path("o.bl2")},
         "o.bl2",
         ZET_E_STAGE_UNPROVEN,
         stage_parts},
        {"bl2sig3 key and keymax",
         {"--bl2sig3", "--input", path("bl2.bin"), "--userkey", user, "--keymax", zt::fixture("packages/keymax.bin"),
          "--output", path("o.bl2")},
         "o.bl2",
         ZET_E_STAGE_UNPROVEN,
         stage_parts},
        {"bl30sig",
         {"--bl30sig", "--input", path("bl30.bin"), "--zetuserkey", pkg, "--output", path("o.bl30")},
         "o.bl30",
         ZET_E_STAGE_UNPROVEN,
         stage_parts},
        {"bl40sig",
         {"--bl40sig", "--input", path("bl30.bin"), "--zetuserkey", pkg, "--output", path("o.bl40")},
         "o.bl40",
         ZET_E_STAGE_UNPROVEN,
         stage_parts},
        // Digest-only files: the image header, the digest in the signature slot, the payload.
        {"bl2sig digest-only",
         {"--bl2sig", "--input", path("bl2.bin"), "--output", path("o.bl2")},
         "o.bl2",
         ZET_E_STAGE_DIGEST_UNPROVEN,
         {16 + 20, 16 + 64 + 5, 4096 + 100, -1}},
        {"bl30sig digest-only",
         {"--bl30sig", "--input", path("bl30.bin"), "--output", path("o.bl30")},
         "o.bl30",
         ZET_E_STAGE_DIGEST_UNPROVEN,
         {16 + 20, 16 + 64 + 31, -1}},
        {"bl40sig digest-only",
         {"--bl40sig", "--input", path("bl30.bin"), "--output", path("o.bl40")},
         "o.bl40",
         ZET_E_STAGE_DIGEST_UNPROVEN,
         {16 + 4, 16 + 64, 4096}},
        {"bl2enc",
         {"--bl2enc", "--input", path("bl2.signed"), "--aeskey", pkg, "--output", path("o.enc")},
         "o.enc",
         ZET_E_ENC_UNPROVEN,
         {0, 30000, -1}},
        {"bl30enc",
         {"--bl30enc", "--input", path("bl30.signed"), "--aeskey", zt::fixture("packages/aes.key"), "--output",
          path("o.enc")},
         "o.enc",
         ZET_E_ENC_UNPROVEN,
         {0, 2048, -1}},
        {"bl40enc",
         {"--bl40enc", "--input", path("bl40.signed"), "--aeskey", pkg, "--output", path("o.enc")},
         "o.enc",
         ZET_E_ENC_UNPROVEN,
         {0, 2048, -1}},
        {"bootmk with a key",
         {"--bootmk", "--bl2", path("bl2.enc"), "--bl30", path("bl30.kimg"), "--bl31", path("bl31.kimg"), "--bl32",
          path("bl32.kimg"), "--bl33", path("bl33.kimg"), "--userkey", pkg, "--output", path("u.keyed")},
         "u.keyed",
         ZET_E_BOOTMK_UNPROVEN,
         loader_parts},
        {"bootsig",
         {"--bootsig", "--input", path("u-boot.bin"), "--zetuserkey", pkg, "--output", path("u.signed")},
         "u.signed",
         ZET_E_BOOTSIG_UNPROVEN,
         loader_parts},
        {"efsgen package",
         {"--efsgen", "--zetuserkey", pkg, "--output", path("o.efuse")},
         "o.efuse",
         ZET_E_EFSGEN_UNPROVEN,
         {0, 511, 512, 700, -1}},
        {"efsgen3 keymax and AES key",
         {"--efsgen3", "--rootkeymax", zt::fixture("packages/keymax.bin"), "--aeskey", zt::fixture("packages/aes.key"),
          "--output", path("o.efuse")},
         "o.efuse",
         ZET_E_EFSGEN_UNPROVEN,
         {0, 600}},
        {"efsgen ready pattern",
         {"--efsgen", "--input", path("plain.efuse"), "--output", path("o.efuse")},
         "o.efuse",
         ZET_E_EFSGEN_UNPROVEN,
         {100, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = snapshot();

        // Unharmed, the command succeeds and proves exactly one output.
        zet_output_fault::disarm();
        ASSERT_EQ(run(c.args), 0);
        EXPECT_EQ(zet_output_fault::outputs(), 1);
        EXPECT_GE(zt::file_size(path(c.output)), 0);
        for (const auto& name : zt::list_dir(dir()))
            if (!before.count(name)) unlink(path(name).c_str());

        for (long long at : c.bytes) {
            SCOPED_TRACE("byte " + std::to_string(at));
            zet_output_fault::arm(0, at);
            EXPECT_EQ(run(c.args), c.code);
            EXPECT_EQ(zet_failure().code, c.code);
            EXPECT_EQ(zet_failure().path, path(c.output));
            EXPECT_NE(zet_failure().what.find("the output made does not verify: "), std::string::npos)
                << zet_failure().what;
            EXPECT_TRUE(snapshot() == before) << "a refused run left a file or changed an input";
        }
    }
}

// The proof of a boot loader runs the check of --sigchk, whose lines it must not print: the
// quiet form gives the same verdict on the same bytes and prints nothing.
TEST_F(output_proof, the_quiet_boot_loader_check_prints_nothing_and_agrees_with_the_loud_one)
{
    ASSERT_EQ(run({"--bootsig", "--input", path("u-boot.bin"), "--zetuserkey", pkg, "--output", path("u.signed")}), 0);
    const bytes package = zt::read_file(pkg);
    bytes image = zt::read_file(path("u.signed"));
    zet_package_artefact_keys keys;
    ASSERT_EQ(zet_package_artefact_keys_make(package, keys), 0);
    for (bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged" : "whole");
        if (damaged) image[65536 + 100] ^= 1;
        int verdict[2];
        std::string printed[2];
        for (bool quiet : {false, true}) {
            zet_artefact_result result;
            fflush(stdout);
            testing::internal::CaptureStdout();
            verdict[quiet] = zet_boot_loader_check(image, keys.keys, result, zet_reporter().quiet_if(quiet));
            fflush(stdout);
            printed[quiet] = testing::internal::GetCapturedStdout();
        }
        EXPECT_EQ(verdict[0], verdict[1]);
        EXPECT_EQ(verdict[0] != 0, damaged);
        EXPECT_NE(printed[0].find("zet log : BL2 check=0"), std::string::npos) << printed[0];
        EXPECT_EQ(printed[1], "");
    }
}

}  // namespace
