// SPDX-License-Identifier: Apache-2.0
// An output of a run never replaces a file the same run reads: an input it uses, an option it
// accepts and does not use, a key file, the device-data key of ZET_DEVICE_KEY. Each is compared by
// device and inode, so a symbolic or hard link under another name is caught too. The clash is a
// mistake in the command line: exit status 2, fail code 2004, a reason line naming both files, and
// the file is left as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using zt::bytes;
using zt::fixture;

struct clash {
    const char* what;
    std::vector<std::string> args;  // run in the case's own directory
    std::string victim;             // the input the output would have replaced
    std::string named;              // how the reason line names that input (its option, or "the input")
    std::string symlink = {};       // made to point at the victim before the run (when not empty)
    std::string hard_link = {};     // made as a second name of the victim before the run
};

class output_clash : public zt::scratch_test {
protected:
    void SetUp() override
    {
        zt::scratch_test::SetUp();
        stock_ = path("stock");
        ASSERT_EQ(mkdir(stock_.c_str(), 0755), 0);
        zt::make_digest_only_boot_loader(stock_);
        const auto copy = [&](const std::string& from, const std::string& name) {
            zt::write_file(stock_ + "/" + name, zt::read_file(fixture(from)));
        };
        copy("keys/rsa2048.k2a", "root.k2a");
        copy("keys/rsa2048.k2a", "sign.k2a");  // the same key under a second name, to sign with
        copy("keymax/rsa1024x.k1a", "user.k1a");
        copy("keys/rsa2048.k2a", "dev.k2a");
        copy("packages/rsa1024.pkg", "user.pkg");
        copy("packages/aes.key", "aes.key");
        zt::write_file(stock_ + "/p512.bin", zt::pattern_bytes(512, 1));
        zt::write_file(stock_ + "/accepted.bin", zt::pattern_bytes(64, 2));
    }

    std::string stock_;
};

TEST_F(output_clash, an_output_that_is_an_input_of_the_run_is_refused_and_the_input_kept)
{
    const std::vector<std::string> keysig = {"--keysig", "--rkey1", "root.k2a", "--ukey1", "user.k1a", "--skey", "sign.k2a",
                                             "--output"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    const clash cases[] = {
        {"keymax over its signing key", with(keysig, {"sign.k2a"}), "sign.k2a", "--skey sign.k2a"},
        {"keymax through a symbolic link to a root key", with(keysig, {"kmx.bin"}), "root.k2a", "--rkey1 root.k2a",
         "kmx.bin"},
        {"keymax through a hard link to the signing key", with(keysig, {"kmx.bin"}), "sign.k2a", "--skey sign.k2a", "",
         "kmx.bin"},
        {"pattern over the device-data key", {"--efsgen", "--zetuserkey", "user.pkg", "--output", "dev.k2a"}, "dev.k2a",
         "ZET_DEVICE_KEY=dev.k2a"},
        {"processed pattern over the device-data key", {"--efsproc", "--input", "p512.bin", "--output", "dev.k2a"},
         "dev.k2a", "ZET_DEVICE_KEY=dev.k2a"},
        {"encrypted stage over its AES key",
         {"--bl2enc", "--input", "bl2.bin", "--aeskey", "aes.key", "--output", "aes.key"}, "aes.key",
         "the input aes.key"},
        {"stage over an accepted, unused pattern",
         {"--bl2sig", "--input", "bl2.bin", "--efuse", "accepted.bin", "--output", "accepted.bin"}, "accepted.bin",
         "--efuse accepted.bin"},
        {"boot loader side file over an accepted, unused pattern",
         {"--bootsig", "--input", "u-boot.bin", "--zetuserkey", "user.pkg", "--efuse", "o.sd.bin", "--output", "o"},
         "o.sd.bin", "--efuse o.sd.bin"},
        {"card image through a symbolic link to its input", {"--mksd", "--input", "bl33.bin", "--output", "sd.img"},
         "bl33.bin", "the input bl33.bin", "sd.img"},
        {"upgrade signature appended to its own key package",
         {"--upgsig", "--input", "user.pkg", "--zetuserkey", "user.pkg"}, "user.pkg", "--zetuserkey user.pkg"},
    };
    const std::vector<std::string> env = {zt::epoch_setting, "ZET_DEVICE_KEY=dev.k2a"};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string run = path("run-" + std::to_string(n++));
        ASSERT_EQ(zt::run_shell("cp -a stock " + zt::shell_quote(run), dir()).status, 0);
        const std::string victim = run + "/" + c.victim;
        if (!zt::exists(victim)) zt::write_file(victim, zt::pattern_bytes(64, 3));
        if (!c.symlink.empty()) {
            ASSERT_EQ(symlink(c.victim.c_str(), (run + "/" + c.symlink).c_str()), 0);
        }
        if (!c.hard_link.empty()) {
            ASSERT_EQ(link(victim.c_str(), (run + "/" + c.hard_link).c_str()), 0);
        }
        struct stat before_st;
        ASSERT_EQ(stat(victim.c_str(), &before_st), 0);
        const bytes before = zt::read_file(victim);
        const auto listing = zt::list_dir(run);

        const auto r = zt::run_program(c.args, run, env);
        const std::string word = c.args[0].substr(2);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE(r.out.find(zt::fail_line(word, 2004)), std::string::npos) << r.out;
        // The output under the name the command writes: a link's own name, else the victim's.
        const std::string output = !c.symlink.empty() ? c.symlink : !c.hard_link.empty() ? c.hard_link : c.victim;
        EXPECT_TRUE(zt::has_reason_line(
            r.err, word, {"the output would replace an input: " + output + " (the same file as " + c.named + ")"}))
            << r.err;

        // The input is the file it was (same inode, mode and bytes), and nothing was left beside it.
        struct stat after_st;
        ASSERT_EQ(stat(victim.c_str(), &after_st), 0);
        EXPECT_EQ(after_st.st_ino, before_st.st_ino);
        EXPECT_EQ(after_st.st_mode, before_st.st_mode);
        EXPECT_EQ(zt::read_file(victim), before);
        EXPECT_EQ(zt::list_dir(run), listing);
        if (!c.symlink.empty()) {
            struct stat link_st;
            ASSERT_EQ(lstat((run + "/" + c.symlink).c_str(), &link_st), 0);
            EXPECT_TRUE(S_ISLNK(link_st.st_mode));
        }
    }
}

