// --bl2sig and --bl2sig3: sign a BL2 binary into a signed BL2 file.
#include <cerrno>
#include <cstdio>
#include <span>
#include <string>

#include "boot/bl2_sig.h"
#include "boot/boot_commands.h"
#include "boot/boot_errors.h"
#include "boot/stage_options.h"
#include "util/file_handle.h"
#include "util/failure.h"
#include "util/options.h"

namespace {

// Both commands want the command word and one option with its value at least, and a package
// comes with an input: four and six arguments in all.
constexpr int min_args = 4;
constexpr int min_args_with_package = 6;

int parse(int argc, char** argv, const char* path[bl2sig_slot::count])
{
    if (argc < min_args) return ZET_E_BL2SIG_ARGS;
    if (int ret = zet_parse_options(argc, argv, bl2sig_option_names, std::span<const char*>(path, bl2sig_slot::count)))
        return ret;
    if (path[bl2sig_slot::zetuserkey] && argc < min_args_with_package) return ZET_E_BL2SIG_KEY_ARGS;
    return 0;
}

}  // namespace

int zet_bl2_sig(int argc, char** argv)
{
    const char* path[bl2sig_slot::count];
    if (int ret = parse(argc, argv, path)) return ret;
    return zet_stage_sign_files(path, signed_stage::kind_bl2);
}

int zet_bl2_sig_v3(int argc, char** argv)
{
    const char* path[bl2sig_slot::count];
    if (int ret = parse(argc, argv, path)) return ret;
    for (int s = bl2sig_slot::input; s <= bl2sig_slot::keymax; ++s) {
        if (path[s] && !zet_file_exists(path[s])) {
            printf("zet log: error! Illegal [%s] %s\n", bl2sig_option_names[s], path[s]);
            return zet_fail(ZET_E_BL2SIG3_FILE, path[s], ENOENT);
        }
    }
    if (!path[bl2sig_slot::input]) {
        printf("zet log: error! Please set input first!");
        return zet_fail_what(ZET_E_BL2SIG3_NO_INPUT, "no --input given");
    }
    std::string output;
    if (!path[bl2sig_slot::output]) {
        if (int ret = zet_make_name(output, "%s.sig", path[bl2sig_slot::input])) return ret;
        path[bl2sig_slot::output] = output.c_str();
    }
    return zet_stage_sign_files(path, signed_stage::kind_bl2);
}
