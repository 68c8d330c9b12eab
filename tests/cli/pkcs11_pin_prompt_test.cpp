// SPDX-License-Identifier: Apache-2.0
// A user at a terminal who gives no PIN for a token key is asked for it, with echo off, and the
// terminal is left as it was on every way out, a signal included. Without a terminal on standard
// input nothing is asked, and a token with its own PIN entry is never asked for one.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/softhsm_token.h"
#include "support/test_support.h"

namespace {

using zt::fixture;

class pkcs11_pin_prompt : public zt::scratch_test {};

constexpr const char* typed_pin = "Qz7-typed-pin";
constexpr const char* prompt = "PIN for pkcs11:token=zet;object=user2048: ";

// What a run on a pseudo-terminal showed: everything the terminal displayed (standard output and
// error, and anything the terminal echoed), and whether echo was on at the prompt and at the end.
struct terminal_run {
    int status = -1;  // exit status, or 128 + the signal that ended it
    std::string screen;
    bool prompted = false;
    bool echo_at_prompt = true;
    bool echo_after = false;
    bool timed_out = false;
};

enum class input { terminal, null, terminal_not_controlling };

// Runs the program with a pseudo-terminal as its controlling terminal and its standard output and
// error, and as its standard input unless `in` says /dev/null (or keeps the pseudo-terminal on all
// three but lets go of it as the controlling terminal). When the PIN prompt shows, types `type` or
// sends `signal`; with neither, ends the input (Ctrl-D) so a prompt that should not be there ends
// the run.
terminal_run run_at_terminal(const std::vector<std::string>& args, const std::string& dir,
                             const std::vector<std::string>& env, input in, const std::string& type, int signal = 0)
{
    terminal_run run;
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return run;
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        unsetenv("ZET_PKCS11_PIN");
        for (const std::string& e : env) putenv(strdup(e.c_str()));
        if (in == input::null) {
            const int null_fd = open("/dev/null", O_RDONLY);
            dup2(null_fd, 0);
        }
        if (in == input::terminal_not_controlling) {
            // Letting go of it hangs up the session leader, which this process is.
            ::signal(SIGHUP, SIG_IGN);
            if (ioctl(0, TIOCNOTTY) != 0) _exit(125);
            ::signal(SIGHUP, SIG_DFL);
        }
        std::vector<char*> argv{strdup(zt::program().c_str())};
        for (const std::string& a : args) argv.push_back(strdup(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            run.timed_out = true;
            break;
        }
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t got = read(master, buf, sizeof buf);
        if (got <= 0) break;  // EIO once the program has ended and closed the terminal
        run.screen.append(buf, size_t(got));
        if (!run.prompted && run.screen.find(prompt) != std::string::npos) {
            run.prompted = true;
            struct termios t;
            run.echo_at_prompt = tcgetattr(master, &t) != 0 || (t.c_lflag & ECHO);
            if (signal) kill(pid, signal);
            const std::string input = type.empty() && !signal ? std::string("\x04") : type;
            if (!input.empty() && write(master, input.data(), input.size()) != ssize_t(input.size())) break;
        }
    }
    int st = 0;
    waitpid(pid, &st, 0);
    run.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    struct termios t;
    run.echo_after = tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO);
    close(master);
    std::erase(run.screen, '\r');
    return run;
}

// False where no pseudo-terminal can be made (a build chroot without /dev/pts).
bool have_pty()
{
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
    close(master);
    close(slave);
    return true;
}

#define NEED_PTY()                                                                     \
    do {                                                                               \
        if (!have_pty()) GTEST_SKIP() << "prompt test skipped: no pseudo-terminal here"; \
    } while (0)

