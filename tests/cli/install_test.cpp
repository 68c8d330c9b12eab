// SPDX-License-Identifier: Apache-2.0
// --version, and the files `cmake --install` puts under a prefix, with and without DESTDIR.
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <sstream>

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

// The releases each changelog lists, newest first, as "version YYYY-MM-DD", read line by line:
// "## 0.06 (2026-12-20)" in CHANGELOG.md; a "zet-encrypt-tqv (0.06) ..." line and the date of its
// " -- maintainer  Sun, 20 Dec 2026 ..." trailer in debian/changelog.
std::vector<std::string> changelog_releases(const std::string& text)
{
    std::vector<std::string> releases;
    std::istringstream lines(text);
    std::smatch m;
    for (std::string line; std::getline(lines, line);)
        if (std::regex_match(line, m, std::regex(R"re(## ([0-9][^ ]*) \(([0-9]{4}-[0-9]{2}-[0-9]{2})\))re")))
            releases.push_back(m[1].str() + " " + m[2].str());
    return releases;
}

std::vector<std::string> debian_changelog_releases(const std::string& text)
{
    const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    std::vector<std::string> releases;
    std::istringstream lines(text);
    std::smatch m;
    std::string version;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_match(line, m, std::regex(R"re(zet-encrypt-tqv \(([^)]+)\) .*)re"))) {
            version = m[1].str();
        } else if (std::regex_match(line, m, std::regex(" -- .*>  [A-Z][a-z]{2}, ([0-9]{2}) ([A-Z][a-z]{2}) ([0-9]{4}) .*"))) {
            const size_t month = months.find(m[2].str());
            char date[32];
            snprintf(date, sizeof date, "%s-%02zu-%s", m[3].str().c_str(), month / 3 + 1, m[1].str().c_str());
            releases.push_back(version + " " + (month != std::string::npos && month % 3 == 0 ? date : "bad month " + m[2].str()));
            version.clear();
        }
    }
    return releases;
}

TEST_F(install, version_is_declared_once_and_both_changelogs_list_the_same_releases)
{
    // project() of the top CMakeLists.txt is where the version is declared; the program prints it.
    std::smatch declared;
    const std::string cmake = zt::read_text(source_dir() + "/CMakeLists.txt");
    ASSERT_TRUE(std::regex_search(cmake, declared, std::regex("\nproject\\(zet_encrypt_tqv VERSION ([0-9.]+) ")));
    const std::string version = declared[1].str();
    EXPECT_EQ(run_program({"--version"}, dir()).out.rfind("zet_encrypt_tqv " + version + " (", 0), 0u);

    // CHANGELOG.md and debian/changelog: the same releases with the same dates in the same order,
    // the newest being the declared version (work not yet released stays under "Unreleased").
    const std::string changelog = zt::read_text(source_dir() + "/CHANGELOG.md");
    const auto releases = changelog_releases(changelog);
    ASSERT_FALSE(releases.empty()) << "CHANGELOG.md names no release";
    EXPECT_EQ(releases[0].substr(0, releases[0].find(' ')), version);
    EXPECT_EQ(releases, debian_changelog_releases(zt::read_text(source_dir() + "/debian/changelog")));
    const size_t unreleased = changelog.find("\n## Unreleased\n");
    if (unreleased != std::string::npos) {
        EXPECT_LT(unreleased, changelog.find("\n## " + version + " "));
    }
}

TEST_F(install, a_compiler_warning_stops_the_build_only_when_warnings_are_errors)
{
    // A newer compiler or a distribution's flags bring warnings of their own; a header forced into
    // every source stands in for them. One source is compiled with the exact command the build
    // would run, as configured without and with ZET_WERROR.
    zt::write_text(path("warns.h"), "inline int zet_warns_for_the_test(int unused) { return 0; }\n");
    struct {
        const char* option;
        int status;  // of the compiler
    } cases[] = {{"", 0}, {"-DZET_WERROR=OFF", 0}, {"-DZET_WERROR=ON", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        const std::string build = path(std::string("build") + c.option);
        auto r = run_shell("cmake -S " + shell_quote(source_dir()) + " -B " + shell_quote(build) + " " + c.option +
                               " -DZET_BUILD_TESTS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_CXX_FLAGS=" +
                               shell_quote("-include " + path("warns.h")),
                           dir());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::string commands = zt::read_text(build + "/compile_commands.json");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(commands, m, std::regex("\"command\": \"([^\n]*/src/keys/rsa_key\\.cpp)\",?\n")));
        const std::string command = std::regex_replace(m[1].str(), std::regex(R"re(\\(["\\]))re"), "$1");
        // The object's folder is made by the build's own rules, which this compile goes around.
        r = run_shell("mkdir -p CMakeFiles/zet_core.dir/src/keys && " + command, build);
        EXPECT_EQ(r.status == 0 ? 0 : 1, c.status) << r.err;
        EXPECT_NE(r.err.find("unused parameter"), std::string::npos) << r.err;
    }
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
