// SPDX-License-Identifier: Apache-2.0
// Write errors and want of memory as a build script meets them: a report sent to a full device or
// a closed pipe, outputs beyond the file-size limit, inputs larger than memory allows, an output
// path too long for the temporary name beside it. Each one fails with a fail line and a reason
// line, and leaves nothing behind; none kills the process.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_support.h"

namespace {

using zt::fixture;

const std::string package = fixture("packages/rsa2048.pkg");
const std::vector<std::string> device_env = {"ZET_DEVICE_KEY=" + fixture("keys/rsa2048.k2a")};

std::string words(const std::vector<std::string>& args)
{
    std::string line;
    for (const auto& a : args) line.append(" ").append(zt::shell_quote(a));
    return line;
}

class write_errors : public zt::scratch_test {
protected:
    // A sparse file of `size` bytes: it takes no disk.
    void sparse(const std::string& name, long long size)
    {
        zt::write_file(path(name), {});
        ASSERT_EQ(truncate(path(name).c_str(), size), 0);
    }

    // Runs the program with standard output on a pipe whose reading end is closed already.
    zt::run_result run_into_closed_pipe(const std::vector<std::string>& args)
    {
        const std::string err_file = path("run.err");
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        close(fds[0]);
        const pid_t pid = fork();
        if (pid == 0) {
            int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err < 0 || chdir(dir().c_str()) != 0) _exit(99);
            // The test runner may ignore SIGPIPE itself; the program must not depend on that.
            signal(SIGPIPE, SIG_DFL);
            dup2(fds[1], STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            std::vector<char*> argv;
            const std::string program = zt::program();
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            for (const auto& e : device_env) putenv(const_cast<char*>(e.c_str()));
            execv(program.c_str(), argv.data());
            _exit(98);
        }
        close(fds[1]);
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        zt::run_result r;
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.err = zt::read_text(err_file);
        unlink(err_file.c_str());
        return r;
    }
};

// Reports that exited 0 although not a byte of them reached the device.
const struct {
    const char* word;  // the command word in the reason line; empty: none
    std::vector<std::string> args;
} reports[] = {
    {"help", {"--help"}},
    {"help", {"--help", "--bootsig"}},
    {"", {}},
    {"version", {"--version"}},
    {"info", {"--info", "--input", fixture("golden/u-boot.signed"), "--zetuserkey", package}},
    {"info", {"--info", "--json", "--input", package}},
    {"sigchk", {"--sigchk", "--efuse", fixture("golden/user.efuse"), "--uboot", fixture("golden/u-boot.signed")}},
    {"sigchk", {"--sigchk", "--input", fixture("golden/u-boot.signed"), "--zetuserkey", package}},
    {"upgsig", {"--upgsig", "--input", fixture("golden/upg.bin"), "--zetuserkey", package, "--option", "chk"}},
    {"rsacheck", {"--rsacheck", "--rsakey", fixture("keys/rsa1024.k1a")}},
};

std::string reason(const std::string& word, const std::string& error)
{
    return "zet_encrypt_tqv: " + (word.empty() ? std::string() : word + ": ") + "writing standard output failed: " +
           error + "\n";
}

TEST_F(write_errors, a_report_that_cannot_be_written_fails_the_run)
{
    for (const auto& c : reports) {
        SCOPED_TRACE(words(c.args));
        // Each of them succeeds where its report can be written.
        auto r = zt::run_shell(zt::shell_quote(zt::program()) + words(c.args), dir(), device_env);
        ASSERT_EQ(r.status, 0) << r.out << r.err;

        r = zt::run_shell(zt::shell_quote(zt::program()) + words(c.args) + " >/dev/full", dir(), device_env);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(reason(c.word, "No space left on device")), std::string::npos) << r.err;
        // The fail line goes where it always goes; --info --json keeps it on standard error.
        if (c.args.size() > 1 && c.args[1] == "--json") {
            EXPECT_NE(r.err.find(zt::fail_line(c.word, 1020)), std::string::npos) << r.err;
        }

        r = run_into_closed_pipe(c.args);
        EXPECT_EQ(r.status, 1) << "status -1: killed by SIGPIPE\n" << r.err;
        EXPECT_NE(r.err.find(reason(c.word, "Broken pipe")), std::string::npos) << r.err;
        EXPECT_EQ(zt::list_dir(dir()), std::vector<std::string>{});
    }
}

