// SPDX-License-Identifier: Apache-2.0
// main's work: seed the run's fill source, select the command from the first argument, run it, and
// tell the user why it failed.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <new>
#include <string>
#include <unistd.h>

#include "keys/external_signer.h"
#include "keys/pkcs11_signer.h"
#include "main/command_table.h"
#include "main/dispatch.h"
#include "main/legacy_draws.h"
#include "main/main_errors.h"
#include "util/checked_stdout.h"
#include "util/failure.h"
#include "util/fill_source.h"
#include "util/options.h"
#include "util/output_file.h"
#include "util/run_inputs.h"
#include "util/time_stamp.h"

namespace {

const char* const program_name = "zet_encrypt_tqv";

// What a signal handler writes, made before the command runs: the handler may call nothing that
// formats or allocates. The dispositions before the command are restored after it: a process that
// runs several commands (the fuzz targets) keeps its own handlers between them.
struct signal_report {
    int number;
    char reason[128];
    size_t reason_size;
    struct sigaction previous;
};
signal_report signal_reports[] = {{SIGINT, {}, 0, {}}, {SIGTERM, {}, 0, {}}, {SIGHUP, {}, 0, {}}};
char signal_fail_line[PATH_MAX + 64];
size_t signal_fail_size;

void write_all(int fd, const char* p, size_t n)
{
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= size_t(w);
    }
}

void write_text(int fd, const char* text) { write_all(fd, text, strlen(text)); }

// The end of the reason line: what the run leaves. Outputs are committed with the signals held
// back, so a set is either all in this list or none of it.
void write_what_is_left(int fd)
{
    const int committed = zet_committed_count();
    if (committed == 0) {
        write_text(fd, "; files this run made are removed\n");
        return;
    }
    write_text(fd, "; committed before it and kept whole: ");
    for (int i = 0; i < committed && i < zet_cleanup_slots; ++i) {
        if (i) write_text(fd, ", ");
        write_text(fd, zet_committed_name(i));
    }
    if (committed > zet_cleanup_slots) write_text(fd, ", ...");
    write_text(fd, "; every other file this run made is removed\n");
}

extern "C" void on_signal(int number)
{
    zet_cleanup_run();
    for (const auto& r : signal_reports) {
        if (r.number != number) continue;
        write_all(STDOUT_FILENO, signal_fail_line, signal_fail_size);
        write_all(STDERR_FILENO, r.reason, r.reason_size);
        write_what_is_left(STDERR_FILENO);
    }
    _exit(128 + number);
}

void catch_signals(const char* program, const char* word)
{
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // One report only: a second signal waits until the first handler has ended the process.
    for (const auto& r : signal_reports) sigaddset(&sa.sa_mask, r.number);
    int n = snprintf(signal_fail_line, sizeof signal_fail_line, "%s %s fail[%d]!\n", program, word,
                     int(ZET_E_MAIN_INTERRUPTED));
    signal_fail_size = n < 0 ? 0 : std::min(size_t(n), sizeof signal_fail_line - 1);
    for (auto& r : signal_reports) {
        n = snprintf(r.reason, sizeof r.reason, "%s: %s: interrupted by signal %d (%s)",
                     program_name, word, r.number, sigabbrev_np(r.number) ? sigabbrev_np(r.number) : "?");
        r.reason_size = n < 0 ? 0 : std::min(size_t(n), sizeof r.reason - 1);
        sigaction(r.number, &sa, &r.previous);
    }
}

void release_signals()
{
    for (const auto& r : signal_reports) sigaction(r.number, &r.previous, nullptr);
}

// A write to a closed pipe and one beyond the file-size limit (ulimit -f) would kill the process
// by default: no fail line, no reason, and the temporary files of the run left behind. Ignored,
// they fail the write with EPIPE or EFBIG, which the output writer and the check of standard
// output report like any other write error. The dispositions before the run are restored after it.
class write_signals_ignored {
public:
    write_signals_ignored()
    {
        struct sigaction sa = {};
        sa.sa_handler = SIG_IGN;
        sigemptyset(&sa.sa_mask);
        for (size_t i = 0; i < std::size(numbers); ++i) sigaction(numbers[i], &sa, &previous[i]);
    }
    ~write_signals_ignored()
    {
        for (size_t i = 0; i < std::size(numbers); ++i) sigaction(numbers[i], &previous[i], nullptr);
    }
    write_signals_ignored(const write_signals_ignored&) = delete;
    write_signals_ignored& operator=(const write_signals_ignored&) = delete;

private:
    static constexpr int numbers[] = {SIGPIPE, SIGXFSZ};
    struct sigaction previous[std::size(numbers)];
};

