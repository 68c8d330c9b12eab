// --pxpproc: a command word kept for the callers that name it; it has no work to do.
#include "efuse/efuse_commands.h"
#include "efuse/efuse_errors.h"
#include "util/options.h"

namespace {
enum slot { input, slot_count };
const char* const option_names[slot_count] = {"input"};
}  // namespace

int zet_pxp_proc(int argc, char** argv)
{
    const char* path[slot_count];
    if (int ret = zet_parse_options(argc, argv, option_names, path)) return ret;
    // Nothing is processed, so success would be a lie to the calling script.
    return ZET_E_PXPPROC;
}
