// SPDX-License-Identifier: Apache-2.0
#include "keys/pkcs11_signer.h"

#include <fcntl.h>
#include <strings.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>

#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>
#include <p11-kit/uri.h>

#include "keys/keys_errors.h"
#include "keys/rsa_key.h"
#include "util/failure.h"
#include "util/output_file.h"

struct zet_pkcs11_session {
    std::string shown;                         // the URI as messages show it
    P11KitUri* uri = nullptr;
    CK_FUNCTION_LIST* loaded = nullptr;        // a module loaded by its path
    CK_FUNCTION_LIST** registered = nullptr;   // or the modules p11-kit has registered
    CK_FUNCTION_LIST* fn = nullptr;            // the module that holds the token
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    bool logged_in = false;
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    bool has_rsa_pkcs = false;
    bool has_raw = false;
    unsigned bound = 0;                        // seconds a stretch of module calls may take

    ~zet_pkcs11_session();

    void unload()
    {
        if (loaded) {
            p11_kit_module_finalize(loaded);
            p11_kit_module_release(loaded);
        }
        if (registered) p11_kit_modules_finalize_and_release(registered);
        loaded = nullptr;
        registered = nullptr;
        fn = nullptr;
    }
};

namespace {

constexpr const char scheme[] = "pkcs11:";
constexpr size_t pin_max = 256;  // longer PIN files are refused rather than cut
constexpr int token_attempts = 8;  // tries to reach a token that seems busy, over about 0.6 s

// The name of a CK_RV as the PKCS#11 headers spell it, so a reason can be looked up in a token's
// own documentation; the number for one not listed.
std::string rv_name(CK_RV rv)
{
    switch (rv) {
#define ZET_RV(name) \
    case name: return #name;
        ZET_RV(CKR_CANCEL) ZET_RV(CKR_HOST_MEMORY) ZET_RV(CKR_SLOT_ID_INVALID) ZET_RV(CKR_GENERAL_ERROR)
        ZET_RV(CKR_FUNCTION_FAILED) ZET_RV(CKR_ARGUMENTS_BAD) ZET_RV(CKR_CANT_LOCK) ZET_RV(CKR_DEVICE_ERROR)
        ZET_RV(CKR_DEVICE_MEMORY) ZET_RV(CKR_DEVICE_REMOVED) ZET_RV(CKR_FUNCTION_CANCELED)
        ZET_RV(CKR_FUNCTION_NOT_SUPPORTED) ZET_RV(CKR_KEY_HANDLE_INVALID) ZET_RV(CKR_KEY_TYPE_INCONSISTENT)
        ZET_RV(CKR_KEY_FUNCTION_NOT_PERMITTED) ZET_RV(CKR_MECHANISM_INVALID) ZET_RV(CKR_MECHANISM_PARAM_INVALID)
        ZET_RV(CKR_OBJECT_HANDLE_INVALID) ZET_RV(CKR_OPERATION_ACTIVE) ZET_RV(CKR_PIN_INCORRECT)
        ZET_RV(CKR_PIN_INVALID) ZET_RV(CKR_PIN_LEN_RANGE) ZET_RV(CKR_PIN_EXPIRED) ZET_RV(CKR_PIN_LOCKED)
        ZET_RV(CKR_SESSION_CLOSED) ZET_RV(CKR_SESSION_COUNT) ZET_RV(CKR_SESSION_HANDLE_INVALID)
        ZET_RV(CKR_TOKEN_NOT_PRESENT) ZET_RV(CKR_TOKEN_NOT_RECOGNIZED) ZET_RV(CKR_USER_ALREADY_LOGGED_IN)
        ZET_RV(CKR_USER_NOT_LOGGED_IN) ZET_RV(CKR_USER_PIN_NOT_INITIALIZED) ZET_RV(CKR_USER_TYPE_INVALID)
        ZET_RV(CKR_BUFFER_TOO_SMALL) ZET_RV(CKR_CRYPTOKI_NOT_INITIALIZED) ZET_RV(CKR_CRYPTOKI_ALREADY_INITIALIZED)
#undef ZET_RV
    default: {
        char number[32];
        snprintf(number, sizeof number, "CK_RV 0x%lX", static_cast<unsigned long>(rv));
        return number;
    }
    }
}

int fail(const zet_pkcs11_session& s, int code, const std::string& what, CK_RV rv = CKR_OK)
{
    std::string text = what;
    if (rv != CKR_OK) text += " (" + std::string(p11_kit_strerror(rv)) + ", " + rv_name(rv) + ")";
    return zet_fail_what(code, text, s.shown);
}

// The answers that mean the token is gone or no longer knows this session.
bool token_gone(CK_RV rv)
{
    switch (rv) {
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_DEVICE_ERROR:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
    case CKR_KEY_HANDLE_INVALID:
    case CKR_OBJECT_HANDLE_INVALID:
    case CKR_USER_NOT_LOGGED_IN:
    case CKR_CRYPTOKI_NOT_INITIALIZED: return true;
    default: return false;
    }
}

// A token that stops answering (a stopped TPM daemon, a hung reader) would hold the run for ever
// inside a module call. Each stretch of calls into the module runs under an alarm: when it rings,
// the handler removes the run's temporaries, writes the fail and reason lines made beforehand and
// ends the process, with async-signal-safe calls only.
namespace watchdog {

constexpr unsigned default_seconds = 30;
constexpr unsigned max_seconds = 86400;
const char* run_program = "zet_encrypt_tqv";
const char* run_word = "token";
char fail_line[512];
size_t fail_size;
char reason[1024];
size_t reason_size;
int status = 1;

void write_all(int fd, const char* p, size_t n)
{
    while (n) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= size_t(w);
    }
}

extern "C" void on_alarm(int)
{
    zet_cleanup_run();
    write_all(STDOUT_FILENO, fail_line, fail_size);
    write_all(STDERR_FILENO, reason, reason_size);
    _exit(status);
}

// The bound from ZET_PKCS11_TIMEOUT (whole seconds), else the default; 0 with a refusal.
int seconds(const zet_pkcs11_session& s, unsigned& out);

// Arms the alarm for one stretch of module calls, `what` naming it in the reason; disarms on exit.
class guard {
public:
    guard(const std::string& shown, unsigned seconds, const char* what)
    {
        std::string line = std::string(run_program) + " " + run_word + " fail[" + std::to_string(ZET_E_P11_TIMEOUT) + "]!\n";
        std::string text = std::string("zet_encrypt_tqv: ") + run_word + ": the token did not answer within " +
                           std::to_string(seconds) + " s (" + zet_pkcs11_timeout_env + ") while " + what +
                           "; files this run made are removed: " + shown + "\n";
        fail_size = std::min(line.size(), sizeof fail_line);
        memcpy(fail_line, line.data(), fail_size);
        reason_size = std::min(text.size(), sizeof reason);
        memcpy(reason, text.data(), reason_size);
        status = zet_pkcs11_timeout_status;
        struct sigaction sa = {};
        sa.sa_handler = on_alarm;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, &previous_);
        alarm(seconds);
    }
    ~guard()
    {
        alarm(0);
        sigaction(SIGALRM, &previous_, nullptr);
    }
    guard(const guard&) = delete;
    guard& operator=(const guard&) = delete;

private:
    struct sigaction previous_;
};

}  // namespace watchdog

