// SPDX-License-Identifier: Apache-2.0
// The command table, dispatch and help.
#pragma once

#include "util/reporter.h"

/** A command handler: gets the process's argc and argv, returns 0 or a failure code. */
using zet_handler = int (*)(int argc, char** argv, const zet_reporter& reporter);

/** One command word: its handler and its usage, for --help --word and for a command's usage error. */
struct zet_command {
    const char* word;     ///< command word, written as a long option: --word
    zet_handler handler;
    const char* usage;        ///< the command line behind "--word"
    const char* description;  ///< lines that follow it, each ending in a newline
    const char* required[3] = {};  ///< options the command cannot do without (null-terminated)
    int full_help = 0;             ///< place in the full help (1 to 6), 0 when it is left out
};

constexpr int zet_command_count = 37;

/** The command words in table order (the order an ambiguous word's candidates are named in). */
extern const zet_command zet_command_table[zet_command_count];

/** The command of `word` (a command word without dashes), or null. */
const zet_command* zet_command_of(const char* word);

/** Version banner printed by the help and version commands. */
extern const char* const zet_version_banner;
/** Program name used when argv[0] is missing, and the date and time this build was made. */
extern const char* const zet_program_name;
extern const char* const zet_build_date;
extern const char* const zet_build_time;

/** What zet_parse_command_word() returns for a word that names no command. */
constexpr int zet_no_command = -2;

/**
 * Takes the next command word of argv with getopt_long, continuing where the last parse stopped.
 * Returns its index in the table, -1 when no argument is left, or zet_no_command.
 */
int zet_parse_command_word(int argc, char** argv);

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

/**
 * --help [--word]: the banner, the usage of the six long-documented commands and then of every
 * other word; or the usage of one word.
 */
int zet_show_help(int argc, char** argv, const zet_reporter& reporter);

/** --version: the program's name, its version and, when the build knew it, the source revision. */
int zet_show_version(int argc, char** argv, const zet_reporter& reporter);
