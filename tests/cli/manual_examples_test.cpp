// SPDX-License-Identifier: Apache-2.0
// The EXAMPLES of the manual page, run as a reader would paste them: a page whose examples no
// longer work teaches the wrong command lines.
#include <regex>

#include "support/test_support.h"

namespace {

std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

class manual_examples : public zt::scratch_test {};

TEST_F(manual_examples, run_on_the_demo_inputs_and_pass_the_check)
{
    const std::string source = parent_of(parent_of(parent_of(zt::fixture("x"))));
    const std::string page = zt::read_text(source + "/man/zet_encrypt_tqv.1");
    // The no-fill blocks of EXAMPLES, as the reader sees them.
    const size_t from = page.find("\n.SH EXAMPLES\n");
    const size_t to = page.find("\n.SH ", from + 1);
    ASSERT_NE(from, std::string::npos);
    std::string script, line;
    std::istringstream in(page.substr(from, to - from));
    bool block = false;
    while (std::getline(in, line)) {
        if (line == ".nf" || line == ".fi") block = line == ".nf";
        else if (block && line.rfind('.', 0) != 0) script += line + "\n";
    }
    script = std::regex_replace(script, std::regex(R"(\\-)"), "-");
    script = std::regex_replace(script, std::regex(R"(\\e)"), "\\");
    // The device's own key stays where the devices' makers keep it; a demo key stands in for it.
    const std::regex device_key("ZET_DEVICE_KEY=\\S+");
    ASSERT_TRUE(std::regex_search(script, device_key)) << script;
    script = std::regex_replace(script, device_key, "ZET_DEVICE_KEY=$PWD/device.k2a");

    for (const char* f : {"bl2.bin", "bl33.bin"}) zt::write_file(path(f), zt::read_file(source + "/demo/" + f));
    ASSERT_EQ(zt::run_program({"--rsagen", "--keylen", "2048", "--ned", "device.k2a", "--nex", "device.k2e", "--nxd",
                               "device.k2d", "--txt", "device.txt", "--aes", "device.aes"},
                              dir())
                  .status,
              0);
    auto r = zt::run_shell("PATH=" + zt::shell_quote(parent_of(zt::program())) + ":$PATH bash -euo pipefail -c " +
                               zt::shell_quote(script),
                           dir());
    EXPECT_EQ(r.status, 0) << script << r.out << r.err;
    EXPECT_NE(r.out.find("BL33 zet log : R-2048 check pass!"), std::string::npos) << r.out;
    EXPECT_TRUE(zt::exists(path("u-boot.signed")));
}

}  // namespace