int watchdog::seconds(const zet_pkcs11_session& s, unsigned& out)
{
    out = default_seconds;
    const char* text = getenv(zet_pkcs11_timeout_env);
    if (!text || !*text) return 0;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = strtoul(text, &end, 10);
    if (errno || *end || value == 0 || value > max_seconds || !isdigit(static_cast<unsigned char>(*text)))
        return fail(s, ZET_E_P11_TIMEOUT_SETTING,
                    std::string(zet_pkcs11_timeout_env) + "=" + text + " is not a whole number of seconds from 1 to " +
                        std::to_string(max_seconds));
    out = unsigned(value);
    return 0;
}

std::string space_text(const unsigned char* field, size_t size)
{
    return std::string(reinterpret_cast<const char*>(field), p11_kit_space_strlen(field, size));
}

// The PIN the URI (pin-source, then pin-value) or the environment gives; empty with 0 when none is.
int find_pin(const zet_pkcs11_session& s, std::string& pin)
{
    pin.clear();
    if (const char* source = p11_kit_uri_get_pin_source(s.uri)) {
        std::string path = source;
        for (const char* prefix : {"file://", "file:"})
            if (path.rfind(prefix, 0) == 0) {
                path.erase(0, strlen(prefix));
                break;
            }
        const int ret = zet_secret_file_read(path.c_str(), pin_max, pin);
        if (ret > 0)
            return zet_fail_what(ZET_E_P11_PIN_FILE, "the PIN file " + path + " of pin-source cannot be read", s.shown, ret);
        if (ret < 0)
            return zet_fail_what(ZET_E_P11_PIN_FILE,
                                 "the PIN file " + path + " of pin-source cannot be read or is longer than " +
                                     std::to_string(pin_max) + " bytes",
                                 s.shown);
        return 0;
    }
    if (const char* value = p11_kit_uri_get_pin_value(s.uri)) {
        pin = value;
        return 0;
    }
    if (const char* value = getenv(zet_pkcs11_pin_env)) pin = value;
    return 0;
}