// The handler, with an allocation that fails anywhere in it turned into a failure of its own: the
// stack is unwound first, so the output writers have removed their temporary files.
int run_handler(const zet_command& command, int argc, char** argv)
{
    zet_allocation_failed(0);
    try {
        const zet_reporter reporter;
        return command.handler({argc, argv, command.options, reporter}, reporter);
    } catch (const std::bad_alloc&) {
        const size_t asked = zet_failed_allocation_size();
        return zet_fail_what(ZET_E_MAIN_NO_MEMORY,
                             asked ? "out of memory: " + std::to_string(asked) + " bytes could not be allocated"
                                   : std::string("out of memory"));
    }
}

// The code's description; one that starts with the command word ("bin2hex: ...") loses it, as the
// reason line names the command already.
std::string describe(int code, const char* word)
{
    const zet_error_info* e = zet_error_find(code);
    if (!e) return "failed with code " + std::to_string(code) + ", which has no description";
    std::string text = e->text;
    std::string prefix = word ? std::string(word) + ": " : std::string();
    if (!prefix.empty() && text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
    return text;
}

// The reason line(s) on standard error: the failing step's note when it gave the final code,
// otherwise the code's description, and for a command a missing required option and the usage.
void print_reason(const char* program, const char* word, int code)
{
    std::string head = std::string(program_name) + ": ";
    if (word) head += std::string(word) + ": ";
    const zet_failure_note& note = zet_failure();
    const zet_command* command = zet_command_of(word);
    if (note.code == code) {
        std::string line = head + (note.what.empty() ? describe(code, word) : note.what);
        if (!note.path.empty()) line += ": " + note.path;
        if (note.error) line += std::string(": ") + strerror(note.error);
        fprintf(stderr, "%s\n", line.c_str());
    } else {
        for (int place = 1; command && zet_required_option(*command, place); ++place) {
            const char* name = zet_required_option(*command, place)->name;
            if (!zet_option_given(name))
                fprintf(stderr, "%smissing required option: --%s\n", head.c_str(), name);
        }
        fprintf(stderr, "%s%s\n", head.c_str(), describe(code, word).c_str());
    }
    if (zet_exit_status(code) != 2) return;
    if (command)
        fprintf(stderr, "usage: %s --%s %s\n", program, command->word, command->usage);
    else
        fprintf(stderr, "usage: %s --command [options]  (%s --help [--command] shows them)\n", program, program);
}

}  // namespace

int zet_parse_command_word(int argc, char** argv)
{
    // Distinct values make the parser report an abbreviation that fits several words as
    // ambiguous; with equal entries it would quietly take the first.
    option table[zet_command_count + 1] = {};
    for (int i = 0; i < zet_command_count; ++i) table[i] = {zet_command_table[i].word, no_argument, nullptr, 1 + i};
    // The parser's own diagnostics are replaced by the reason line.
    const int saved_opterr = opterr;
    opterr = 0;
    int index = -1;
    int c = getopt_long(argc, argv, "", table, &index);
    opterr = saved_opterr;
    if (c == -1) return -1;
    return c == '?' || c <= 0 || index < 0 || index >= zet_command_count ? zet_no_command : index;
}

int zet_refuse_command_word(const char* word)
{
    const char* value = word && word[0] == '-' && word[1] == '-' ? strchr(word, '=') : nullptr;
    if (value && zet_command_of(std::string(word + 2, value).c_str()))
        return zet_fail_what(ZET_E_MAIN_UNKNOWN_COMMAND, "a command word takes no value", word);
    const char* words[zet_command_count];
    for (int i = 0; i < zet_command_count; ++i) words[i] = zet_command_table[i].word;
    return zet_refuse_long_word(word, words, "command", ZET_E_MAIN_UNKNOWN_COMMAND, ZET_E_MAIN_AMBIGUOUS_COMMAND);
}

