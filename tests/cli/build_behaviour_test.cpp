// SPDX-License-Identifier: Apache-2.0
// What a build system sees: mistakes in the command line fail before anything is written, every
// failure says why on standard error, the exit status tells success, failure, a usage error and
// an interrupting signal apart, and long paths work.
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/test_support.h"

namespace {

using zt::run_program;

class build_behaviour : public zt::scratch_test {
protected:
    // The scratch directory's entries apart from the run's captured output.
    std::vector<std::string> entries() const { return zt::list_dir(dir()); }
};

TEST_F(build_behaviour, command_line_mistakes_exit_2_write_nothing_and_name_the_mistake)
{
    zt::write_text(path("in.bin"), "0123456789abcdef");
    const struct {
        std::vector<std::string> args;
        std::string named;  // words the message must contain
    } cases[] = {
        {{"--bl3enc", "--input", "in.bin", "--outptu", "o.enc"}, "unknown option: --outptu"},
        {{"--bl3enc", "--input", "in.bin", "--output"}, "option needs a value: --output"},
        {{"--bin2hex", "--input", "in.bin", "--output", "--size", "4"}, "option needs a value: --output"},
        {{"--bl3enc", "--input", "in.bin", "--output", "o.enc", "extra"}, "stray argument: extra"},
        {{"--bl3enc", "extra", "--input", "in.bin"}, "stray argument: extra"},
        {{"--mksd", "--input", "in.bin", "--output", "o.sd", "-v"}, "unknown option: -v"},
        {{"--bl2", "--input", "in.bin"}, "ambiguous command (fits --bl2sig, --bl2enc, --bl2sig3, --bl2enc3): --bl2"},
        {{"--bootsign", "--input", "in.bin"}, "unknown command: --bootsign"},
        {{"bl3enc", "--input", "in.bin"}, "command words are written as options: --bl3enc"},
        {{"--binsig", "--input", "in.bin", "--zetuserkey"}, "option needs a value: --zetuserkey"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        auto r = run_program(c.args, dir());
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE(r.err.find("zet_encrypt_tqv: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("\nusage: "), std::string::npos) << r.err;
        EXPECT_EQ(entries(), std::vector<std::string>{"in.bin"});
        // No command ran without its command word; one that refused its options says so on stdout.
        if (c.args[0] == "--bl3enc") {
            EXPECT_NE(r.out.find(" bl3enc fail["), std::string::npos) << r.out;
        }
    }
}

TEST_F(build_behaviour, exit_status_is_0_1_or_2)
{
    zt::write_text(path("in.bin"), "ab");
    EXPECT_EQ(run_program({"--bin2hex", "--input", "in.bin", "--output", "o.txt"}, dir()).status, 0);
    EXPECT_EQ(zt::read_text(path("o.txt")), "61\n62\n");
    // Failures whose old status was the code's low byte: 2311 gave 7, 5001 would give 137.
    EXPECT_EQ(run_program({"--bin2hex", "--input", "missing.bin", "--output", "o2.txt"}, dir()).status, 1);
    EXPECT_EQ(run_program({"--sha"}, dir()).status, 1);
    EXPECT_EQ(run_program({"--sigchk", "--efuse", "none", "--uboot", "none"}, dir()).status, 1);
    EXPECT_EQ(run_program({"--bin2hex", "--input", "in.bin", "--outptu", "o3.txt"}, dir()).status, 2);
    EXPECT_EQ(run_program({"--help"}, dir()).status, 0);
}

TEST_F(build_behaviour, everyday_failures_print_a_reason_line)
{
    zt::write_text(path("in.bin"), "ab");
    const struct {
        std::vector<std::string> args;
        std::string reason;  // a whole line of standard error
    } cases[] = {
        {{"--bin2hex", "--input", "missing.bin", "--output", "o.txt"},
         "zet_encrypt_tqv: bin2hex: no input, or a file cannot be opened or read: missing.bin: No such file or directory"},
        {{"--bin2hex", "--output", "o.txt"}, "zet_encrypt_tqv: bin2hex: missing required option: --input"},
        {{"--mkcusid", "--output", "o.txt"}, "zet_encrypt_tqv: mkcusid: missing required option: --customerid"},
        {{"--sha"}, "zet_encrypt_tqv: sha: no boot image was named"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto r = run_program(c.args, dir());
        EXPECT_EQ(r.status, 1);
        // The fail line stays on standard output, as it always was.
        EXPECT_NE(r.out.find(std::string(" ").append(c.args[0], 2).append(" fail[")), std::string::npos) << r.out;
        EXPECT_NE(("\n" + r.err).find("\n" + c.reason + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(entries(), std::vector<std::string>{"in.bin"});
    }
}

// A failure without a reason of its own names every required option left out, one line each, in
// the order the command checks them, which for --mkpsd is not the order of its options.
TEST_F(build_behaviour, missing_required_options_are_named_in_the_order_they_are_checked)
{
    const struct {
        std::vector<std::string> args;
        std::string reasons;  // consecutive whole lines of standard error
    } cases[] = {
        {{"--mkpsd", "--password", "short"},
         "zet_encrypt_tqv: mkpsd: missing required option: --option\n"
         "zet_encrypt_tqv: mkpsd: missing required option: --output\n"
         "zet_encrypt_tqv: mkpsd: the password is not exactly 16 characters\n"},
        {{"--keysig", "--skey", "k"},
         "zet_encrypt_tqv: keysig: missing required option: --rkey1\n"
         "zet_encrypt_tqv: keysig: missing required option: --ukey1\n"},
        {{"--sigchk", "--level", "v3"},
         "zet_encrypt_tqv: sigchk: missing required option: --efuse\n"
         "zet_encrypt_tqv: sigchk: missing required option: --uboot\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto r = run_program(c.args, dir());
        EXPECT_NE(r.status, 0);
        EXPECT_NE(("\n" + r.err).find("\n" + c.reasons), std::string::npos) << r.err;
        EXPECT_TRUE(entries().empty());
    }
}

// A run is held in the blocking open of a FIFO output (written in place, never removed), so the
// signal always lands inside the command, after the handlers are set.
TEST_F(build_behaviour, a_signal_ends_the_run_with_128_plus_n_and_leaves_nothing_new)
{
    const std::string work = path("work");
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    zt::write_text(work + "/in.bin", "abc");
    ASSERT_EQ(mkfifo((work + "/out.fifo").c_str(), 0600), 0);
    const std::string program = zt::program(), out_file = path("run.out"), err_file = path("run.err");
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || err < 0 || chdir(work.c_str()) != 0) _exit(99);
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            execl(program.c_str(), program.c_str(), "--bin2hex", "--input", "in.bin", "--output", "out.fifo",
                  static_cast<char*>(nullptr));
            _exit(98);
        }
        EXPECT_TRUE(zt::wait_until_open(pid, work + "/in.bin"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(pid, sig);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "died of the signal instead of handling it";
        EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
        EXPECT_EQ(zt::read_text(out_file), program + " bin2hex fail[1007]!\n");
        EXPECT_EQ(zt::read_text(err_file).rfind("zet_encrypt_tqv: bin2hex: interrupted by signal " + std::to_string(sig), 0),
                  0u)
            << zt::read_text(err_file);
        EXPECT_EQ(zt::list_dir(work), (std::vector<std::string>{"in.bin", "out.fifo"}));
    }
}

// A signal in the middle of a bulk run: the run is caught as soon as anything appears in the
// output's directory.
TEST_F(build_behaviour, a_signal_during_a_bulk_run_leaves_no_temporary_file)
{
    const std::string work = path("work");
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    {
        int fd = open((work + "/in.bin").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 1000LL << 20), 0);  // sparse: takes no disk
        close(fd);
    }
    const std::string program = zt::program(), out_file = path("run.out");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || chdir(work.c_str()) != 0) _exit(99);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        execl(program.c_str(), program.c_str(), "--bl3enc", "--input", "in.bin", "--output", "out.enc",
              static_cast<char*>(nullptr));
        _exit(98);
    }
    for (int i = 0; i < 2000 && zt::list_dir(work).size() < 2; ++i) usleep(1000);
    kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 0) GTEST_SKIP() << "the run ended before the signal came";
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
    EXPECT_NE(zt::read_text(out_file).find(" bl3enc fail[1007]!\n"), std::string::npos) << zt::read_text(out_file);
    for (const auto& e : zt::list_dir(work)) {
        // The only tolerance: a command that still writes its output in place, not through the
        // output writer, leaves the part it wrote under the output name.
        if (e == "out.enc") continue;
        EXPECT_EQ(e, "in.bin");
    }
}

TEST_F(build_behaviour, paths_of_300_characters_work)
{
    // Each component stays below the system's 255-byte name limit; the whole path does not.
    std::string rel = std::string(100, 'a') + "/" + std::string(100, 'b') + "/" + std::string(90, 'c');
    ASSERT_EQ(mkdir(path(rel.substr(0, 100)).c_str(), 0700), 0);
    ASSERT_EQ(mkdir(path(rel.substr(0, 201)).c_str(), 0700), 0);
    const std::string in = rel + ".bin", out = rel + ".hex", enc = rel + ".enc";
    ASSERT_GE(in.size(), 290u);
    zt::write_file(path(in), zt::pattern_bytes(64));

    auto r = run_program({"--bin2hex", "--input", in, "--output", out, "--size", "16"}, dir());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(zt::read_text(path(out)).size(), 4u * 33u);

    r = run_program({"--bl3enc", "--input", path(in), "--output", path(enc)}, dir());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_GT(zt::file_size(path(enc)), 64);

    // Without --output the name is derived from the input's, beside it.
    r = run_program({"--bl3enc", "--input", in}, dir());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(zt::exists(path(in + ".enc")));
}

}  // namespace