// The terminal while a PIN is typed at it: echo off, and the settings it had put back on every way
// out, a signal included. The handlers of the signals that end the program are wrapped for the
// prompt's time: ours restores the terminal, puts the earlier handler back and sends the signal
// again, which that handler (the output writer's cleanup in a command) then receives as before.
namespace prompt_terminal {

constexpr int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction previous[std::size(signals)];
bool wrapped[std::size(signals)];
int fd = -1;
struct termios saved;
volatile sig_atomic_t echo_off = 0;
volatile sig_atomic_t interrupted = 0;

extern "C" void restore_and_pass_on(int number)
{
    if (echo_off) tcsetattr(fd, TCSANOW, &saved);
    echo_off = 0;
    interrupted = 1;
    for (size_t i = 0; i < std::size(signals); ++i)
        if (signals[i] == number && wrapped[i]) {
            sigaction(number, &previous[i], nullptr);
            wrapped[i] = false;
        }
    // Blocked while this handler runs, so it reaches the earlier handler as soon as this one returns.
    raise(number);
}

// Echo off on the terminal `tty` for the life of the object (the prompt is one at a time).
class silent {
public:
    explicit silent(int tty)
    {
        if (tcgetattr(tty, &saved) != 0) return;
        fd = tty;
        interrupted = 0;
        struct sigaction ours = {};
        ours.sa_handler = restore_and_pass_on;
        sigemptyset(&ours.sa_mask);
        for (int number : signals) sigaddset(&ours.sa_mask, number);
        for (size_t i = 0; i < std::size(signals); ++i) {
            wrapped[i] = sigaction(signals[i], nullptr, &previous[i]) == 0 && previous[i].sa_handler != SIG_IGN &&
                         sigaction(signals[i], &ours, nullptr) == 0;
        }
        struct termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO | ECHOE | ECHOK | ECHONL);
        quiet.c_lflag |= ICANON;
        echo_off = 1;
        ok_ = tcsetattr(tty, TCSAFLUSH, &quiet) == 0;
    }
    ~silent()
    {
        if (fd < 0) return;
        sigset_t all, before;
        sigemptyset(&all);
        for (int number : signals) sigaddset(&all, number);
        sigprocmask(SIG_BLOCK, &all, &before);
        if (echo_off) tcsetattr(fd, TCSAFLUSH, &saved);
        echo_off = 0;
        for (size_t i = 0; i < std::size(signals); ++i)
            if (wrapped[i]) sigaction(signals[i], &previous[i], nullptr);
        std::fill(std::begin(wrapped), std::end(wrapped), false);
        fd = -1;
        sigprocmask(SIG_SETMASK, &before, nullptr);
    }
    silent(const silent&) = delete;
    silent& operator=(const silent&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

}  // namespace prompt_terminal

void write_tty(int tty, const std::string& text)
{
    for (size_t done = 0; done < text.size();) {
        ssize_t w = write(tty, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        done += size_t(w);
    }
}

}  // namespace

// A token that stops answering as the run closes its session must not hold the run either: the
// logout, the close and the module's finalize run under the same bound as the work before them.
zet_pkcs11_session::~zet_pkcs11_session()
{
    std::optional<watchdog::guard> bounded;
    if (bound && (fn || loaded || registered))
        bounded.emplace(shown, bound, "closing the session and unloading the module (outputs committed before it are kept)");
    if (fn && session != CK_INVALID_HANDLE) {
        if (logged_in) fn->C_Logout(session);
        fn->C_CloseSession(session);
    }
    unload();
    if (uri) p11_kit_uri_free(uri);
}

int zet_secret_file_read(const char* path, size_t max, std::string& secret)
{
    secret.clear();
    FILE* f = fopen(path, "rb");
    if (!f) return errno ? errno : EIO;
    std::string buf(max + 2, '\0');  // one byte more than may be kept shows a file too long
    const size_t got = fread(buf.data(), 1, buf.size(), f);
    const bool bad = ferror(f) != 0;
    fclose(f);
    if (!bad && got <= max) secret.assign(buf.data(), got);
    explicit_bzero(buf.data(), buf.size());
    if (bad || got > max) return -1;
    // The line end an editor adds is not part of the secret.
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
    return 0;
}

int zet_terminal_secret(const std::string& prompt, std::string& secret, size_t max, zet_terminal_outcome& outcome)
{
    secret.clear();
    outcome = {};
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) {
        outcome.no_terminal = true;
        return outcome.error = errno ? errno : ENXIO;
    }
    std::vector<char> buf(max + 1);
    size_t got = 0;
    int error = 0;
    {
        prompt_terminal::silent quiet(tty);
        if (!quiet.ok()) error = errno ? errno : EIO;
        else {
            write_tty(tty, prompt);
            for (;;) {
                char c;
                const ssize_t r = read(tty, &c, 1);
                if (prompt_terminal::interrupted) break;
                if (r < 0 && errno == EINTR) continue;
                if (r < 0) {
                    error = errno;
                    break;
                }
                if (r == 0 || c == '\n') {
                    outcome.ended = r == 0;
                    break;
                }
                if (got < buf.size()) buf[got++] = c;
                else outcome.too_long = true;
                c = 0;
            }
            // The Enter the user typed was not echoed either.
            write_tty(tty, "\n");
        }
    }
    close(tty);
    if (got > max) outcome.too_long = true;
    if (prompt_terminal::interrupted && !error) error = EINTR;
    if (!outcome.too_long && !error) secret.assign(buf.data(), got);
    explicit_bzero(buf.data(), buf.size());
    outcome.error = error;
    return error;
}

