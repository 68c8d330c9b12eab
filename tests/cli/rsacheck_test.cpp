// SPDX-License-Identifier: Apache-2.0
// --rsacheck as a user runs it: its pass and fail lines and exit status for every key-file form.
#include "support/test_support.h"

namespace {

std::string fx(const std::string& name) { return zt::fixture("keys/" + name); }
std::string fail_line(const std::string& code) { return zt::program() + " rsacheck fail[" + code + "]!\n"; }
std::string verify_line(const std::string& file) { return "zet log : verify key [" + file + "] ..."; }

class rsacheck : public zt::scratch_test {};

TEST_F(rsacheck, reports_pass_or_fail_for_every_form)
{
    const struct {
        const char* option;
        const char* file;
        bool pass;
    } cases[] = {
        {"--rsakey", "rsa1024.k1a", true},    {"--rsakey", "rsa2048.txt", true},  {"--rsakey", "rsa4096.3num", true},
        {"--pemkey", "rsa1024.k1a.pem", true}, {"--pemkey", "rsa4096.k4a.pem", true},
        // D is filler in the public-key file and E in the private-key file.
        {"--rsakey", "rsa2048.k2e", false},   {"--rsakey", "rsa2048.k2d", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto r = zt::run_program({"--rsacheck", c.option, fx(c.file)});
        std::string want = verify_line(fx(c.file)) + (c.pass ? " pass!\n" : " fail!\n" + fail_line("3026"));
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.status, c.pass ? 0 : 1);
    }
}

TEST_F(rsacheck, with_both_keys_the_pem_result_decides)
{
    auto r = zt::run_program({"--rsacheck", "--rsakey", fx("rsa2048.k2e"), "--pemkey", fx("rsa2048.k2a.pem")});
    EXPECT_EQ(r.out, verify_line(fx("rsa2048.k2e")) + " fail!\n" + verify_line(fx("rsa2048.k2a.pem")) + " pass!\n");
    EXPECT_EQ(r.status, 0);

    // The AES block alone reads as a key of zero numbers, which fails.
    zt::write_text(path("aes.pem"), "-----BEGIN AES KEY-----\nAAAA\n-----END AES KEY-----\n");
    r = zt::run_program({"--rsacheck", "--rsakey", fx("rsa1024.k1a"), "--pemkey", path("aes.pem")});
    EXPECT_EQ(r.out, verify_line(fx("rsa1024.k1a")) + " pass!\n" + verify_line(path("aes.pem")) + " fail!\n" +
                         fail_line("3023"));
    EXPECT_NE(r.status, 0);
}

TEST_F(rsacheck, unreadable_keys_print_the_load_failure)
{
    zt::write_text(path("bad.pem"), "-----BEGIN RSA PRIVATE KEY-----\nMIIC*AAA\n-----END RSA PRIVATE KEY-----\n");
    zt::write_file(path("big.k"), zt::bytes(4680, 0xFF));  // N's word count reads as -1
    const struct {
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {{}, fail_line("3071"), 1},
        {{"--rsakey", path("missing")},
         verify_line(path("missing")) + "zet log : load file fail!\n" + fail_line("3004"), 1},
        {{"--rsakey", path("big.k")}, verify_line(path("big.k")) + "zet log : load file fail!\n" + fail_line("3001"),
         1},
        {{"--pemkey", path("missing")}, verify_line(path("missing")) + "load file fail!\n" + fail_line("3066"), 1},
        {{"--pemkey", path("bad.pem")}, verify_line(path("bad.pem")) + "load file fail!\n" + fail_line("3052"),
         1},
        // A failed load of the first key ends the command before the second is looked at.
        {{"--rsakey", path("missing"), "--pemkey", fx("rsa1024.k1a.pem")},
         verify_line(path("missing")) + "zet log : load file fail!\n" + fail_line("3004"), 1},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--rsacheck"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = zt::run_program(args, dir());
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status);
    }
}

}  // namespace
