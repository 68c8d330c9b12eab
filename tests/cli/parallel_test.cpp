// SPDX-License-Identifier: Apache-2.0
// Runs that a parallel build starts at the same moment: eight --bootsig, eight --efsgen and eight
// --bl3sig, all with one key package and one input per command, under one SOURCE_DATE_EPOCH. They
// seed their random numbers from the same clock, so they draw the same numbers at the same
// moments; whatever a run keeps while it works (in memory, or a temporary output in the output's
// directory) must stay its own. Every run must succeed, leave nothing but its outputs, and every
// output verify: the boot loaders with --sigchk against the patterns, the patterns decrypted by
// --efsproc, the BL3x signatures by openssl.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"
#include "util/le_bytes.h"

namespace {

using zt::bytes;
using zt::fixture;

constexpr int runs = 8;

class parallel : public zt::program_test {};

TEST_F(parallel, runs_sharing_a_package_input_and_clock_all_succeed_and_verify)
{
    // Inputs: the package, a digest-only boot loader of BL2 and all four stages, a BL33 payload.
    zt::write_file(path("user.pkg"), zt::read_file(fixture("packages/rsa1024.pkg")));
    zt::write_file(path("bl2.bin"), zt::pattern_bytes(20000, 1));
    ok({"--bl2sig", "--input", "bl2.bin", "--output", "bl2.pkg"});
    std::vector<std::string> mk = {"--bootmk", "--bl2", "bl2.pkg", "--output", "boot.bin"};
    const size_t sizes[4] = {5000, 7000, 3000, 9000};
    for (int i = 0; i < 4; ++i) {
        const std::string s = "bl3" + std::to_string(i);
        zt::write_file(path(s + ".bin"), zt::pattern_bytes(sizes[i], uint32_t(10 + i)));
        // BL30 is a co-processor image, signed as one before it is wrapped.
        if (i == 0) ok({"--bl30sig", "--input", s + ".bin", "--output", s + ".s"});
        ok({"--bl3sig", "--input", s + (i == 0 ? ".s" : ".bin"), "--output", s + ".pkg"});
        mk.insert(mk.end(), {"--" + s, s + ".pkg"});
    }
    ok(mk);
    const bytes payload = zt::pattern_bytes(5000, 26);
    zt::write_file(path("payload.bin"), payload);
    const bytes package = zt::read_file(path("user.pkg")), boot = zt::read_file(path("boot.bin"));
    const std::vector<std::string> before = zt::list_dir(dir());

    // All 24 wait for one file to appear, then start together; each leaves its exit status.
    const std::string prog = zt::shell_quote(zt::program());
    std::string script;
    for (int i = 0; i < runs; ++i) {
        const std::string n = std::to_string(i);
        const std::string cmds[3][2] = {
            {"bootsig", prog + " --bootsig --input boot.bin --zetuserkey user.pkg --output boot." + n + ".sig"},
            {"efsgen", prog + " --efsgen --zetuserkey user.pkg --output p." + n + ".efuse"},
            {"bl3sig", prog + " --bl3sig --input payload.bin --zetuserkey user.pkg --type bl33 --output bl3." + n + ".sig"}};
        for (const auto& c : cmds)
            script += "(while [ ! -e go ]; do sleep 0.01; done; " + c[1] + " >" + c[0] + "." + n + ".log; echo $? >" + c[0] +
                      "." + n + ".rc) & ";
    }
    script += "sleep 0.5; touch go; wait";
    auto r = zt::run_shell(script, dir(), zt::build_env());
    ASSERT_EQ(r.status, 0) << r.err;

    for (int i = 0; i < runs; ++i) {
        const std::string n = std::to_string(i);
        for (const char* c : {"bootsig", "efsgen", "bl3sig"}) {
            EXPECT_EQ(zt::read_text(path(std::string(c) + "." + n + ".rc")), "0\n")
                << c << " " << n << ": " << zt::read_text(path(std::string(c) + "." + n + ".log"));
        }
    }
    EXPECT_EQ(zt::read_file(path("user.pkg")), package);
    EXPECT_EQ(zt::read_file(path("boot.bin")), boot);
    EXPECT_EQ(zt::read_file(path("payload.bin")), payload);

    // Nothing but the inputs, the outputs with their side files and the logs is left: no
    // temporary file of a run and no part of a package check.
    std::vector<std::string> expected = before;
    expected.push_back("go");
    for (int i = 0; i < runs; ++i) {
        const std::string n = std::to_string(i);
        for (const char* c : {"bootsig", "efsgen", "bl3sig"})
            expected.insert(expected.end(), {std::string(c) + "." + n + ".log", std::string(c) + "." + n + ".rc"});
        expected.insert(expected.end(), {"boot." + n + ".sig", "boot." + n + ".sig.sd.bin", "boot." + n + ".sig.usb.bl2",
                                         "boot." + n + ".sig.usb.tpl", "p." + n + ".efuse", "bl3." + n + ".sig"});
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(zt::list_dir(dir()), expected);

    auto pub = zt::run_shell("openssl rsa -in " + zt::shell_quote(fixture("keys/rsa1024.k1a.pem")) +
                                 " -pubout -out pub.pem 2>/dev/null",
                             dir());
    ASSERT_EQ(pub.status, 0) << pub.err;
    const bytes aes = zt::read_file(fixture("packages/aes.key"));
    for (int i = 0; i < runs; ++i) {
        const std::string n = std::to_string(i);
        SCOPED_TRACE(n);
        // Each boot loader against each run's pattern passes the whole chain check.
        r = zt::run_program({"--sigchk", "--efuse", "p." + n + ".efuse", "--uboot", "boot." + n + ".sig", "--level", "v3"},
                            dir(), zt::build_env());
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("BL33 zet log : R-1024 check pass!"), std::string::npos) << r.out;

        // The pattern opens and carries the package's AES key.
        r = zt::run_program({"--efsproc", "--input", "p." + n + ".efuse", "--option", "decrypt", "--output", "p." + n + ".dec"},
                            dir(), zt::build_env());
        ASSERT_EQ(r.status, 0) << r.out;
        const bytes plain = zt::read_file(path("p." + n + ".dec"));
        ASSERT_EQ(plain.size(), 512u);
        EXPECT_EQ(zt::slice(plain, 32, 32), aes);

        // The BL3x signature block: decrypted with the package's AES key and a zero IV, its
        // signature over bytes 16..511 checked by openssl with the package user's public key.
        const bytes f = zt::read_file(path("bl3." + n + ".sig"));
        ASSERT_GT(f.size(), 1168u + 656u);
        zt::write_file(path("blk.enc"), zt::slice(f, 1168, 656));
        r = zt::run_shell("openssl enc -d -aes-256-cbc -nopad -K " + zt::to_hex(aes) + " -iv " + std::string(32, '0') +
                              " -in blk.enc -out blk.bin",
                          dir());
        ASSERT_EQ(r.status, 0) << r.err;
        const bytes blk = zt::read_file(path("blk.bin"));
        ASSERT_EQ(blk.size(), 656u);
        EXPECT_EQ(std::string(blk.begin() + 16, blk.begin() + 20), "@ZET");
        zt::write_file(path("signed.bin"), zt::slice(blk, 16, 640 - 128));
        zt::write_file(path("sig.bin"), zt::slice(blk, 656 - 128, 128));
        r = zt::run_shell("openssl dgst -sha256 -binary signed.bin > digest.bin && openssl pkeyutl -verify -pubin -inkey "
                          "pub.pem -pkeyopt digest:sha256 -in digest.bin -sigfile sig.bin",
                          dir());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Signature Verified Successfully"), std::string::npos) << r.out;
    }
}

// Starts every command line of `lines` in `dir` at one moment (each waits for one file to appear)
// and returns each one's exit status and standard output.
std::vector<std::pair<int, std::string>> run_together(const std::vector<std::string>& lines, const std::string& dir)
{
    std::string script;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string n = std::to_string(i);
        script += "(while [ ! -e go ]; do sleep 0.01; done; " + lines[i] + " >run." + n + ".log 2>&1; echo $? >run." + n +
                  ".rc) & ";
    }
    script += "sleep 0.5; touch go; wait; rm -f go";
    const auto r = zt::run_shell(script, dir, zt::build_env());
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::pair<int, std::string>> results;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string n = dir + "/run." + std::to_string(i);
        results.emplace_back(std::stoi(zt::read_text(n + ".rc")), zt::read_text(n + ".log"));
        std::remove((n + ".rc").c_str());
        std::remove((n + ".log").c_str());
    }
    return results;
}

