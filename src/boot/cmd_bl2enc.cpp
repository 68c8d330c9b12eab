// --bl2enc and --bl2enc3 (one handler): encrypt a signed BL2 file.
#include "boot/bl2_sig.h"
#include "boot/bl_enc.h"
#include "boot/boot_commands.h"
#include "boot/stage_options.h"
#include "util/options.h"

int zet_bl2_enc(int argc, char** argv)
{
    const char* path[blenc_slot::count];
    if (int ret = zet_parse_options(argc, argv, blenc_option_names, path)) return ret;
    return zet_stage_encrypt_files(path, signed_stage::kind_bl2);
}