namespace {

// Asks for the PIN on the terminal, "PIN for <URI>: ", and reads one line with echo off.
int ask_pin(const zet_pkcs11_session& s, std::string& pin)
{
    zet_terminal_outcome got;
    zet_terminal_secret("PIN for " + s.shown + ": ", pin, pin_max, got);
    if (got.no_terminal)
        return zet_fail_what(ZET_E_P11_PIN_TERMINAL,
                             "the token needs a PIN and the terminal /dev/tty cannot be opened to ask for it", s.shown,
                             got.error);
    const bool too_long = got.too_long, ended = got.ended;
    const int error = got.error;
    if (error)
        return zet_fail_what(ZET_E_P11_PIN_TERMINAL, "the PIN could not be read from the terminal", s.shown, error);
    if (too_long)
        return fail(s, ZET_E_P11_PIN_TOO_LONG,
                    "the PIN typed is longer than " + std::to_string(pin_max) + " bytes; nothing was sent to the token");
    if (pin.empty())
        return fail(s, ZET_E_P11_PIN_NOT_TYPED,
                    std::string(ended ? "the input ended" : "an empty line was typed") +
                        " at the PIN prompt; nothing was sent to the token");
    return 0;
}

// Logs in with the PIN given (pin-source, pin-value, ZET_PKCS11_PIN), else through the token's own
// PIN pad, else with one typed at the terminal. `typed` keeps a typed PIN for the tries of one
// login, so the user is asked once.
int login(zet_pkcs11_session& s, const CK_TOKEN_INFO& token, std::string& typed, CK_RV& rv)
{
    if (!(token.flags & CKF_LOGIN_REQUIRED)) return 0;
    std::string pin;
    if (int ret = find_pin(s, pin)) return ret;
    const bool pin_pad = pin.empty() && (token.flags & CKF_PROTECTED_AUTHENTICATION_PATH);
    if (pin.empty() && !pin_pad) {
        if (typed.empty()) {
            if (!isatty(STDIN_FILENO))
                return fail(s, ZET_E_P11_NO_PIN,
                            "the token needs a PIN and standard input is not a terminal to ask for it: give "
                            "pin-source=file:PATH or pin-value= in the URI, or set " +
                                std::string(zet_pkcs11_pin_env) + ", or run the command at a terminal");
            if (int ret = ask_pin(s, typed)) return ret;
        }
        pin = typed;
    }
    {
        // A PIN pad waits for the user; the bound is for a token that does not answer at all.
        std::optional<watchdog::guard> bounded;
        if (!pin_pad) bounded.emplace(s.shown, s.bound, "logging in");
        rv = s.fn->C_Login(s.session, CKU_USER, pin_pad ? nullptr : reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()),
                           pin_pad ? 0 : pin.size());
    }
    explicit_bzero(pin.data(), pin.size());
    if (rv == CKR_OK) s.logged_in = true;
    if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) return 0;
    // The advice fits every kind of token: how a locked PIN is unlocked (a security officer PIN,
    // a lockout that ends after a while, an owner's reset) is the token's own business.
    if (rv == CKR_PIN_LOCKED)
        return fail(s, ZET_E_P11_PIN_LOCKED,
                    "the token's user PIN is locked after too many wrong tries; no further try was made: have it "
                    "unlocked the way this token's administration does it, then run again",
                    rv);
    if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE)
        return fail(s, ZET_E_P11_PIN, "the token refuses the PIN; each wrong try counts towards locking it", rv);
    if (rv == CKR_DEVICE_MEMORY || rv == CKR_HOST_MEMORY || rv == CKR_SESSION_COUNT)
        return fail(s, ZET_E_P11_TOKEN_FULL,
                    "the token has no room for this login (out of memory or sessions; the PIN was not judged): end "
                    "other programs' sessions on it, or try again later",
                    rv);
    return token_gone(rv) ? fail(s, ZET_E_P11_REMOVED, "the token went away while logging in", rv)
                          : fail(s, ZET_E_P11_LOGIN, pin_pad ? "logging in through the token's own PIN entry failed"
                                                             : "logging in to the token failed",
                                 rv);
}

// The modules to search: the one the URI or ZET_PKCS11_MODULE names, else p11-kit's registered ones.
int load_modules(zet_pkcs11_session& s, std::vector<CK_FUNCTION_LIST*>& modules)
{
    const char* path = p11_kit_uri_get_module_path(s.uri);
    if (!path || !*path) path = getenv(zet_pkcs11_module_env);
    if (path && *path) {
        s.loaded = p11_kit_module_load(path, 0);
        if (!s.loaded) {
            const char* why = p11_kit_message();
            return fail(s, ZET_E_P11_MODULE,
                        "the PKCS#11 module " + std::string(path) + " cannot be loaded" + (why ? std::string(": ") + why : ""));
        }
        if (CK_RV rv = p11_kit_module_initialize(s.loaded); rv != CKR_OK) {
            p11_kit_module_release(s.loaded);
            s.loaded = nullptr;
            return fail(s, ZET_E_P11_MODULE, "the PKCS#11 module " + std::string(path) + " does not initialise", rv);
        }
        modules.push_back(s.loaded);
        return 0;
    }
    s.registered = p11_kit_modules_load_and_initialize(0);
    const char* wanted = p11_kit_uri_get_module_name(s.uri);
    for (CK_FUNCTION_LIST** m = s.registered; m && *m; ++m) {
        if (wanted) {
            char* name = p11_kit_module_get_name(*m);
            const bool same = name && strcmp(name, wanted) == 0;
            free(name);
            if (!same) continue;
        }
        modules.push_back(*m);
    }
    if (modules.empty())
        return fail(s, ZET_E_P11_MODULE,
                    std::string("no PKCS#11 module: the URI has no module-path, ") + zet_pkcs11_module_env +
                        " is not set, and p11-kit has " + (wanted ? "no registered module of that module-name" : "no module registered"));
    return 0;
}