TEST_F(write_errors, a_failed_command_keeps_its_code_and_says_its_report_was_lost)
{
    auto r = zt::run_shell(zt::shell_quote(zt::program()) + " --info --input missing.bin >/dev/full", dir());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("zet_encrypt_tqv: info: the file (--input) is missing or cannot be read: missing.bin"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(reason("info", "No space left on device")), std::string::npos) << r.err;
}

// `ulimit -f` used to end these runs with SIGXFSZ (status 153): no fail line, no reason, and the
// temporary files of the outputs left in the directory (--rsagen's holding part of a private key).
TEST_F(write_errors, outputs_beyond_the_file_size_limit_fail_and_leave_no_temporary_file)
{
    zt::write_file(path("in.bin"), zt::pattern_bytes(64 * 1024));
    zt::write_file(path("upg.bin"), zt::pattern_bytes(64 * 1024, 2));
    zt::write_file(path("stage.bin"), zt::pattern_bytes(8192, 3));
    const std::vector<std::string> stage = {fixture("golden/bl2.pkg"), fixture("golden/bl30.img"),
                                            fixture("golden/bl31.img"), fixture("golden/bl32.img"),
                                            fixture("golden/bl33.img")};
    const std::vector<std::vector<std::string>> commands = {
        {"--rsagen", "--keylen", "2048", "--ned", "k.k2a", "--nex", "k.k2e", "--nxd", "k.k2d", "--txt", "k.txt", "--aes",
         "k.aes"},
        {"--bootsig", "--input", fixture("golden/u-boot.bin"), "--zetuserkey", package, "--output", "out.sig"},
        {"--bootmk", "--bl2", stage[0], "--bl30", stage[1], "--bl31", stage[2], "--bl32", stage[3], "--bl33", stage[4],
         "--output", "out.boot"},
        {"--binsig", "--input", "in.bin", "--zetuserkey", package, "--output", "out.bin"},
        {"--bl2sig", "--input", "stage.bin", "--zetuserkey", package, "--output", "out.bl2"},
        {"--bl30sig", "--input", "stage.bin", "--output", "out.bl30"},
        {"--bl3sig", "--input", "in.bin", "--output", "out.img"},
        {"--bl3enc", "--input", "in.bin", "--output", "out.enc"},
        {"--bin2hex", "--input", "in.bin", "--output", "out.txt"},
        {"--mksd", "--input", "in.bin", "--output", "out.sd"},
        {"--upgsig", "--input", "upg.bin", "--zetuserkey", package},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(words(args));
        // dash counts the limit in 512-byte blocks: 4 KiB.
        auto r = zt::run_shell("ulimit -f 8; exec " + zt::shell_quote(zt::program()) + words(args), dir());
        EXPECT_EQ(r.status, 1) << "status -1: killed by SIGXFSZ\n" << r.out << r.err;
        EXPECT_NE(r.out.find(std::string(" ").append(args[0], 2).append(" fail[")), std::string::npos) << r.out;
        EXPECT_TRUE(zt::has_reason_line(r.err, args[0].substr(2), {"File too large"})) << r.err;
        EXPECT_EQ(zt::list_dir(dir()), (std::vector<std::string>{"in.bin", "stage.bin", "upg.bin"}));
        EXPECT_EQ(zt::read_file(path("upg.bin")), zt::pattern_bytes(64 * 1024, 2));
    }
}

// The sanitizer's allocator reserves terabytes of address space, so `ulimit -v` stops a sanitized
// program before it starts; and the size limits want GiBs of memory that its suite must not take.
#ifdef ZT_ADDRESS_SANITIZER
#define ZET_SKIP_IN_SANITIZER_BUILD(why) GTEST_SKIP() << "not in the sanitizer build: " why
#else
#define ZET_SKIP_IN_SANITIZER_BUILD(why)
#endif

