// --bootsig and --bootsig3: re-sign and encrypt a whole boot loader image with a key package.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <span>

#include "boot/boot_errors.h"
#include "boot/boot_image_commands.h"
#include "boot/boot_sig.h"
#include "util/file_handle.h"
#include "util/failure.h"
#include "util/options.h"

namespace {

// Checks the options of a whole-image signing command, then hands the path record to
// zet_boot_sig_file_v3(). Both commands end there: zet_boot_sig() runs the checks, rewinds the
// option parser and calls zet_boot_sig_v3(), which parses and checks the same arguments again into
// a record of its own.
const char* const option_names[bootsig_slot::count] = {"input",  "zetuserkey", "userkey",    "rootkeymax", "aeskey",
                                                       "output", "efuse",      "skipsector", "level"};

// The command word and one option with its value at least; a package comes with an input.
constexpr int min_args = 4;
constexpr int min_args_with_package = 6;
constexpr int first_option = 2;

int parse_and_check(int argc, char** argv, const char* path[bootsig_slot::count])
{
    if (argc < min_args) return ZET_E_BOOTSIG_ARGS;
    if (int ret = zet_parse_options(argc, argv, option_names, std::span<const char*>(path, bootsig_slot::count)))
        return ret;
    if (path[bootsig_slot::zetuserkey] && argc < min_args_with_package) return ZET_E_BOOTSIG_KEY_ARGS;
    // Covers the slots from input to rootkeymax, so these must stay consecutive. An option not
    // given is null and passes, which is why a missing input needs its own test below.
    for (int s = bootsig_slot::input; s <= bootsig_slot::rootkeymax; ++s) {
        if (path[s] && !zet_file_exists(path[s])) {
            printf("zet log: error! Illegal [%s] %s\n", option_names[s], path[s]);
            return zet_fail(ZET_E_BOOTSIG_FILE, path[s], ENOENT);
        }
    }
    if (!path[bootsig_slot::input]) {
        printf("zet log: error! Please set input first!");
        return zet_fail_what(ZET_E_BOOTSIG_NO_INPUT, "no --input given");
    }
    return 0;
}

}  // namespace

int zet_boot_sig_v3(int argc, char** argv)
{
    const char* path[bootsig_slot::count];
    if (int ret = parse_and_check(argc, argv, path)) return ret;
    return zet_boot_sig_file_v3(path);
}

int zet_boot_sig(int argc, char** argv)
{
    const char* path[bootsig_slot::count];
    if (int ret = parse_and_check(argc, argv, path)) return ret;
    // The parser's position is the global optind, so it goes back to 2, behind the program name
    // and command word, before the same arguments are parsed a second time.
    optind = first_option;
    return zet_boot_sig_v3(argc, argv);
}