// The answers a software token gives while another process rewrites its token file (it does at
// each login) and this one reads it half written: worth one more try, where a wrong PIN or a
// missing key never is.
bool passing_fault(CK_RV rv)
{
    switch (rv) {
    case CKR_GENERAL_ERROR:
    case CKR_DEVICE_ERROR:
    case CKR_FUNCTION_FAILED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_TOKEN_NOT_RECOGNIZED:
    case CKR_USER_PIN_NOT_INITIALIZED: return true;
    default: return false;
    }
}

// One search for the one initialised token the URI names, a session on it and the login. Sets
// `again` when what failed may pass on a second try.
int connect_once(zet_pkcs11_session& s, bool read_write, CK_TOKEN_INFO& token, std::string& typed, bool& again)
{
    again = false;
    std::vector<CK_FUNCTION_LIST*> modules;
    std::optional<watchdog::guard> bounded(std::in_place, s.shown, s.bound, "loading the module and opening a session");
    if (int ret = load_modules(s, modules)) return ret;
    const CK_SLOT_ID wanted_slot = p11_kit_uri_get_slot_id(s.uri);
    struct found {
        CK_FUNCTION_LIST* fn;
        CK_SLOT_ID slot;
        CK_TOKEN_INFO info;
    };
    std::vector<found> matches;
    std::string seen;
    for (CK_FUNCTION_LIST* fn : modules) {
        CK_INFO module_info;
        if (fn->C_GetInfo(&module_info) != CKR_OK || !p11_kit_uri_match_module_info(s.uri, &module_info)) continue;
        CK_ULONG count = 0;
        if (fn->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0) continue;
        std::vector<CK_SLOT_ID> slots(count);
        if (fn->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK) continue;
        slots.resize(count);
        for (CK_SLOT_ID slot : slots) {
            if (wanted_slot != CK_SLOT_ID(-1) && slot != wanted_slot) continue;
            CK_SLOT_INFO slot_info;
            CK_TOKEN_INFO info;
            if (fn->C_GetSlotInfo(slot, &slot_info) != CKR_OK || !p11_kit_uri_match_slot_info(s.uri, &slot_info))
                continue;
            if (fn->C_GetTokenInfo(slot, &info) != CKR_OK || !(info.flags & CKF_TOKEN_INITIALIZED)) continue;
            seen += (seen.empty() ? "" : ", ") + space_text(info.label, sizeof info.label);
            if (p11_kit_uri_match_token_info(s.uri, &info)) matches.push_back({fn, slot, info});
        }
    }
    if (matches.empty()) {
        again = true;
        return fail(s, ZET_E_P11_NO_TOKEN,
                    "no token matches the URI (tokens present: " + (seen.empty() ? std::string("none") : seen) + ")");
    }
    if (matches.size() > 1)
        return fail(s, ZET_E_P11_TOKENS,
                    std::to_string(matches.size()) + " tokens match the URI (" + seen + "); name one with token=");
    s.fn = matches[0].fn;
    s.slot = matches[0].slot;
    token = matches[0].info;
    const CK_FLAGS flags = CKF_SERIAL_SESSION | (read_write ? CKF_RW_SESSION : 0);
    if (CK_RV rv = s.fn->C_OpenSession(s.slot, flags, nullptr, nullptr, &s.session); rv != CKR_OK) {
        s.session = CK_INVALID_HANDLE;
        again = passing_fault(rv);
        if (rv == CKR_DEVICE_MEMORY || rv == CKR_HOST_MEMORY || rv == CKR_SESSION_COUNT)
            return fail(s, ZET_E_P11_TOKEN_FULL,
                        "no session with the token can be opened: it is out of memory or sessions; end other "
                        "programs' sessions on it, or try again later",
                        rv);
        return fail(s, ZET_E_P11_SESSION, "no session with the token can be opened", rv);
    }
    bounded.reset();
    CK_RV login_rv = CKR_OK;
    const int ret = login(s, token, typed, login_rv);
    again = ret != 0 && passing_fault(login_rv);
    return ret;
}

// Parses the URI, then finds its token, opens a session and logs in, trying again a few times
// while the token seems busy.
int connect(zet_pkcs11_session& s, const std::string& text, bool read_write, CK_TOKEN_INFO& token)
{
    s.shown = zet_pkcs11_shown(text);
    s.uri = p11_kit_uri_new();
    if (!s.uri) return fail(s, ZET_E_P11_URI, "no memory for the URI");
    if (int rc = p11_kit_uri_parse(text.c_str(), P11_KIT_URI_FOR_ANY, s.uri); rc != P11_KIT_URI_OK)
        return fail(s, ZET_E_P11_URI, std::string("not a pkcs11: URI: ") + p11_kit_uri_message(rc));
    // A PIN typed at the terminal serves every try and is wiped once the login is done.
    std::string typed;
    typed.reserve(pin_max + 1);
    struct wipe {
        std::string& pin;
        ~wipe() { explicit_bzero(pin.data(), pin.size()); }
    } wiped{typed};
    unsigned bound = 0;
    if (int ret = watchdog::seconds(s, bound)) return ret;
    s.bound = bound;
    for (int attempt = 1;; ++attempt) {
        bool again = false;
        const int ret = connect_once(s, read_write, token, typed, again);
        if (ret == 0 || !again || attempt == token_attempts) return ret;
        if (s.fn && s.session != CK_INVALID_HANDLE) s.fn->C_CloseSession(s.session);
        s.session = CK_INVALID_HANDLE;
        s.unload();
        usleep(useconds_t(20000 * attempt));
    }
}