// Two outputs of one run that are one file: a side file's name that links to the main output (or
// to another side file). The later rename would throw away what the first wrote, and the set would
// not be what the run said it made; the clash is refused like an output over an input.
TEST_F(output_clash, two_outputs_of_one_run_that_are_one_file_are_refused_and_the_file_kept)
{
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string first, second;  // `second` is made a link to `first` before the run
        bool hard;
    } cases[] = {
        {"boot loader and its SD-card copy by a symbolic link",
         {"--bootsig", "--input", "u-boot.bin", "--zetuserkey", "user.pkg", "--output", "o"}, "o", "o.sd.bin", false},
        {"two side files of a boot loader by a hard link",
         {"--bootsig", "--input", "u-boot.bin", "--zetuserkey", "user.pkg", "--output", "o"}, "o.usb.bl2", "o.usb.tpl",
         true},
        {"an assembled boot loader and its side file", {"--bootmk", "--bl2", "bl2.pkg", "--output", "o"}, "o",
         "o.usb.tpl", false},
        {"a pattern and its plain copy", {"--efsgen", "--zetuserkey", "user.pkg", "--output", "p", "--debug", "enable"},
         "p", "p.debug", false},
        {"a processed pattern and its check copy",
         {"--efsproc", "--input", "p512.bin", "--output", "p", "--option", "debug"}, "p", "p.dec", true},
    };
    const std::vector<std::string> env = {"SOURCE_DATE_EPOCH=1767225600", "ZET_DEVICE_KEY=dev.k2a"};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string run = path("two-" + std::to_string(n++));
        ASSERT_EQ(zt::run_shell("cp -a stock " + zt::shell_quote(run), dir()).status, 0);
        const std::string first = run + "/" + c.first, second = run + "/" + c.second;
        const bytes old = zt::pattern_bytes(64, 4);
        zt::write_file(first, old);
        if (c.hard) {
            ASSERT_EQ(link(first.c_str(), second.c_str()), 0);
        } else {
            ASSERT_EQ(symlink(c.first.c_str(), second.c_str()), 0);
        }
        const auto listing = zt::list_dir(run);

        const auto r = zt::run_program(c.args, run, env);
        const std::string word = c.args[0].substr(2);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE(r.out.find(zt::fail_line(word, 2501)), std::string::npos) << r.out;
        EXPECT_TRUE(zt::has_reason_line(r.err, word, {"two outputs of the run would be one file", c.first, c.second}))
            << r.err;
        EXPECT_EQ(zt::read_file(first), old);
        EXPECT_EQ(zt::list_dir(run), listing);
    }
}

TEST_F(output_clash, a_device_key_still_to_be_made_and_an_output_beside_the_inputs_are_no_clash)
{
    // A build that makes its device-data key points ZET_DEVICE_KEY at it before it exists; and an
    // output of its own name beside the inputs is what every command writes.
    const auto r = zt::run_program({"--rsagen", "--keylen", "1024", "--ned", "dev.new", "--nex", "dev.new.e", "--nxd",
                                    "dev.new.d", "--txt", "dev.new.txt", "--aes", "dev.new.aes"},
                                   stock_, {"ZET_DEVICE_KEY=dev.new"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const auto s = zt::run_program({"--efsgen", "--zetuserkey", "user.pkg", "--output", "p.efuse"}, stock_,
                                   {"ZET_DEVICE_KEY=dev.k2a"});
    EXPECT_EQ(s.status, 0) << s.out << s.err;
}

}  // namespace
