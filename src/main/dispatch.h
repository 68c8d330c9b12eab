// The command table, dispatch and help.
#pragma once

#include <span>

/** A command handler: gets the process's argc and argv, returns 0 or a failure code. */
using zet_handler = int (*)(int argc, char** argv);

struct zet_command {
    const char* word;     ///< command word, written as a long option: --word
    zet_handler handler;
};

/** The 35 command words in table order; the last is the help. */
extern const zet_command zet_command_table[35];

/** Version banner and build identity: source unit name, build date, build time. */
extern const char* const __g_Info__;
extern const char* const __g_InfoX__[3];

/** The usage of one command word, for --help --word and for a command's usage error. */
struct zet_usage {
    const char* word;
    const char* usage;        ///< the command line, from "--word" on
    const char* description;  ///< lines that follow it, each ending in a newline
    const char* required[3] = {};  ///< options the command cannot do without (null-terminated)
    bool in_full_help = false;
};

/** Every command word's usage, in the order of the full help for those that appear there. */
std::span<const zet_usage> zet_usage_table();

/** The usage of `word` (a command word without dashes), or null. */
const zet_usage* zet_usage_of(const char* word);

/**
 * Records why `word` (as given, e.g. "--bl2") names no command: one that fits several commands is
 * ambiguous (ZET_E_MAIN_AMBIGUOUS_COMMAND), anything else unknown (ZET_E_MAIN_UNKNOWN_COMMAND).
 * Returns the code.
 */
int zet_refuse_command_word(const char* word);

/**
 * Selects the command from the first argument, runs it and reports a failure: the fail line on
 * standard output, the reason line(s) on standard error. SIGINT, SIGTERM and SIGHUP during a
 * command remove what the run created, report the same way and end the process with 128 + N.
 */
int zet_main(int argc, char** argv);

/** Process exit status for a handler's code: 0 success, 2 a usage error, 1 every other failure. */
int zet_exit_status(int code);

/** --help [--word]: the banner and the usage of the six documented commands, or of one word. */
int zet_show_help(int argc, char** argv);