// Every object of class `cls` (any class for CKO_VENDOR_DEFINED) that matches the URI's object
// attributes, with `extra` added to the search. `limit` handles are enough to tell one from many.
int find_objects(zet_pkcs11_session& s, CK_OBJECT_CLASS cls, std::vector<CK_ATTRIBUTE> extra,
                 std::vector<CK_OBJECT_HANDLE>& found, size_t limit = 2)
{
    found.clear();
    CK_ULONG count = 0;
    CK_ATTRIBUTE* attrs = p11_kit_uri_get_attributes(s.uri, &count);
    std::vector<CK_ATTRIBUTE> search;
    for (CK_ULONG i = 0; i < count; ++i)
        if (attrs[i].type != CKA_CLASS) search.push_back(attrs[i]);
    search.insert(search.end(), extra.begin(), extra.end());
    if (cls != CKO_VENDOR_DEFINED) search.push_back({CKA_CLASS, &cls, sizeof cls});
    CK_RV rv = s.fn->C_FindObjectsInit(s.session, search.data(), search.size());
    if (rv != CKR_OK)
        return token_gone(rv) ? fail(s, ZET_E_P11_REMOVED, "the token went away while searching it", rv)
                              : fail(s, ZET_E_P11_NO_OBJECT, "searching the token failed", rv);
    CK_OBJECT_HANDLE handles[2];
    CK_ULONG got = 0;
    while (found.size() < limit && (rv = s.fn->C_FindObjects(s.session, handles, 2, &got)) == CKR_OK && got > 0)
        found.insert(found.end(), handles, handles + got);
    s.fn->C_FindObjectsFinal(s.session);
    if (rv != CKR_OK) return fail(s, ZET_E_P11_NO_OBJECT, "searching the token failed", rv);
    return 0;
}

int read_attribute(zet_pkcs11_session& s, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, std::vector<uint8_t>& out)
{
    CK_ATTRIBUTE a = {type, nullptr, 0};
    if (s.fn->C_GetAttributeValue(s.session, object, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION ||
        a.ulValueLen == 0 || a.ulValueLen > 1024)
        return -1;
    out.resize(a.ulValueLen);
    a.pValue = out.data();
    if (s.fn->C_GetAttributeValue(s.session, object, &a, 1) != CKR_OK) return -1;
    out.resize(a.ulValueLen);
    size_t zeros = 0;
    while (zeros + 1 < out.size() && out[zeros] == 0) ++zeros;
    out.erase(out.begin(), out.begin() + long(zeros));
    return 0;
}

// N and E from the private key object, else from the one public key object the URI names.
int read_public(zet_pkcs11_session& s, std::vector<uint8_t>& n, std::vector<uint8_t>& e)
{
    if (read_attribute(s, s.key, CKA_MODULUS, n) == 0 && read_attribute(s, s.key, CKA_PUBLIC_EXPONENT, e) == 0)
        return 0;
    CK_KEY_TYPE rsa = CKK_RSA;
    std::vector<CK_OBJECT_HANDLE> pub;
    if (int ret = find_objects(s, CKO_PUBLIC_KEY, {{CKA_KEY_TYPE, &rsa, sizeof rsa}}, pub)) return ret;
    if (pub.size() == 1 && read_attribute(s, pub[0], CKA_MODULUS, n) == 0 &&
        read_attribute(s, pub[0], CKA_PUBLIC_EXPONENT, e) == 0)
        return 0;
    return fail(s, ZET_E_P11_PUBLIC,
                "the key's modulus and public exponent can be read neither from the private key object nor from "
                "exactly one public key object of the same label and id");
}

int operation_failed(const zet_pkcs11_session& s, const char* what, CK_RV rv)
{
    if (token_gone(rv))
        return fail(s, ZET_E_P11_REMOVED,
                    std::string("the token was removed or stopped answering during the ") + what + "; nothing is written",
                    rv);
    if (rv == CKR_MECHANISM_INVALID)
        return fail(s, ZET_E_P11_MECHANISM,
                    std::string("the token refuses the mechanism of the ") + what +
                        ", which this command needs; nothing is written",
                    rv);
    // A key allowed to sign only (a TPM's usual key) refuses the raw operation though the token offers it.
    if (rv == CKR_KEY_FUNCTION_NOT_PERMITTED || rv == CKR_KEY_TYPE_INCONSISTENT)
        return fail(s, ZET_E_P11_OPERATION,
                    std::string("the token refuses the ") + what +
                        " with this key, which this command needs (the key may be allowed to sign only); nothing is "
                        "written",
                    rv);
    return fail(s, ZET_E_P11_OPERATION, std::string("the token refused the ") + what + "; nothing is written", rv);
}

// One private-key operation of `mechanism` over `in`, right-aligned into `len` bytes of `out`.
int token_sign(zet_pkcs11_session& s, CK_MECHANISM_TYPE mechanism, const uint8_t* in, size_t in_len, uint8_t* out,
               size_t len, const char* what)
{
    CK_MECHANISM m = {mechanism, nullptr, 0};
    std::vector<uint8_t> made(len);
    CK_ULONG got = len;
    CK_RV rv;
    {
        watchdog::guard bounded(s.shown, s.bound, ("making the " + std::string(what)).c_str());
        rv = s.fn->C_SignInit(s.session, &m, s.key);
        if (rv == CKR_OK) rv = s.fn->C_Sign(s.session, const_cast<CK_BYTE_PTR>(in), in_len, made.data(), &got);
    }
    if (rv != CKR_OK) return operation_failed(s, what, rv);
    if (got > len) return fail(s, ZET_E_P11_OPERATION, std::string("the token's ") + what + " result is too long");
    memset(out, 0, len - got);
    memcpy(out + (len - got), made.data(), got);
    return 0;
}

}  // namespace

