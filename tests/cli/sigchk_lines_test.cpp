// SPDX-License-Identifier: Apache-2.0
// The lines --sigchk --input ends with are read by scripts: one line per part in the order checked,
// each part named as documented, then the closing line with the artefact's name, the path and the
// result, then (on a failure) the fail line. Their names and form only change with a new version.
#include <string>
#include <vector>

#include "format/bl3x_image.h"
#include "commands/key_sources.h"
#include "format/bl3x_encrypted.h"
#include "format/key_file.h"
#include "keys/signer.h"
#include "support/test_support.h"

namespace {

using zt::bytes;
using zt::fixture;

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) out.push_back(text.substr(at, end - at));
    return out;
}

class sigchk_lines : public zt::program_test {
protected:
    sigchk_lines() : program_test({}) {}
};

TEST_F(sigchk_lines, every_artefact_ends_with_its_named_part_lines_and_its_closing_line)
{
    const std::string pkg = fixture("packages/rsa2048.pkg"), kmx = fixture("packages/keymax.bin"), g = fixture("golden/");
    zt::write_file(path("bl2.bin"), zt::pattern_bytes(8192, 1));
    ok({"--bl2sig", "--input", "bl2.bin", "--zetuserkey", pkg, "--output", "bl2.signed"});
    ok({"--bl2enc", "--input", "bl2.signed", "--aeskey", pkg, "--output", "bl2.enc"});
    // A second-generation BL3x image, sealed with a key the keymax lists.
    bytes enc, sealed;
    bool already = true;
    ASSERT_EQ(zet_bl3_encrypt(zt::pattern_bytes(6000, 2), {}, zt::fill(), enc, &already), 0);
    zet_key_file key;
    ASSERT_EQ(zet_key_file_load_path(key, fixture("keys/rsa1024.k1a"), 1), 0);
    const zet_signer signer = key.signer();
    ASSERT_EQ(zet_bl3_seal(enc, {&signer, key.bytes()}, zt::fill(), sealed), 0);
    zt::write_file(path("v2.bl3x"), sealed);
    zt::write_file(path("k"), zt::pattern_bytes(5000, 3));
    ASSERT_EQ(zt::run_shell("mkbootimg --kernel k -o boot.img", dir()).status, 0);
    zt::write_file(path("noise"), zt::pattern_bytes(3000, 4));
    bytes bad = zt::read_file(g + "u-boot.signed");
    bad[150000] ^= 0x20;  // in BL33's payload
    zt::write_file(path("bad.signed"), bad);

    const struct {
        std::string file, keys_option, keys;
        const char* artefact;
        std::vector<std::string> parts;  // "name" passes, "name fail[code]" fails
        int code;                        // of the fail line, 0 when the run passes
    } cases[] = {
        {kmx, "--zetuserkey", pkg, "signed keymax", {"keymax", "signed keymax", "root-key hash", "user key"}, 0},
        {kmx, "--rootkeymax", kmx, "signed keymax", {"keymax", "signed keymax", "root-key hash"}, 0},
        {"bl2.signed", "--zetuserkey", pkg, "signed stage file", {"keymax", "file keymax", "signed image", "size", "payload"}, 0},
        {"bl2.enc", "--zetuserkey", pkg, "encrypted signed stage file",
         {"keymax", "decryption", "file keymax", "signed image", "size", "payload"}, 0},
        {g + "bl2.pkg", "--zetuserkey", pkg, "digest-only stage file",
         {"keymax", "digest", "size", "payload", "signed image fail[8188]"}, 8188},
        {g + "hdr.bl3sig", "--zetuserkey", pkg, "third-generation BL3x image", {"keymax", "key record", "signature block", "size"}, 0},
        {g + "hdr.bl3sig", "--rootkeymax", kmx, "BL3x image", {"keymax", "key record", "signature block fail[8184]"}, 8184},
        {"v2.bl3x", "--rootkeymax", kmx, "second-generation BL3x image",
         {"keymax", "key record", "control block", "size", "payload"}, 0},
        {g + "big.binsig", "--zetuserkey", pkg, "signed binary",
         {"keymax", "package key", "key digest", "control block", "size", "upgrade signature"}, 0},
        {g + "boot.imgsig", "--zetuserkey", pkg, "secure kernel image",
         {"keymax", "package key", "header page", "kernel", "ramdisk", "second stage", "size", "upgrade signature"}, 0},
        {g + "u-boot.signed", "--zetuserkey", pkg, "boot loader", {"keymax", "keymax root-key hash", "boot chain"}, 0},
        {"bad.signed", "--zetuserkey", pkg, "boot loader",
         {"keymax", "keymax root-key hash", "BL33 entry (the payload digest differs) fail[8167]", "boot chain fail[8112]"}, 8167},
        {"boot.img", "--zetuserkey", pkg, "Android boot image without a secure header", {"header page fail[8188]"}, 8188},
        {"noise", "--zetuserkey", pkg, "unknown layout", {}, 8181},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " " + c.keys_option);
        const zt::run_result r = zt::run_program({"--sigchk", "--input", c.file, c.keys_option, c.keys}, dir());
        EXPECT_EQ(r.status, c.code ? 1 : 0) << r.out << r.err;
        std::vector<std::string> expected;
        for (const std::string& p : c.parts) {
            const size_t fail = p.find(" fail[");
            expected.push_back("zet log : " + (fail == std::string::npos ? p + " check pass!"
                                                                           : p.substr(0, fail) + " check" + p.substr(fail) + "!"));
        }
        expected.push_back("zet log : " + std::string(c.artefact) + " [" + c.file + "] check " + (c.code ? "fail!" : "pass!"));
        if (c.code) expected.push_back(zt::fail_line("sigchk", c.code).substr(0, zt::fail_line("sigchk", c.code).size() - 1));
        const std::vector<std::string> got = lines_of(r.out);
        ASSERT_GE(got.size(), expected.size()) << r.out;
        EXPECT_EQ(std::vector<std::string>(got.end() - long(expected.size()), got.end()), expected) << r.out;
        // What comes before the parts (a boot loader's walk through its chain) never starts with
        // the first part's line: every artefact that uses a key starts with the keymax.
        if (!c.parts.empty() && c.parts[0] == "keymax") {
            for (size_t i = 0; i + expected.size() < got.size(); ++i)
                EXPECT_NE(got[i].rfind("zet log : keymax check", 0), 0u) << r.out;
        }
    }
}

}  // namespace
