// SPDX-License-Identifier: Apache-2.0
// The option-parsing helper every command handler uses, and the path-length limit.
#pragma once

#include <climits>
#include <cstddef>
#include <span>
#include <string>

#include "util/reporter.h"

/** Whole paths: as long as the system takes, PATH_MAX with its terminator. */
constexpr size_t zet_path_max = PATH_MAX - 1;

/** One option of a command: its name (without dashes), and whether the command needs it. */
struct zet_option {
    const char* name;
    /**
     * 0 for an option the command runs without. Otherwise the option is required, and this is its
     * place (1, 2, ...) among the required options that a failure without a better reason names, one
     * "missing required option" line each, in the order the command checks them.
     */
    int required = 0;
};

/**
 * Parses a command's long options into its path record with getopt_long: one slot per option in
 * list order, null when the option is absent, the last value when it is repeated. Every option
 * takes an argument. Parsing continues where the dispatcher left the parser (behind the command
 * word). Mistakes are refused, each with a failure note naming the word: an unknown option
 * (ZET_E_OPT_UNKNOWN), an abbreviation that fits several options (ZET_E_OPT_AMBIGUOUS), an option
 * without its value, or whose value is another of the command's options (ZET_E_OPT_NO_VALUE), an
 * argument that is no option (ZET_E_OPT_STRAY), and a value longer than zet_path_max
 * (ZET_E_OPT_TOO_LONG). Returns 0 or one of those codes; zet_usage_error() tells them apart.
 */
int zet_parse_options(int argc, char** argv, std::span<const zet_option> options, std::span<const char*> slots,
                      const zet_reporter& reporter = zet_reporter());

/**
 * Records why the word `word` ("--name" or "--name=value") takes none of `words`: one whose name
 * begins several of them is ambiguous (`ambiguous`, "ambiguous <kind> (fits --a, --b)"), anything
 * else unknown (`unknown`). Returns the code.
 */
int zet_refuse_long_word(const char* word, std::span<const char* const> words, const char* kind, int unknown,
                         int ambiguous);

/** True for the codes of a mistake in the command line itself (exit status 2). */
bool zet_usage_error(int code);

/**
 * The option names of the last zet_parse_options() call, in list order: the options its command
 * knows, which a test holds to the command table.
 */
std::span<const std::string> zet_known_options();

/** True when the last zet_parse_options() call took option `name` (given whole or abbreviated). */
bool zet_option_given(const char* name);

/**
 * Records that required option `name` (without dashes) was not given, for the reason line
 * "<command>: missing required option: --name", and returns `code`. The front end names a missing
 * required option of its command's list by itself; a handler calls this where it knows better (an option
 * required only together with another).
 */
int zet_missing_option(int code, const char* name);

/**
 * printf-formats a file name into `out`. Returns 0, or ZET_E_NAME_TOO_LONG (with a message) when
 * the name would be longer than zet_path_max; `out` is then left empty.
 */
int zet_make_name(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

/** The output name of a boot command: `given`, else `input` followed by `suffix`. Returns 0 or a code. */
inline int zet_boot_output_name(std::string& out, const char* given, const char* input, const char* suffix)
{
    if (!given) return zet_make_name(out, "%s%s", input, suffix);
    out = given;
    return 0;
}