// Under `ulimit -v` these runs used to abort on std::bad_alloc (status 134, no fail or reason line).
TEST_F(write_errors, too_little_memory_fails_with_the_size_asked_for)
{
    ZET_SKIP_IN_SANITIZER_BUILD("ulimit -v leaves its allocator no room");
    // An input larger than the memory limit is refused where it is read, with its size.
    sparse("big.bin", 1LL << 30);
    const struct {
        std::vector<std::string> args;
        int code;
    } reads[] = {
        {{"--info", "--input", "big.bin"}, 9001},
        {{"--sigchk", "--input", "big.bin", "--zetuserkey", package}, 8180},
        {{"--bootsig", "--input", "big.bin", "--zetuserkey", package, "--output", "out.sig"}, 6514},
    };
    for (const auto& c : reads) {
        SCOPED_TRACE(words(c.args));
        auto r = zt::run_shell("ulimit -v 200000; exec " + zt::shell_quote(zt::program()) + words(c.args), dir());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(zt::fail_line(c.args[0].substr(2), c.code)), std::string::npos) << r.out;
        EXPECT_TRUE(zt::has_reason_line(r.err, c.args[0].substr(2),
                                        {"its 1073741824 bytes could not be allocated", "big.bin"}))
            << r.err;
        EXPECT_EQ(zt::list_dir(dir()), std::vector<std::string>{"big.bin"});
    }

    // Anywhere else the run fails as a whole, with the size of the allocation that failed: here the
    // boot loader image that would hold a stage read whole just before.
    unlink(path("big.bin").c_str());
    sparse("big.bin", 120LL << 20);
    auto r = zt::run_program({"--bl3sig", "--input", "big.bin", "--output", "big.img"}, dir());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    unlink(path("big.bin").c_str());
    r = zt::run_shell("ulimit -v 200000; exec " + zt::shell_quote(zt::program()) +
                          words({"--bootmk", "--bl2", fixture("golden/bl2.pkg"), "--bl33", "big.img", "--output",
                                 "out.boot"}),
                      dir());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(zt::fail_line("bootmk", 1021)), std::string::npos) << r.out;
    EXPECT_TRUE(zt::has_reason_line(r.err, "bootmk", {"out of memory: ", " bytes could not be allocated"})) << r.err;
    EXPECT_EQ(zt::list_dir(dir()), std::vector<std::string>{"big.img"});
}

// --binsig and --bl3sig store payloads up to 2 GiB; the checks used to refuse anything above 1 GiB.
TEST_F(write_errors, the_checks_read_every_size_the_signing_commands_write)
{
    ZET_SKIP_IN_SANITIZER_BUILD("the check reads a file of more than 1 GiB into memory");
    // Just above the old limit: read and looked at (zeros are no artefact), not refused for size.
    sparse("big.bin", (1LL << 30) + 4096);
    auto r = zt::run_program({"--info", "--input", "big.bin"}, dir());
    EXPECT_NE(r.out.find(zt::fail_line("info", 9003)), std::string::npos) << r.out << r.err;
    r = zt::run_program({"--sigchk", "--input", "big.bin", "--zetuserkey", package}, dir());
    EXPECT_NE(r.out.find(zt::fail_line("sigchk", 8181)), std::string::npos) << r.out << r.err;
    unlink(path("big.bin").c_str());

    // Above the largest file a command writes, refused before anything is read.
    sparse("big.bin", (1LL << 31) + (1LL << 16) + 1);
    r = zt::run_program({"--info", "--input", "big.bin"}, dir());
    EXPECT_NE(r.out.find(zt::fail_line("info", 9001)), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(zt::has_reason_line(r.err, "info", {"larger than the 2147549184 bytes"})) << r.err;
    r = zt::run_program({"--sigchk", "--input", "big.bin", "--zetuserkey", package}, dir());
    EXPECT_NE(r.out.find(zt::fail_line("sigchk", 8180)), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(zt::has_reason_line(r.err, "sigchk", {"larger than the 2147549184 bytes"})) << r.err;
}

// The temporary name is the output's directory and a short name of its own: beside a long
// directory and a shorter file name it can pass the path limit that the output name keeps to.
TEST_F(write_errors, an_output_whose_temporary_name_is_too_long_is_refused_for_that_reason)
{
    std::string rel;
    while (rel.size() < 3800) {
        rel += (rel.empty() ? "" : "/") + std::string(200, 'd');
        ASSERT_EQ(mkdir(path(rel).c_str(), 0700), 0);
    }
    rel += "/" + std::string(4080 - path("").size() - rel.size(), 'e');
    ASSERT_EQ(mkdir(path(rel).c_str(), 0700), 0);
    const std::string out = path(rel + "/o.hex");
    ASSERT_LT(out.size(), 4095u);
    zt::write_file(path("in.bin"), zt::pattern_bytes(16));
    auto r = zt::run_program({"--bin2hex", "--input", "in.bin", "--output", out}, dir());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(zt::has_reason_line(r.err, "bin2hex", {"under a temporary name", "longer than a path may be",
                                                       "File name too long"}))
        << r.err;
    EXPECT_EQ(zt::list_dir(path(rel)), std::vector<std::string>{});
}

}  // namespace
