// --bootmk and --bootmk3: assemble a boot loader image from its parts.
#include <cerrno>
#include <cstdio>
#include <getopt.h>

#include <span>

#include "boot/boot_errors.h"
#include "boot/boot_image_commands.h"
#include "boot/boot_make.h"
#include "util/file_handle.h"
#include "util/failure.h"
#include "util/options.h"

namespace {

const char* const option_names[bootmk_slot::count] = {
    "bl2",    "bl30",   "bl31",   "bl32",   "bl33",   "bl3x",   "output", "userkey", "input", "level", "bl2usb",
    "ddrfw0", "ddrfw1", "ddrfw2", "ddrfw3", "ddrfw4", "ddrfw5", "ddrfw6", "ddrfw7", "ddrfw8", "ddrfw9"};

// The parser's position behind the command word, where a handler that hands over starts again.
constexpr int first_option = 2;

int parse(int argc, char** argv, const char* path[bootmk_slot::count])
{
    return zet_parse_options(argc, argv, option_names, std::span<const char*>(path, bootmk_slot::count));
}

}  // namespace

int zet_boot_make_v3(int argc, char** argv)
{
    const char* path[bootmk_slot::count];
    if (int ret = parse(argc, argv, path)) return ret;
    // An image without one of its stages or its DDR firmware does not boot: a named file that is
    // not there stops the command instead of leaving an empty slot behind.
    for (int s = bootmk_slot::bl30; s < bootmk_slot::count; ++s) {
        bool input_file = (s >= bootmk_slot::bl30 && s <= bootmk_slot::bl33) || s >= bootmk_slot::bl2usb;
        if (input_file && path[s] && !zet_file_exists(path[s])) {
            printf("zet log : --%s [%s] does not exist!\n", option_names[s], path[s]);
            return zet_fail(ZET_E_BOOTMK_NAMED_MISSING, path[s], ENOENT);
        }
    }
    return zet_boot_make_files_v3(path);
}

int zet_boot_make(int argc, char** argv)
{
    const char* path[bootmk_slot::count];
    if (int ret = parse(argc, argv, path)) return ret;
    optind = first_option;
    return zet_boot_make_v3(argc, argv);
}
