// SPDX-License-Identifier: Apache-2.0
// Dispatch: the command word, the run of its handler, the reason lines and the exit status.
#pragma once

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
