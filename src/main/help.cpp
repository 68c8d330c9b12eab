// SPDX-License-Identifier: Apache-2.0
// --help and --version.
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <string_view>

#include "main/command_table.h"
#include "main/dispatch.h"
#include "main/main_errors.h"
#include "main/revision.h"
#include "main/version.h"
#include "util/failure.h"

const char* const zet_version_banner = "ZETORIN-R57B-SIG-module : Ver-" ZET_VERSION;
const char* const zet_program_name = "zet_encrypt_tqv";
const char* const zet_build_date = __DATE__;
const char* const zet_build_time = __TIME__;

int zet_show_help(const zet_command_line& line, const zet_reporter& reporter)
{
    const int argc = line.argc;
    char** const argv = line.argv;
    int selected = -1;
    if (argc > 2) {
        // Continues behind the command word, where the dispatcher's parse stopped.
        selected = zet_parse_command_word(argc, argv);
        if (selected == zet_no_command) return zet_refuse_command_word(argv[optind - 1]);
        // One topic at most, and nothing that is no option.
        if (selected >= 0 && zet_parse_command_word(argc, argv) != -1)
            return zet_fail(ZET_E_MAIN_STRAY, argv[optind - 1]);
        if (optind < argc) return zet_fail(ZET_E_MAIN_STRAY, argv[optind]);
        // --help --help: the whole help.
        if (selected >= 0 && zet_command_table[selected].handler == zet_show_help) selected = -1;
    }

    const char* program = (argv && argv[0]) ? argv[0] : zet_program_name;
    reporter.say("\n\t%s Built on %s %s\n", zet_version_banner, zet_build_date, zet_build_time);
    if (selected >= 0) {
        const zet_command& c = zet_command_table[selected];
        reporter.say("\n\t%s --%s %s\n%s\n", program, c.word, c.usage, c.description);
    } else {
        for (int place = 1; place <= 6; ++place)
            for (const auto& c : zet_command_table)
                if (c.full_help == place) reporter.say("\n\t%s --%s %s\n%s", program, c.word, c.usage, c.description);
        // The six long texts come first and keep their bytes, for the scripts that read them.
        for (const auto& c : zet_command_table)
            if (c.full_help == 0) reporter.say("\n\t%s --%s %s\n%s", program, c.word, c.usage, c.description);
    }
    return 0;
}

int zet_show_version(const zet_command_line& line, const zet_reporter& reporter)
{
    if (line.argc > 2) return zet_fail(ZET_E_MAIN_STRAY, line.argv[2]);
    // Both come from the banner, so --version and --help never disagree.
    const std::string_view banner = zet_version_banner;
    const size_t sep = banner.find(" : ");
    const size_t ver = banner.find("Ver-");
    const std::string_view module = banner.substr(0, sep);
    const std::string_view version = ver == banner.npos ? banner : banner.substr(ver + 4);
    const char* revision = ZET_REVISION;
    reporter.say("%s %.*s (%.*s%s%s)\n", zet_program_name, int(version.size()), version.data(), int(module.size()),
           module.data(), revision[0] ? ", revision " : "", revision);
    return 0;
}
