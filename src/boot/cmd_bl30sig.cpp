// --bl30sig and --bl40sig: sign a BL30 or BL40 co-processor image.
#include "boot/bl2_sig.h"
#include "boot/boot_commands.h"
#include "boot/boot_errors.h"
#include "boot/stage_options.h"
#include "util/options.h"

namespace {

// Turns the arguments of either command into a path record and passes it with the stage kind to
// zet_stage_sign_files(), once two argument counts have been checked.
constexpr int min_args = 4;
constexpr int min_args_with_package = 6;

int stage_sig(int argc, char** argv, int kind)
{
    if (argc < min_args) return ZET_E_STAGESIG_ARGS;
    const char* path[bl2sig_slot::count];
    if (int ret = zet_parse_options(argc, argv, bl2sig_option_names, path)) return ret;
    // Needs the parsed record: program, command, --zetuserkey and its value are 4 arguments,
    // enough for the first check but without an input.
    if (path[bl2sig_slot::zetuserkey] && argc < min_args_with_package) return ZET_E_STAGESIG_KEY_ARGS;
    return zet_stage_sign_files(path, kind);
}

}  // namespace

int zet_bl30_sig(int argc, char** argv) { return stage_sig(argc, argv, signed_stage::kind_bl30); }
int zet_bl40_sig(int argc, char** argv) { return stage_sig(argc, argv, signed_stage::kind_bl40); }