size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The token with the test's user key under a PIN that no output of the program could hold by chance.
struct prompt_token {
    zt::softhsm_token token;
    explicit prompt_token(const std::string& dir) : token(dir)
    {
        if (!token.ready() || !token.import_pem(fixture("keys/rsa2048.k2a.pem"), "user2048", "02")) return;
        const zt::run_result r =
            zt::run_shell(std::string("pkcs11-tool --module ") + zt::softhsm_module + " --token-label zet --login --pin " +
                              token.pin() + " --change-pin --new-pin " + typed_pin,
                          dir, token.conf_env());
        ready = r.status == 0;
        if (!ready) ADD_FAILURE() << "changing the PIN: " << r.out << r.err;
    }
    // The token's setting and module, and a pinned time so runs compare byte for byte; no PIN.
    std::vector<std::string> env(const std::string& module = zt::softhsm_module) const
    {
        return {"SOFTHSM2_CONF=" + token.conf(), "ZET_PKCS11_MODULE=" + module, "SOURCE_DATE_EPOCH=1700000000"};
    }
    bool ready = false;
};

std::vector<std::string> bl2sig(const std::string& dir, const std::string& output)
{
    return {"--bl2sig", "--input", dir + "/bl2.bin", "--userkey", "pkcs11:token=zet;object=user2048",
            "--keymax", fixture("packages/keymax.bin"), "--output", output};
}

TEST_F(pkcs11_pin_prompt, a_pin_typed_at_the_terminal_is_never_shown_and_only_the_right_one_signs)
{
    ZT_NEED_SOFTHSM();
    NEED_PTY();
    prompt_token t(dir());
    ASSERT_TRUE(t.ready);
    zt::write_file(path("bl2.bin"), zt::pattern_bytes(8192, 11));
    std::vector<std::string> with_pin = t.env();
    with_pin.push_back(std::string("ZET_PKCS11_PIN=") + typed_pin);
    const zt::run_result ref = zt::run_program(bl2sig(dir(), path("ref.bin")), dir(), with_pin);
    ASSERT_EQ(ref.status, 0) << ref.out << ref.err;

    const std::string long_pin(300, 'L');
    const struct {
        const char* what;
        std::string type;
        int code;  // 0: signed
        std::string secret;  // what was typed that must never show
    } cases[] = {
        {"the right PIN", std::string(typed_pin) + "\n", 0, typed_pin},
        {"a wrong PIN", "Wrong-typed-9\n", 3208, "Wrong-typed-9"},
        {"an empty line", "\n", 3222, ""},
        {"the input ended (Ctrl-D)", "\x04", 3222, ""},
        {"a PIN longer than 256 bytes", long_pin + "\n", 3223, long_pin.substr(0, 40)},
    };
    ASSERT_EQ(zt::run_shell("mkdir work", dir()).status, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = path("work/bl2.signed");
        const terminal_run r = run_at_terminal(bl2sig(dir(), out), path("work"), t.env(), input::terminal, c.type);
        ASSERT_FALSE(r.timed_out) << r.screen;
        EXPECT_TRUE(r.prompted) << r.screen;
        EXPECT_EQ(count(r.screen, "PIN for "), 1u) << r.screen;
        EXPECT_FALSE(r.echo_at_prompt);
        EXPECT_TRUE(r.echo_after);
        EXPECT_EQ(r.screen.find(typed_pin), std::string::npos) << r.screen;
        if (!c.secret.empty()) {
            EXPECT_EQ(r.screen.find(c.secret), std::string::npos) << r.screen;
        }
        if (c.code == 0) {
            EXPECT_EQ(r.status, 0) << r.screen;
            EXPECT_EQ(zt::read_file(out), zt::read_file(path("ref.bin")));
        } else {
            EXPECT_NE(r.status, 0);
            EXPECT_NE(r.screen.find(zt::fail_line("bl2sig", c.code)), std::string::npos) << r.screen;
            EXPECT_NE(r.screen.find("pkcs11:token=zet;object=user2048"), std::string::npos) << r.screen;
            EXPECT_TRUE(zt::list_dir(path("work")).empty()) << "a failed run left a file";
        }
        zt::run_shell("rm -f work/*", dir());
    }
}

