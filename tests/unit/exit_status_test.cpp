// SPDX-License-Identifier: Apache-2.0
// Exit statuses a build system can read, and what an interrupting signal leaves behind.
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "main/dispatch.h"
#include "main/main_errors.h"
#include "support/test_support.h"
#include "util/output_file.h"
#include "util/util_errors.h"

namespace {

TEST(exit_status, success_failure_and_usage_error_only)
{
    // The low byte used to be the status: 5001 gave 137, which shells read as death by SIGKILL,
    // and 256 would have been success.
    const struct {
        int code, status;
    } cases[] = {
        {0, 0},
        {1, 1},
        {2311, 1},
        {5001, 1},
        {-1, 1},
        {256, 1},
        {-0x4300, 1},
        {ZET_E_MAIN_EPOCH, 1},
        {ZET_E_OPT_UNKNOWN, 2},
        {ZET_E_OPT_AMBIGUOUS, 2},
        {ZET_E_OPT_NO_VALUE, 2},
        {ZET_E_OPT_STRAY, 2},
        {ZET_E_OPT_TOO_LONG, 2},
        {ZET_E_SAME_FILE, 2},  // an output named as an input of the same run
        {ZET_E_MAIN_UNKNOWN_COMMAND, 2},
        {ZET_E_MAIN_AMBIGUOUS_COMMAND, 2},
        {ZET_E_MAIN_BARE_WORD, 2},
        {ZET_E_MAIN_STRAY, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(zet_exit_status(c.code), c.status) << c.code;
}

TEST(error_lookup, finds_every_module_and_nothing_else)
{
    ASSERT_NE(zet_error_find(ZET_E_BIN2HEX), nullptr);
    EXPECT_STREQ(zet_error_find(ZET_E_BIN2HEX)->name, "ZET_E_BIN2HEX");
    ASSERT_NE(zet_error_find(ZET_E_MAIN_INTERRUPTED), nullptr);
    EXPECT_EQ(zet_error_find(0), nullptr);
    EXPECT_EQ(zet_error_find(-1), nullptr);
}

extern "C" void ignore_signal(int) {}

// A process that runs several commands (the fuzz targets, the in-process tests) gets back the
// standard output stream and the SIGPIPE and SIGXFSZ dispositions it had before each run, and what
// a command prints still reaches descriptor 1.
TEST(front_end, a_run_gives_back_standard_output_and_the_write_signals)
{
    FILE* const before = stdout;
    struct sigaction own = {}, saved[2], after;
    own.sa_handler = ignore_signal;
    sigemptyset(&own.sa_mask);
    const int numbers[] = {SIGPIPE, SIGXFSZ};
    for (int i = 0; i < 2; ++i) ASSERT_EQ(sigaction(numbers[i], &own, &saved[i]), 0);

    testing::internal::CaptureStdout();
    const int ret = zt::run_in_process({"--version"});
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(printed.rfind("zet_encrypt_tqv", 0), 0u) << printed;
    EXPECT_EQ(stdout, before);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(sigaction(numbers[i], &saved[i], &after), 0);
        EXPECT_EQ(after.sa_handler, ignore_signal) << numbers[i];
    }
}

class interrupted : public zt::scratch_test {};

// The front end's handler removes what is on the cleanup list: a file this run made and had not
// committed goes, an earlier file stays. The run is held in the blocking open of a FIFO output,
// so the signal always lands inside the command.
TEST_F(interrupted, a_signal_runs_the_cleanup_list_and_exits_with_128_plus_n)
{
    const std::string work = path("work"), report_file = path("run.out");
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    const std::string in = work + "/in.bin", fifo = work + "/out.fifo", made = work + "/made.tmp";
    zt::write_text(in, "abc");
    zt::write_text(work + "/earlier", "keep");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int out = open(report_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            zt::write_text(made, "half");
            zet_cleanup_add(made);
            std::string words[] = {"zet_encrypt_tqv", "--bin2hex", "--input", in, "--output", fifo};
            char* argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(),
                            words[4].data(), words[5].data(), nullptr};
            optind = 0;
            _exit(zet_exit_status(zet_main(6, argv)));
        }
        // Blocked in the FIFO's open once the input is open, which is after the handlers are set.
        EXPECT_TRUE(zt::wait_until_open(pid, in));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(pid, sig);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "killed by the signal instead of handling it";
        EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
        std::string report = zt::read_text(report_file);
        EXPECT_NE(report.find("zet_encrypt_tqv bin2hex fail[" + std::to_string(ZET_E_MAIN_INTERRUPTED) + "]!\n"),
                  std::string::npos)
            << report;
        EXPECT_NE(report.find("zet_encrypt_tqv: bin2hex: interrupted by signal " + std::to_string(sig)),
                  std::string::npos)
            << report;
        EXPECT_EQ(zt::list_dir(work), (std::vector<std::string>{"earlier", "in.bin", "out.fifo"}));
        EXPECT_EQ(zt::read_text(work + "/earlier"), "keep");
    }
}

}  // namespace
