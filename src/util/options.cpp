// SPDX-License-Identifier: Apache-2.0
#include "util/options.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <vector>

#include "util/failure.h"
#include "util/reporter.h"
#include "util/run_inputs.h"
#include "util/util_errors.h"

namespace {

// The options the last parse took, for the front end's reason line about a missing one, and all
// the options it knew.
std::vector<std::string> given_names;
std::vector<std::string> known_names;

// The name a long-option word spells: "--outptu=x" gives "outptu".
std::string long_name(const char* word)
{
    const char* name = word + 2;
    const char* eq = strchr(name, '=');
    return eq ? std::string(name, size_t(eq - name)) : std::string(name);
}

// Options whose values are no file the run reads: the outputs (--output, and the key files of
// --rsagen) and plain values. Every other option's value is an input that no output of the run may
// replace, also where the command accepts the option and does not use it.
const char* const not_input_options[] = {"output", "ned",    "nex",  "nxd",        "txt",      "aes",   "keylen",
                                         "exp",    "token",  "level", "skipsector", "option",   "debug", "size",
                                         "type",   "password", "customerid", "compress", "uclcompact",
                                         "request"};

bool names_an_input(const char* name)
{
    for (const char* n : not_input_options)
        if (strcmp(n, name) == 0) return false;
    return true;
}

bool is_long_word(const char* word) { return word && word[0] == '-' && word[1] == '-' && word[2]; }

// A word the parser refused: an abbreviation of several options, or no option of this command.
int refuse_word(const char* word, int short_option, std::span<const char* const> names)
{
    if (!short_option) return zet_refuse_long_word(word, names, "option", ZET_E_OPT_UNKNOWN, ZET_E_OPT_AMBIGUOUS);
    const char text[] = {'-', char(short_option), '\0'};
    return zet_fail(ZET_E_OPT_UNKNOWN, text);
}

// A value that is itself one of the command's options means the option before it lost its value
// ("--output --input x"); taking it as a file name would write an output named "--input".
bool names_an_option(const char* value, std::span<const char* const> names)
{
    if (!is_long_word(value)) return false;
    const std::string name = long_name(value);
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

int zet_parse_options(int argc, char** argv, std::span<const zet_option> options, std::span<const char*> slots,
                      const zet_reporter& reporter)
{
    std::vector<const char*> names;
    names.reserve(options.size());
    for (const zet_option& o : options) names.push_back(o.name);
    // Values above every character: the parser reports a bad argument as '?' or ':', and no
    // option of a long table may be taken for such a report.
    constexpr int first_value = 0x100;
    std::vector<option> table;
    table.reserve(names.size() + 1);
    for (size_t i = 0; i < names.size(); ++i)
        table.push_back({names[i], required_argument, nullptr, first_value + int(i)});
    table.push_back({nullptr, 0, nullptr, 0});

    for (auto& s : slots) s = nullptr;
    given_names.clear();
    known_names.assign(names.begin(), names.end());
    // The parser's own diagnostics are replaced by the failure note, which names the command.
    const int saved_opterr = opterr;
    opterr = 0;
    int ret = 0;
    for (;;) {
        int index = -1;
        int c = getopt_long(argc, argv, ":", table.data(), &index);
        if (c == -1) break;
        if (c == ':') {
            int i = optopt - first_value;
            ret = zet_fail(ZET_E_OPT_NO_VALUE, i >= 0 && size_t(i) < names.size() ? "--" + std::string(names[i]) : "");
            break;
        }
        if (c == '?' || index < 0 || size_t(index) >= names.size()) {
            ret = refuse_word(optind > 0 && optind <= argc ? argv[optind - 1] : nullptr, c == '?' ? optopt : 0, names);
            break;
        }
        if (names_an_option(optarg, names)) {
            ret = zet_fail(ZET_E_OPT_NO_VALUE, "--" + std::string(names[index]));
            break;
        }
        if (optarg && strlen(optarg) > zet_path_max) {
            reporter.say("zet log : value of --%s is longer than %zu characters!\n", names[index], zet_path_max);
            ret = zet_fail_what(ZET_E_OPT_TOO_LONG, "value longer than " + std::to_string(zet_path_max) + " characters",
                                "--" + std::string(names[index]));
            break;
        }
        given_names.emplace_back(names[index]);
        if (size_t(index) < slots.size()) slots[index] = optarg;
    }
    opterr = saved_opterr;
    // The parser moves every non-option behind the options; what is left there belongs to no option.
    if (ret == 0 && optind < argc) ret = zet_fail(ZET_E_OPT_STRAY, argv[optind]);
    if (ret)
        for (auto& s : slots) s = nullptr;
    zet_run_inputs_reset();
    for (size_t i = 0; i < slots.size() && i < names.size(); ++i)
        if (slots[i] && names_an_input(names[i])) zet_run_input_add("--" + std::string(names[i]), slots[i]);
    return ret;
}

int zet_refuse_long_word(const char* word, std::span<const char* const> words, const char* kind, int unknown,
                         int ambiguous)
{
    if (!is_long_word(word)) return zet_fail(unknown, word ? word : "");
    const std::string name = long_name(word);
    std::string fits;
    int count = 0;
    for (const char* w : words)
        if (strncmp(w, name.c_str(), name.size()) == 0) fits += (count++ ? ", --" : "--") + std::string(w);
    if (count > 1)
        return zet_fail_what(ambiguous, std::string("ambiguous ") + kind + " (fits " + fits + ")", "--" + name);
    return zet_fail(unknown, "--" + name);
}

bool zet_usage_error(int code)
{
    switch (code) {
    case ZET_E_OPT_UNKNOWN:
    case ZET_E_OPT_AMBIGUOUS:
    case ZET_E_OPT_NO_VALUE:
    case ZET_E_OPT_STRAY:
    case ZET_E_OPT_TOO_LONG:
    case ZET_E_SAME_FILE:  // an output named as an input of the same run
    case ZET_E_SAME_OUTPUT:  // two outputs of the run named as one file
        return true;
    default:
        return false;
    }
}

std::span<const std::string> zet_known_options() { return known_names; }

bool zet_option_given(const char* name)
{
    return std::find(given_names.begin(), given_names.end(), name) != given_names.end();
}

int zet_missing_option(int code, const char* name)
{
    return zet_fail_what(code, "missing required option", std::string("--") + (name ? name : ""));
}

int zet_make_name(std::string& out, const char* fmt, ...)
{
    char buf[zet_path_max + 2];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0 || size_t(n) > zet_path_max) {
        out.clear();
        zet_reporter().say("zet log : file name too long (more than %zu characters)!\n", zet_path_max);
        return n < 0 ? ZET_E_NAME_TOO_LONG : zet_fail_what(ZET_E_NAME_TOO_LONG, "file name longer than " +
                                                              std::to_string(zet_path_max) + " characters");
    }
    out.assign(buf, size_t(n));
    return 0;
}
