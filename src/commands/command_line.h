// SPDX-License-Identifier: Apache-2.0
// What a command handler is given: the process's arguments and the option list of its command's
// row in the command table, which its parse uses.
#pragma once

#include <span>

#include "util/options.h"
#include "util/reporter.h"

struct zet_command_line {
    int argc;
    char** argv;
    std::span<const zet_option> options;  ///< the command's options; slot = index
    zet_reporter reporter;                ///< what the parse says of a refused value goes through it

    /**
     * Parses the options behind the command word into `slots` (one per option, in list order), as
     * zet_parse_options() does. Returns 0 or its code.
     */
    int parse(std::span<const char*> slots) const { return zet_parse_options(argc, argv, options, slots, reporter); }

    /**
     * The same options over other arguments (a handler that takes a word out before it parses),
     * with the parse speaking through `speaks`.
     */
    zet_command_line with_args(int other_argc, char** other_argv, const zet_reporter& speaks) const
    {
        return {other_argc, other_argv, options, speaks};
    }
};

/** A command handler: returns 0 or a failure code; every line it prints goes through `reporter`. */
using zet_handler = int (*)(const zet_command_line& line, const zet_reporter& reporter);