TEST_F(parallel, runs_making_one_key_set_leave_exactly_one_whole_set)
{
    // A key file is never replaced, and a set is one key's: of 32 runs with the same names one
    // succeeds and every other one refuses, whether it finds the names there before it starts or
    // meets them when it commits.
    constexpr int key_runs = 32;
    const std::string line = zt::shell_quote(zt::program()) +
                             " --rsagen --keylen 1024 --ned k.a --nex k.e --nxd k.d --txt k.txt --aes k.aes";
    const auto results = run_together(std::vector<std::string>(key_runs, line), dir());
    int succeeded = 0;
    for (const auto& [status, out] : results) {
        if (status == 0) {
            ++succeeded;
            continue;
        }
        EXPECT_EQ(status, 1) << out;
        const bool refused = out.find(zt::fail_line("rsagen", 3117)) != std::string::npos ||
                             out.find(zt::fail_line("rsagen", 4350)) != std::string::npos;
        EXPECT_TRUE(refused) << out;
    }
    EXPECT_EQ(succeeded, 1);
    EXPECT_EQ(zt::list_dir(dir()), (std::vector<std::string>{"k.a", "k.a.pem", "k.aes", "k.d", "k.e", "k.txt"}));

    // One key in every file: the modulus slot is the same bytes in the three binary files, and
    // the text file and the PEM key carry the same modulus.
    constexpr size_t slot = 552;
    const bytes a = zt::read_file(path("k.a")), e = zt::read_file(path("k.e")), d = zt::read_file(path("k.d"));
    ASSERT_EQ(a.size(), 4680u);
    EXPECT_EQ(zt::slice(e, 0, slot), zt::slice(a, 0, slot));
    EXPECT_EQ(zt::slice(d, 0, slot), zt::slice(a, 0, slot));
    const std::string n_hex = zt::openssl_rsa_numbers(path("k.a.pem"), dir()).at("N");
    std::string text = zt::read_text(path("k.txt"));
    std::string n_line = text.substr(4, text.find('\n') - 4);  // "N = <digits>"
    std::transform(n_line.begin(), n_line.end(), n_line.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    EXPECT_EQ(zt::strip_zeros(n_line), n_hex);
    bytes n_le = zt::slice(a, 0, 128);
    std::reverse(n_le.begin(), n_le.end());
    EXPECT_EQ(zt::strip_zeros(zt::to_hex(n_le)), n_hex);
    const auto check = zt::run_program({"--rsacheck", "--rsakey", "k.a", "--pemkey", "k.a.pem"}, dir(), zt::build_env());
    EXPECT_EQ(check.status, 0) << check.out;
}

TEST_F(parallel, runs_signing_different_boot_loaders_onto_one_name_leave_the_four_files_of_one_run)
{
    // 32 runs, each signing a boot loader of its own (its own BL33), all onto one output name: the
    // image and its three side files are committed as a set, so the names end up holding the four
    // files of one run, which a mix of two runs would show (the side files are cut from the image).
    constexpr int sign_runs = 32;
    zt::write_file(path("user.pkg"), zt::read_file(fixture("packages/rsa1024.pkg")));
    zt::write_file(path("bl2.bin"), zt::pattern_bytes(20000, 1));
    ok({"--bl2sig", "--input", "bl2.bin", "--output", "bl2.pkg"});
    const std::string prog = zt::shell_quote(zt::program());
    std::vector<std::string> lines;
    for (int i = 0; i < sign_runs; ++i) {
        const std::string n = std::to_string(i);
        zt::write_file(path("bl33." + n + ".bin"), zt::pattern_bytes(4000 + 16 * size_t(i), uint32_t(100 + i)));
        ok({"--bl3sig", "--input", "bl33." + n + ".bin", "--output", "bl33." + n + ".img"});
        ok({"--bootmk", "--bl2", "bl2.pkg", "--bl33", "bl33." + n + ".img", "--output", "boot." + n + ".bin"});
        for (const char* side : {".usb.bl2", ".usb.tpl", ".sd.bin"}) std::remove(path("boot." + n + ".bin" + side).c_str());
        lines.push_back(prog + " --bootsig --input boot." + n + ".bin --zetuserkey user.pkg --output o.img");
    }
    for (const auto& [status, out] : run_together(lines, dir())) EXPECT_EQ(status, 0) << out;

    const bytes image = zt::read_file(path("o.img"));
    ASSERT_GT(image.size(), 65536u + 512u);
    const bytes before_upgrade = zt::slice(image, 0, image.size() - 512);
    EXPECT_EQ(zt::read_file(path("o.img.usb.bl2")), zt::slice(image, 0, 65536));
    EXPECT_EQ(zt::read_file(path("o.img.usb.tpl")), zt::slice(before_upgrade, 65536, before_upgrade.size() - 65536));
    const bytes sd = zt::read_file(path("o.img.sd.bin"));
    ASSERT_EQ(sd.size(), before_upgrade.size() + 512);
    EXPECT_EQ(zt::slice(sd, 512, before_upgrade.size()), before_upgrade);
    const auto check = zt::run_program({"--sigchk", "--input", "o.img", "--zetuserkey", "user.pkg"}, dir(), zt::build_env());
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    const auto listing = zt::list_dir(dir());
    EXPECT_EQ(std::count_if(listing.begin(), listing.end(), [](const std::string& f) { return f.rfind(".zet-", 0) == 0; }),
              0);
}

TEST_F(parallel, runs_appending_upgrade_signatures_to_one_file_each_add_their_own)
{
    // Eight runs sign one file in place at once: the file ends with eight blocks, each made over
    // everything before it, so cutting it back block by block gives a signed file at every step.
    constexpr int sign_runs = 8;
    constexpr size_t block = 512;
    zt::write_file(path("user.pkg"), zt::read_file(fixture("packages/rsa1024.pkg")));
    const bytes original = zt::pattern_bytes(9008, 5);
    zt::write_file(path("image.bin"), original);
    const std::string line = zt::shell_quote(zt::program()) + " --upgsig --input image.bin --zetuserkey user.pkg";
    for (const auto& [status, out] : run_together(std::vector<std::string>(sign_runs, line), dir()))
        EXPECT_EQ(status, 0) << out;

    const bytes signed_file = zt::read_file(path("image.bin"));
    ASSERT_EQ(signed_file.size(), original.size() + sign_runs * block);
    EXPECT_EQ(zt::slice(signed_file, 0, original.size()), original);
    for (int k = 1; k <= sign_runs; ++k) {
        SCOPED_TRACE(k);
        zt::write_file(path("prefix.bin"), zt::slice(signed_file, 0, original.size() + k * block));
        const auto r = zt::run_program({"--upgsig", "--input", "prefix.bin", "--zetuserkey", "user.pkg", "--option", "chk"},
                                       dir(), zt::build_env());
        EXPECT_EQ(r.status, 0) << r.out;
    }
}

}  // namespace