namespace {

// What zet_main() does apart from the checks of the whole run; `word` is set to the command word
// once a command is selected.
int select_and_run(int argc, char** argv, const char* program, const char*& word)
{
    time_t seed_time;
    int epoch = zet_source_date_epoch(&seed_time);
    if (epoch < 0) {
        printf("zet log : SOURCE_DATE_EPOCH must be a decimal number of seconds!\n");
        const char* value = getenv("SOURCE_DATE_EPOCH");
        print_reason(program, nullptr,
                     zet_fail(ZET_E_MAIN_EPOCH, std::string("SOURCE_DATE_EPOCH=") + (value ? value : "")));
        return ZET_E_MAIN_EPOCH;
    }
    if (epoch == 0) seed_time = time(nullptr);
    // The fill bytes and stamps of the run come from a generator of their own, seeded as the C
    // library's once was; a library that calls rand() cannot move them.
    zet_fill_source& fill = zet_run_fill_source();
    fill.reseed(unsigned(seed_time));
    fill.set_hook(zet_legacy_draws);

    const zet_reporter reporter;
    const zet_command_line whole = {argc, argv, {}, reporter};
    if (argc <= 1) return zet_show_help(whole, reporter);

    // A command word without its dashes, or anything else in its place, used to print the help
    // and exit 0, so a build script took the command for done.
    const char* first = argv[1];
    int refused = 0;
    if (strcmp(first, "--") == 0) {
        if (argc == 2) return zet_show_help(whole, reporter);
        refused = zet_fail(ZET_E_MAIN_STRAY, argv[2]);
    } else if (first[0] != '-' || !first[1]) {
        if (zet_command_of(first))
            refused =
                zet_fail_what(ZET_E_MAIN_BARE_WORD, "command words are written as options", "--" + std::string(first));
        else
            refused = zet_fail_what(ZET_E_MAIN_UNKNOWN_COMMAND, "unknown command (commands are written as --word)", first);
    }

    // Only the command word is parsed here; the handler's own parse continues behind it.
    int index = refused ? -1 : zet_parse_command_word(2, argv);
    if (!refused && index < 0) refused = zet_refuse_command_word(first);
    if (refused) {
        print_reason(program, nullptr, refused);
        return refused;
    }

    word = zet_command_table[index].word;
    zet_committed_reset();
    zet_run_inputs_reset();
    catch_signals(program, word);
    zet_pkcs11_set_run(program, word);
    zet_run_external_signer() = zet_external_signer_from_env();
    zet_failure_clear();
    zet_failure_line_to_stderr(false);  // each run starts with the fail line on standard output
    int result = run_handler(zet_command_table[index], argc, argv);
    // Once the command has returned, its outputs are committed or removed: a signal now is no
    // longer the command's to report.
    release_signals();
    zet_run_inputs_reset();

    if (result != 0) {
        fflush(stdout);
        fprintf(zet_failure_line_on_stderr() ? stderr : stdout, "%s %s fail[%d]!\n", program, word, result);
        fflush(stdout);
        print_reason(program, word, result);
    }
    return result;
}

}  // namespace

int zet_main(int argc, char** argv)
{
    const char* program = argv[0] ? argv[0] : zet_program_name;
    write_signals_ignored ignored;
    zet_checked_stdout out;
    const char* word = nullptr;
    int result = select_and_run(argc, argv, program, word);

    // What a command prints is part of its work (for --info and --sigchk the report is all of it):
    // a run whose standard output could not be written fails, with the reason on standard error,
    // which still reaches the user when standard output does not. A failure of the command itself
    // keeps its code and gets the second reason below its own.
    if (int error = out.check()) {
        zet_fail(ZET_E_MAIN_STDOUT, {}, error);
        if (result == 0) {
            result = ZET_E_MAIN_STDOUT;
            if (word) fprintf(zet_failure_line_on_stderr() ? stderr : stdout, "%s %s fail[%d]!\n", program, word, result);
            fflush(stdout);
        }
        print_reason(program, word, ZET_E_MAIN_STDOUT);
    }
    out.finish();
    return result;
}

int zet_exit_status(int code)
{
    if (code == 0) return 0;
    switch (code) {
    case ZET_E_MAIN_UNKNOWN_COMMAND:
    case ZET_E_MAIN_AMBIGUOUS_COMMAND:
    case ZET_E_MAIN_BARE_WORD:
    case ZET_E_MAIN_STRAY:
        return 2;
    default:
        return zet_usage_error(code) ? 2 : 1;
    }
}
