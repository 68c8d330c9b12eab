// SPDX-License-Identifier: Apache-2.0
#include "keys/external_signer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/rsa_verify.h"
#include "keys/keys_errors.h"
#include "keys/rsa_key.h"
#include "util/failure.h"
#include "util/hex_text.h"

extern char** environ;

namespace {

constexpr size_t digest_info_size = sizeof sha256_tail - 1 + 32;  // the DigestInfo without its 00 separator
static_assert(digest_info_size == 51);
constexpr size_t capabilities_max = 256;  // one short line of words
constexpr size_t stderr_kept = 4096;      // what is read of stderr to find its first line; the rest is drained
constexpr size_t shown_line_max = 160;    // characters of that line a reason shows

// A file descriptor closed on every way out.
struct descriptor {
    int fd = -1;
    ~descriptor() { reset(); }
    void reset()
    {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

// SIGPIPE held back while the program's stdin is written (it may exit without reading it all:
// that is its answer, not the end of this run), and a pending one dropped before it is let through.
class pipe_signal_held {
public:
    pipe_signal_held()
    {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_only, &previous_);
    }
    ~pipe_signal_held()
    {
        sigset_t pending;
        sigemptyset(&pending);
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) && !sigismember(&previous_, SIGPIPE)) {
            sigset_t pipe_only;
            sigemptyset(&pipe_only);
            sigaddset(&pipe_only, SIGPIPE);
            const timespec now = {0, 0};
            sigtimedwait(&pipe_only, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    pipe_signal_held(const pipe_signal_held&) = delete;
    pipe_signal_held& operator=(const pipe_signal_held&) = delete;

private:
    sigset_t previous_;
};

long long now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// What one run of the program gave.
struct run_outcome {
    bool started = false;
    bool timed_out = false;
    bool too_long = false;    // stdout went past what the answer may hold; the program was stopped
    int status = 0;           // waitpid's status
    std::vector<uint8_t> out;
    std::string err;          // the head of stderr
};

// Ends the program's whole process group (a script's children with it) and reaps the program.
void kill_and_reap(pid_t pid, int& status)
{
    kill(-pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Runs `argv` directly with `in` on its stdin, reading at most `max_out` bytes of stdout (one
// more ends it) and the head of stderr, for at most `seconds`. Returns 0 or an errno of the
// spawn or the pipes (the program is then reaped).
int run_bounded(char* const argv[], std::span<const uint8_t> in, size_t max_out, unsigned seconds, run_outcome& r)
{
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0) return errno;
    descriptor in_read{in_pipe[0]}, in_write{in_pipe[1]};
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return errno;
    descriptor out_read{out_pipe[0]}, out_write{out_pipe[1]};
    if (pipe2(err_pipe, O_CLOEXEC) != 0) return errno;
    descriptor err_read{err_pipe[0]}, err_write{err_pipe[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_read.fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_write.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.fd, STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // No descriptor of this run (an output being written, a key file) reaches the program.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so that a timeout ends whatever it started; every signal at its
    // default and none blocked (this program ignores SIGPIPE, which the child would inherit).
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) return spawned;
    r.started = true;
    in_read.reset();
    out_write.reset();
    err_write.reset();

    pipe_signal_held held;
    for (int fd : {in_write.fd, out_read.fd, err_read.fd}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (in.empty()) in_write.reset();
    size_t written = 0;
    const long long deadline = now_ms() + 1000LL * seconds;
    uint8_t buf[4096];
    int failed = 0;
    while (out_read.fd >= 0 || err_read.fd >= 0) {
        const long long left = deadline - now_ms();
        if (left <= 0) {
            r.timed_out = true;
            break;
        }
        pollfd fds[3];
        nfds_t n = 0;
        descriptor* of[3];
        for (descriptor* d : {&in_write, &out_read, &err_read})
            if (d->fd >= 0) {
                fds[n] = {d->fd, short(d == &in_write ? POLLOUT : POLLIN), 0};
                of[n++] = d;
            }
        const int ready = poll(fds, n, int(left > 1000 ? 1000 : left));
        if (ready < 0 && errno != EINTR) {
            failed = errno;
            break;
        }
        for (nfds_t i = 0; ready > 0 && i < n; ++i) {
            if (!fds[i].revents) continue;
            descriptor& d = *of[i];
            if (&d == &in_write) {
                const ssize_t w = write(d.fd, in.data() + written, in.size() - written);
                if (w > 0) written += size_t(w);
                // A program that stops reading has given its answer; what it printed decides.
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == in.size()) d.reset();
                continue;
            }
            const ssize_t got = read(d.fd, buf, sizeof buf);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (got <= 0) {
                d.reset();
                continue;
            }
            if (&d == &out_read) {
                r.out.insert(r.out.end(), buf, buf + got);
                if (r.out.size() > max_out) {
                    r.too_long = true;
                    out_read.reset();
                    err_read.reset();
                }
            } else if (r.err.size() < stderr_kept) {
                r.err.append(reinterpret_cast<const char*>(buf), std::min(size_t(got), stderr_kept - r.err.size()));
            }
        }
    }
    in_write.reset();
    if (r.timed_out || r.too_long || failed) {
        kill_and_reap(pid, r.status);
        return failed;
    }
    // Both pipes are closed; the program has the rest of its time to exit.
    for (;;) {
        const pid_t done = waitpid(pid, &r.status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) {
            failed = errno;
            kill_and_reap(pid, r.status);
            return failed;
        }
        if (now_ms() >= deadline) {
            r.timed_out = true;
            kill_and_reap(pid, r.status);
            break;
        }
        usleep(2000);
    }
    // A program that ended its stdout but left a child in its group: that child goes too.
    kill(-pid, SIGKILL);
    return 0;
}

// The first line of the program's stderr as a reason shows it: printable characters only, cut short.
std::string first_line(const std::string& err)
{
    std::string line;
    for (char c : err) {
        if (c == '\n') break;
        if (c == '\r') continue;
        line += std::isprint(static_cast<unsigned char>(c)) || c == '\t' ? c : '?';
        if (line.size() >= shown_line_max) {
            line += "...";
            break;
        }
    }
    return line;
}

std::string status_text(int status)
{
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const char* name = sigabbrev_np(WTERMSIG(status));
        return "was killed by signal " + std::to_string(WTERMSIG(status)) + (name ? std::string(" (SIG") + name + ")" : "");
    }
    return "ended with wait status " + std::to_string(status);
}

// " (its stderr: ...)" when the program said anything there.
std::string said(const run_outcome& r)
{
    const std::string line = first_line(r.err);
    return line.empty() ? std::string(" (nothing on its stderr)") : " (its stderr: " + line + ")";
}

bool whole_seconds(const std::string& text, unsigned& out)
{
    if (text.empty() || text.size() > 6) return false;
    unsigned long value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        value = value * 10 + unsigned(c - '0');
    }
    if (value == 0 || value > zet_signer_max_timeout) return false;
    out = unsigned(value);
    return true;
}

}  // namespace

zet_external_signer_config zet_external_signer_from_env()
{
    zet_external_signer_config c;
    if (const char* program = getenv(zet_signer_env)) c.program = program;
    if (const char* timeout = getenv(zet_signer_timeout_env)) c.timeout_text = timeout;
    return c;
}

zet_external_signer_config& zet_run_external_signer()
{
    static zet_external_signer_config run = zet_external_signer_from_env();
    return run;
}

void zet_external_signer_needs_raw(const char* what) { zet_run_external_signer().raw_needed_for = what; }

bool zet_is_external_signer_failure(int code) { return code >= ZET_E_SIGNER_PROGRAM && code <= ZET_E_SIGNER_PIPE; }

int zet_external_key::open(const zet_external_signer_config& config, std::span<const uint8_t> verifier, size_t length)
{
    program_ = config.program;
    // Run directly, and only from where it is: a relative path would name another program in
    // whichever directory the build happens to call this one from.
    if (program_.empty() || program_[0] != '/')
        return zet_fail_what(ZET_E_SIGNER_PROGRAM,
                             std::string(zet_signer_env) + " must name the signer program by its absolute path "
                                                           "(it is run directly, without a shell)",
                             program_);
    timeout_ = zet_signer_default_timeout;
    if (!config.timeout_text.empty() && !whole_seconds(config.timeout_text, timeout_))
        return zet_fail_what(ZET_E_SIGNER_TIMEOUT_SETTING,
                             std::string(zet_signer_timeout_env) + "=" + config.timeout_text +
                                 " is not a whole number of seconds from 1 to " + std::to_string(zet_signer_max_timeout));
    if (verifier.size() != verifier_key::size || (length != 128 && length != 256 && length != 512))
        return zet_fail_what(ZET_E_SIGNER_CAPABILITIES,
                             "the key is not an RSA-1024, -2048 or -4096 key whose results can be proven", program_);
    verifier_.assign(verifier.begin(), verifier.end());
    length_ = length;
    uint8_t digest[32];
    zet_sha256_digest(verifier_.data(), verifier_.size(), digest);
    digest_hex_ = zet_hex_lower(digest, sizeof digest);

    std::vector<uint8_t> answer;
    if (int ret = call("capabilities", {}, 0, capabilities_max, answer)) return ret;
    std::string line(answer.begin(), answer.end());
    if (!line.empty() && line.back() == '\n') line.pop_back();
    bool sign = false, printable = line.find('\n') == std::string::npos;
    for (char c : line) printable = printable && (std::isprint(static_cast<unsigned char>(c)) || c == '\t');
    for (size_t at = 0; printable && at < line.size();) {
        const size_t from = line.find_first_not_of(" \t", at);
        if (from == std::string::npos) break;
        const size_t end = std::min(line.find_first_of(" \t", from), line.size());
        const std::string word = line.substr(from, end - from);
        sign = sign || word == "sign";
        raw_ = raw_ || word == "raw";
        at = end;
    }
    if (!printable || (!sign && !raw_))
        return zet_fail_what(ZET_E_SIGNER_CAPABILITIES,
                             "the signer program's answer to capabilities is not one line of words with sign or raw "
                             "among them",
                             program_);
    sign_ = sign;
    if (config.raw_needed_for && !raw_)
        return zet_fail_what(ZET_E_SIGNER_NO_RAW,
                             std::string("this command seals ") + config.raw_needed_for +
                                 " with the key, which takes the raw RSA private operation (raw); the signer program "
                                 "offers only: " +
                                 line + "; nothing is read or written",
                             program_);
    return 0;
}

int zet_external_key::call(const char* operation, std::span<const uint8_t> in, size_t expect, size_t max_out,
                           std::vector<uint8_t>& out)
{
    std::string program = program_, op = operation, digest = digest_hex_;
    char* argv[] = {program.data(), op.data(), digest.data(), nullptr};
    run_outcome r;
    const std::string call_name = std::string("the signer program's ") + operation + " call";
    if (int error = run_bounded(argv, in, max_out, timeout_, r))
        return zet_fail_what(r.started ? ZET_E_SIGNER_PIPE : ZET_E_SIGNER_START,
                             call_name + (r.started ? " failed: the pipes to it or waiting for it" : " cannot be started"),
                             program_, error);
    if (r.timed_out)
        return zet_fail_what(ZET_E_SIGNER_TIMEOUT,
                             call_name + " did not answer within " + std::to_string(timeout_) + " s (" +
                                 zet_signer_timeout_env + ") and was killed" + said(r) + "; nothing is written",
                             program_);
    if (r.too_long)
        return zet_fail_what(ZET_E_SIGNER_LONG,
                             call_name + " printed more than the " + std::to_string(max_out) +
                                 " bytes its answer holds" + said(r) + "; nothing is written",
                             program_);
    if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0)
        return zet_fail_what(ZET_E_SIGNER_EXIT, call_name + " " + status_text(r.status) + said(r) + "; nothing is written",
                             program_);
    if (r.out.size() < expect)
        return zet_fail_what(ZET_E_SIGNER_SHORT,
                             call_name + " printed " + std::to_string(r.out.size()) + " bytes where the " +
                                 std::to_string(8 * length_) + "-bit key's result is " + std::to_string(expect) + said(r) +
                                 "; nothing is written",
                             program_);
    out = std::move(r.out);
    return 0;
}

int zet_external_key::sign_digest(const uint8_t hash[32], uint8_t* sig)
{
    if (length_ == 0) return ZET_E_RSA_NO_KEY;
    // A signer that offers only the raw operation signs the whole encoded block through it.
    if (!sign_) {
        std::vector<uint8_t> em(length_);
        if (int ret = zet_rsa_pkcs1_encode_sha256(hash, em.data(), em.size())) return ret;
        return raw_private(em.data(), sig);
    }
    uint8_t digest_info[digest_info_size];
    memcpy(digest_info, sha256_tail + 1, sizeof sha256_tail - 1);
    memcpy(digest_info + sizeof sha256_tail - 1, hash, 32);
    std::vector<uint8_t> made;
    if (int ret = call("sign", digest_info, length_, length_, made)) return ret;
    uint32_t ws[verifier_key::max_workspace_words];
    if (rsa_verify(verifier_.data(), made.data(), hash, ws) != 1)
        return zet_fail_what(ZET_E_SIGNER_WRONG,
                             "the signer program's sign call gave a signature that does not verify with the public key "
                             "(another key, or not a PKCS#1 v1.5 SHA-256 signature); nothing is written",
                             program_);
    memcpy(sig, made.data(), length_);
    return 0;
}

int zet_external_key::raw_private(const uint8_t* in, uint8_t* out)
{
    if (length_ == 0) return ZET_E_RSA_NO_KEY;
    if (!raw_)
        return zet_fail_what(ZET_E_SIGNER_NO_RAW,
                             "the signer program does not offer the raw RSA private operation this step needs; "
                             "nothing is written",
                             program_);
    std::vector<uint8_t> made;
    if (int ret = call("raw", {in, length_}, length_, length_, made)) return ret;
    uint8_t opened[verifier_key::max_block];
    uint32_t ws[verifier_key::max_workspace_words];
    memcpy(opened, made.data(), length_);
    if (mod_pow_F4(verifier_.data(), opened, ws) != 0 || memcmp(opened, in, length_) != 0)
        return zet_fail_what(ZET_E_SIGNER_WRONG,
                             "the signer program's raw call gave a block that does not open back to its input with "
                             "the public key; nothing is written",
                             program_);
    memcpy(out, made.data(), length_);
    return 0;
}
