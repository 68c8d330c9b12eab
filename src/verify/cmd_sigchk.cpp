// --sigchk: proves, before flashing, that a signed boot loader passes the boot chain of a pattern.
#include <cstdio>
#include <cstring>
#include <span>

#include "util/file_handle.h"
#include "util/options.h"
#include "verify/sig_check.h"
#include "verify/verify_commands.h"
#include "verify/verify_errors.h"

namespace {
// Indexed by sigchk_slot, as is the path array filled from it, so the order here must follow the
// slot values.
const char* const option_names[sigchk_slot::count] = {"efuse", "uboot", "kernel", "level"};
}

int zet_sig_check(int argc, char** argv)
{
    // Zeroed so that an option left off the command line can be told by its null pointer.
    const char* path[sigchk_slot::count] = {};
    if (int ret = zet_parse_options(argc, argv, option_names, path)) return ret;
    const struct {
        int slot, code;
    } inputs[] = {{sigchk_slot::efuse, ZET_E_SIGCHK_EFUSE}, {sigchk_slot::uboot, ZET_E_SIGCHK_UBOOT}};
    // The efuse pattern is tested first, so when both files are missing its code is the one
    // returned.
    for (const auto& in : inputs) {
        if (!zet_file_exists(path[in.slot])) {
            printf("zet log : illegal file %s\n", path[in.slot] ? path[in.slot] : "(null)");
            return in.code;
        }
    }
    const char* level = path[sigchk_slot::level];
    // Only the exact, case-sensitive text "v3" picks the third-generation check; a missing level
    // or another spelling such as "V3" runs zet_secure_boot.
    return level && std::strcmp(level, "v3") == 0 ? zet_secure_boot_v3(path) : zet_secure_boot(path);
}