void zet_pkcs11_set_run(const char* program, const char* word)
{
    watchdog::run_program = program;
    watchdog::run_word = word;
}

bool zet_is_pkcs11_uri(const std::string& name) { return strncasecmp(name.c_str(), scheme, sizeof scheme - 1) == 0; }

std::string zet_pkcs11_shown(const std::string& name) { return zet_masked_text(name); }

const char* zet_pkcs11_run_word() { return watchdog::run_word; }

bool zet_is_pkcs11_failure(int code)
{
    return (code >= ZET_E_P11_URI && code <= ZET_E_P11_PIN_TOO_LONG) ||
           (code >= ZET_E_P11_PACKAGE_KEY && code <= ZET_E_P11_PACKAGE_MODULE) ||
           (code >= ZET_E_P11_TOKEN_FULL && code <= ZET_E_P11_TIMEOUT_SETTING) ||
           (code >= ZET_E_P11_RAW_NEEDED && code <= ZET_E_P11_NO_RSA_MECHANISM);
}

zet_pkcs11_key::zet_pkcs11_key() = default;
zet_pkcs11_key::~zet_pkcs11_key() = default;

int zet_pkcs11_key::open(const std::string& uri)
{
    s_ = std::make_unique<zet_pkcs11_session>();
    zet_pkcs11_session& s = *s_;
    CK_TOKEN_INFO token;
    if (int ret = connect(s, uri, false, token)) return ret;
    CK_OBJECT_CLASS* cls = nullptr;
    if (CK_ATTRIBUTE* a = p11_kit_uri_get_attribute(s.uri, CKA_CLASS); a && a->pValue && a->ulValueLen == sizeof(CK_OBJECT_CLASS))
        cls = static_cast<CK_OBJECT_CLASS*>(a->pValue);
    if (cls && *cls != CKO_PRIVATE_KEY)
        return fail(s, ZET_E_P11_NO_OBJECT, "the URI's type= names no private key; a private key signs");
    CK_KEY_TYPE rsa = CKK_RSA;
    std::vector<CK_OBJECT_HANDLE> keys;
    if (int ret = find_objects(s, CKO_PRIVATE_KEY, {{CKA_KEY_TYPE, &rsa, sizeof rsa}}, keys)) return ret;
    if (keys.empty())
        return fail(s, ZET_E_P11_NO_OBJECT,
                    "the token " + space_text(token.label, sizeof token.label) +
                        " holds no RSA private key that matches the URI's object and id");
    if (keys.size() > 1)
        return fail(s, ZET_E_P11_OBJECTS,
                    "more than one RSA private key in the token matches the URI; name one with object= and id=");
    s.key = keys[0];
    if (int ret = read_public(s, n_, e_)) return ret;
    if (n_.size() != 128 && n_.size() != 256 && n_.size() != 512)
        return fail(s, ZET_E_P11_KEY_LENGTH,
                    "the token's key has " + std::to_string(8 * n_.size()) + " bits; the formats take 1024, 2048 or 4096");

    CK_ULONG count = 0;
    std::vector<CK_MECHANISM_TYPE> mechanisms;
    if (CK_RV rv = s.fn->C_GetMechanismList(s.slot, nullptr, &count); rv == CKR_OK && count) {
        // p11-kit's client module (the way to a token shared over a socket), when it drops a
        // mechanism it cannot carry, moves the rest of the list down by one element too many and
        // so reads one element past the count it was handed: a spare element keeps that read in
        // the buffer.
        mechanisms.resize(count + 1);
        if (s.fn->C_GetMechanismList(s.slot, mechanisms.data(), &count) != CKR_OK) count = 0;
        mechanisms.resize(count);
    }
    for (CK_MECHANISM_TYPE m : mechanisms) {
        s.has_raw = s.has_raw || m == CKM_RSA_X_509;
        s.has_rsa_pkcs = s.has_rsa_pkcs || m == CKM_RSA_PKCS;
    }
    // Without the raw operation the key still signs; the commands that seal with it refuse such a
    // key by name before they start (zet_key_require_raw()).
    if (!s.has_raw && !s.has_rsa_pkcs)
        return fail(s, ZET_E_P11_NO_RSA_MECHANISM,
                    "the token offers neither CKM_RSA_PKCS nor CKM_RSA_X_509, so the key can make no signature");
    return 0;
}

