// SPDX-License-Identifier: Apache-2.0
// The command table: one row per command word, which the dispatcher, --help and the reason lines
// read, and against which the tests hold the manual page, the manual and the bash completion.
#pragma once

#include <span>

#include "commands/command_line.h"

/** One command word: its options, its usage and its handler. */
struct zet_command {
    const char* word;                     ///< command word, written as a long option: --word
    std::span<const zet_option> options;  ///< what its handler parses, slot = index; and which it needs
    const char* usage;                    ///< the command line behind "--word"
    const char* description;              ///< lines that follow it, each ending in a newline
    int full_help;                        ///< place in the full help (1 to 6), 0 when it is left out
    zet_handler handler;
};

constexpr int zet_command_count = 37;

/** The command words in table order (the order an ambiguous word's candidates are named in). */
extern const zet_command zet_command_table[zet_command_count];

/** The command of `word` (a command word without dashes), or null. */
const zet_command* zet_command_of(const char* word);

/**
 * The required option of `command` that a reason line names in place `place` (1, 2, ...), or
 * null when it has fewer required options.
 */
const zet_option* zet_required_option(const zet_command& command, int place);

// The handlers of the table's own words, in help.cpp.

/**
 * --help [--word]: the banner, the usage of the six long-documented commands and then of every
 * other word; or the usage of one word.
 */
int zet_show_help(const zet_command_line& line, const zet_reporter& reporter);

/** --version: the program's name, its version and, when the build knew it, the source revision. */
int zet_show_version(const zet_command_line& line, const zet_reporter& reporter);