TEST_F(pkcs11_pin_prompt, a_signal_at_the_prompt_restores_the_terminal_and_writes_nothing)
{
    ZT_NEED_SOFTHSM();
    NEED_PTY();
    prompt_token t(dir());
    ASSERT_TRUE(t.ready);
    zt::write_file(path("bl2.bin"), zt::pattern_bytes(8192, 11));
    ASSERT_EQ(zt::run_shell("mkdir work", dir()).status, 0);
    const struct {
        const char* what;
        std::string type;
        int signal;
        int number;
    } cases[] = {
        {"Ctrl-C typed", "\x03", 0, SIGINT},
        {"SIGTERM", "", SIGTERM, SIGTERM},
        {"SIGHUP", "", SIGHUP, SIGHUP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const terminal_run r =
            run_at_terminal(bl2sig(dir(), path("work/bl2.signed")), path("work"), t.env(), input::terminal, c.type, c.signal);
        ASSERT_FALSE(r.timed_out) << r.screen;
        EXPECT_TRUE(r.prompted) << r.screen;
        EXPECT_FALSE(r.echo_at_prompt);
        EXPECT_TRUE(r.echo_after) << "the program ended with the terminal's echo off";
        EXPECT_EQ(r.status, 128 + c.number) << r.screen;
        EXPECT_NE(r.screen.find(zt::fail_line("bl2sig", 1007)), std::string::npos) << r.screen;
        EXPECT_TRUE(zt::list_dir(path("work")).empty()) << "an interrupted run left a file";
    }
}

TEST_F(pkcs11_pin_prompt, nothing_is_asked_without_a_terminal_on_standard_input_or_of_a_token_with_its_own_pin_entry)
{
    ZT_NEED_SOFTHSM();
    NEED_PTY();
    prompt_token t(dir());
    ASSERT_TRUE(t.ready);
    zt::write_file(path("bl2.bin"), zt::pattern_bytes(8192, 11));
    std::vector<std::string> pad = t.env(ZET_TOKEN_FAULT_MODULE);
    pad.push_back("ZET_TEST_TOKEN_FAULT=pin-pad");
    pad.push_back(std::string("ZET_TEST_TOKEN_PAD_PIN=") + typed_pin);
    const struct {
        const char* what;
        input in;
        std::vector<std::string> env;
        int code;  // 0: signed
        std::vector<std::string> reason;
    } cases[] = {
        {"standard input not a terminal", input::null, t.env(), 3206,
         {"not a terminal", "pin-source=file:", "pin-value=", "ZET_PKCS11_PIN"}},
        {"a terminal on standard input but no controlling terminal to ask on", input::terminal_not_controlling, t.env(),
         3221, {"/dev/tty cannot be opened"}},
        {"a token with its own PIN entry, at a terminal", input::terminal, pad, 0, {}},
        {"a token with its own PIN entry, no terminal on standard input", input::null, pad, 0, {}},
    };
    ASSERT_EQ(zt::run_shell("mkdir work", dir()).status, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const terminal_run r =
            run_at_terminal(bl2sig(dir(), path("work/bl2.signed")), path("work"), c.env, c.in, "");
        ASSERT_FALSE(r.timed_out) << r.screen;
        EXPECT_EQ(r.screen.find("PIN for"), std::string::npos) << r.screen;
        EXPECT_TRUE(r.echo_after);
        if (c.code == 0) {
            EXPECT_EQ(r.status, 0) << r.screen;
            EXPECT_TRUE(zt::exists(path("work/bl2.signed")));
        } else {
            EXPECT_NE(r.screen.find(zt::fail_line("bl2sig", c.code)), std::string::npos) << r.screen;
            for (const std::string& part : c.reason)
                EXPECT_NE(r.screen.find(part), std::string::npos) << part << "\n" << r.screen;
            EXPECT_TRUE(zt::list_dir(path("work")).empty()) << "a failed run left a file";
        }
        zt::run_shell("rm -f work/*", dir());
    }
}

}  // namespace
