// --bl30enc and --bl40enc: encrypt a signed BL30 or BL40 file.
#include "boot/bl2_sig.h"
#include "boot/bl_enc.h"
#include "boot/boot_commands.h"
#include "boot/stage_options.h"
#include "util/options.h"

namespace {

// Both commands share one helper that fills a path record from the options and hands it to
// zet_stage_encrypt_files(), where the kind alone selects the cipher layout and key derivation.
int stage_enc(int argc, char** argv, int kind)
{
    const char* path[blenc_slot::count];
    if (int ret = zet_parse_options(argc, argv, blenc_option_names, path)) return ret;
    return zet_stage_encrypt_files(path, kind);
}

}  // namespace

int zet_bl30_enc(int argc, char** argv) { return stage_enc(argc, argv, signed_stage::kind_bl30); }
int zet_bl40_enc(int argc, char** argv) { return stage_enc(argc, argv, signed_stage::kind_bl40); }
