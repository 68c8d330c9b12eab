// --version, and the files `cmake --install` puts under a prefix, with and without DESTDIR.
#include <sys/stat.h>

#include <algorithm>
#include <regex>

#include "support/test_support.h"

namespace {

using zt::run_program;
using zt::run_shell;
using zt::shell_quote;

std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The program is built at the top of its build tree; the fixtures are in tests/fixtures.
std::string build_dir() { return parent_of(zt::program()); }
std::string source_dir() { return parent_of(parent_of(parent_of(zt::fixture("x")))); }

class install : public zt::scratch_test {};

TEST_F(install, version_is_one_line_with_the_banner_version)
{
    for (const char* word : {"--version", "--vers"}) {
        auto r = run_program({word}, dir());
        EXPECT_EQ(r.status, 0) << word;
        EXPECT_EQ(r.err, "");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(r.out, m, std::regex("zet_encrypt_tqv ([0-9.]+) \\(ZETORIN-R57B-SIG-module"
                                                          "(, revision ([A-Za-z0-9._+-]+))?\\)\n")))
            << r.out;
        // The same version as the banner of --help.
        EXPECT_NE(run_program({"--help"}, dir()).out.find(" : Ver-" + m[1].str() + " Built on "), std::string::npos);
        // The manual page and the Debian changelog carry the same version.
        const std::string page = zt::read_text(source_dir() + "/man/zet_encrypt_tqv.1");
        const size_t th = page.find("\n.TH ");
        ASSERT_NE(th, std::string::npos);
        EXPECT_NE(page.substr(th, page.find('\n', th + 1) - th).find(" \"zet_encrypt_tqv " + m[1].str() + "\" "),
                  std::string::npos)
            << "the .TH line of man/zet_encrypt_tqv.1";
        EXPECT_EQ(zt::read_text(source_dir() + "/debian/changelog").rfind("zet-encrypt-tqv (" + m[1].str() + ") ", 0), 0u)
            << "debian/changelog";
        // A checkout names its revision; a tree without git history builds without one.
        if (zt::exists(source_dir() + "/.git") && run_shell("git --version").status == 0) {
            EXPECT_TRUE(m[2].matched) << r.out;
        }
    }
    auto r = run_program({"--version", "extra"}, dir());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("stray argument: extra"), std::string::npos) << r.err;
}

TEST_F(install, installs_program_manual_and_completion_under_the_prefix)
{
    struct {
        const char* destdir;  // empty: none
        const char* prefix;   // under the scratch directory when there is no DESTDIR
    } cases[] = {{"stage", "/usr"}, {"", "/opt/zet"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.destdir) + c.prefix);
        const std::string root = c.destdir[0] ? path(c.destdir) : dir();
        const std::string prefix = c.destdir[0] ? c.prefix : dir() + c.prefix;
        std::string command = "cmake --install " + shell_quote(build_dir()) + " --prefix " + shell_quote(prefix);
        if (c.destdir[0]) command = "DESTDIR=" + shell_quote(root) + " " + command;
        auto r = run_shell(command, dir());
        ASSERT_EQ(r.status, 0) << r.out << r.err;

        const std::string base = root + c.prefix;
        auto files = run_shell("find . -type f -printf '%P %m\\n' | sort", base);
        EXPECT_EQ(files.out,
                  "bin/zet_encrypt_tqv 755\n"
                  "share/bash-completion/completions/zet_encrypt_tqv 644\n"
                  "share/man/man1/zet_encrypt_tqv.1 644\n");
        EXPECT_EQ(zt::read_text(base + "/share/man/man1/zet_encrypt_tqv.1"), zt::read_text(source_dir() + "/man/zet_encrypt_tqv.1"));
        EXPECT_EQ(zt::read_text(base + "/share/bash-completion/completions/zet_encrypt_tqv"),
                  zt::read_text(source_dir() + "/completion/zet_encrypt_tqv"));
        auto installed = run_shell(shell_quote(base + "/bin/zet_encrypt_tqv") + " --version", dir());
        EXPECT_EQ(installed.status, 0);
        EXPECT_EQ(installed.out, run_program({"--version"}, dir()).out);
    }
}

// The fault-injection hooks that the unit tests arm are built into the test library only: the
// program that is installed holds none of their names, in its symbols or its debug information.
// This test program links the test library, so the same search finds them in it.
TEST_F(install, the_program_holds_no_test_hooks)
{
    const auto holds = [](const zt::bytes& file, const std::string& name) {
        return std::search(file.begin(), file.end(), name.begin(), name.end()) != file.end();
    };
    const zt::bytes product = zt::read_file(zt::program());
    const zt::bytes tests = zt::read_file("/proc/self/exe");
    ASSERT_FALSE(product.empty());
    for (const std::string name : {"zet_output_fault", "zet_stream_fault", "zet_signer_fault"}) {
        EXPECT_FALSE(holds(product, name)) << name << " in " << zt::program();
        EXPECT_TRUE(holds(tests, name)) << name << " not in the test program, so the search proves nothing";
    }
}

}  // namespace