bool zet_pkcs11_key::offers_raw() const { return s_ && s_->has_raw; }

const std::string& zet_pkcs11_key::shown() const
{
    static const std::string none;
    return s_ ? s_->shown : none;
}

int zet_pkcs11_key::sign_digest(const uint8_t hash[32], uint8_t* sig)
{
    if (!s_ || s_->key == CK_INVALID_HANDLE) return ZET_E_RSA_NO_KEY;
    std::vector<uint8_t> em(length());
    if (int ret = zet_rsa_pkcs1_encode_sha256(hash, em.data(), em.size())) return ret;
    if (!s_->has_rsa_pkcs) return raw_private(em.data(), sig);
    // The DigestInfo is the tail of the encoded block, after its 00 separator.
    constexpr size_t digest_info_len = 19 + 32;
    return token_sign(*s_, CKM_RSA_PKCS, em.data() + em.size() - digest_info_len, digest_info_len, sig, length(),
                      "signature (CKM_RSA_PKCS)");
}

int zet_pkcs11_key::raw_private(const uint8_t* in, uint8_t* out)
{
    if (!s_ || s_->key == CK_INVALID_HANDLE) return ZET_E_RSA_NO_KEY;
    return token_sign(*s_, CKM_RSA_X_509, in, length(), out, length(), "raw RSA operation (CKM_RSA_X_509)");
}

int zet_pkcs11_generate(const std::string& uri, unsigned bits, uint32_t exponent, std::vector<uint8_t>& n,
                        std::vector<uint8_t>& e)
{
    zet_pkcs11_session s;
    CK_TOKEN_INFO token;
    if (int ret = connect(s, uri, true, token)) return ret;
    CK_ATTRIBUTE* label = p11_kit_uri_get_attribute(s.uri, CKA_LABEL);
    if (!label || !label->pValue || label->ulValueLen == 0)
        return fail(s, ZET_E_P11_NO_LABEL, "the URI names no object= label for the new key");
    std::vector<CK_OBJECT_HANDLE> existing;
    CK_ATTRIBUTE by_label = *label;
    {
        // Any object of that label, whatever its class or id, is refused: a second key of one
        // label makes every later URI of it ambiguous.
        CK_RV rv = s.fn->C_FindObjectsInit(s.session, &by_label, 1);
        CK_OBJECT_HANDLE h;
        CK_ULONG got = 0;
        if (rv == CKR_OK) rv = s.fn->C_FindObjects(s.session, &h, 1, &got);
        s.fn->C_FindObjectsFinal(s.session);
        if (rv != CKR_OK) return fail(s, ZET_E_P11_GENERATE, "searching the token failed", rv);
        if (got > 0)
            return fail(s, ZET_E_P11_EXISTS,
                        "the token holds an object labelled " +
                            std::string(static_cast<const char*>(label->pValue), label->ulValueLen) +
                            " already; a key is never replaced");
    }
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ULONG modulus_bits = bits;
    uint8_t e_bytes[4] = {uint8_t(exponent >> 24), uint8_t(exponent >> 16), uint8_t(exponent >> 8), uint8_t(exponent)};
    size_t e_skip = 0;
    while (e_skip < 3 && e_bytes[e_skip] == 0) ++e_skip;
    std::vector<CK_ATTRIBUTE> pub = {{CKA_TOKEN, &yes, sizeof yes},
                                     {CKA_VERIFY, &yes, sizeof yes},
                                     {CKA_ENCRYPT, &yes, sizeof yes},
                                     {CKA_MODULUS_BITS, &modulus_bits, sizeof modulus_bits},
                                     {CKA_PUBLIC_EXPONENT, e_bytes + e_skip, 4 - e_skip},
                                     by_label};
    std::vector<CK_ATTRIBUTE> prv = {{CKA_TOKEN, &yes, sizeof yes},       {CKA_PRIVATE, &yes, sizeof yes},
                                     {CKA_SENSITIVE, &yes, sizeof yes},   {CKA_EXTRACTABLE, &no, sizeof no},
                                     {CKA_SIGN, &yes, sizeof yes},        {CKA_DECRYPT, &yes, sizeof yes},
                                     by_label};
    if (CK_ATTRIBUTE* id = p11_kit_uri_get_attribute(s.uri, CKA_ID); id && id->pValue) {
        pub.push_back(*id);
        prv.push_back(*id);
    }
    CK_MECHANISM m = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub_key = CK_INVALID_HANDLE;
    if (CK_RV rv = s.fn->C_GenerateKeyPair(s.session, &m, pub.data(), pub.size(), prv.data(), prv.size(), &pub_key,
                                           &s.key);
        rv != CKR_OK)
        return fail(s, ZET_E_P11_GENERATE, "the token failed to generate the " + std::to_string(bits) + "-bit key pair", rv);
    if (read_attribute(s, pub_key, CKA_MODULUS, n) != 0 || read_attribute(s, pub_key, CKA_PUBLIC_EXPONENT, e) != 0)
        return fail(s, ZET_E_P11_PUBLIC, "the new key's modulus and public exponent cannot be read");
    return 0;
}
