// --bl3enc: encrypt a payload into an encrypted BL3x file.
#include "image/bl3_enc.h"
#include "image/image_commands.h"
#include "image/image_errors.h"
#include "util/options.h"

namespace {
// path is indexed by bl3enc_slot, so these names must stay in that enum's order.
const char* const option_names[bl3enc_slot::count] = {"input", "aeskey", "output", "uclcompact", "compress"};
}

int zet_bl3_enc(int argc, char** argv)
{
    const char* path[bl3enc_slot::count];
    if (int ret = zet_parse_options(argc, argv, option_names, path)) return ret;
    // Without an input the run stops here; the other four options are passed on unchecked.
    if (!path[bl3enc_slot::input]) return zet_missing_option(ZET_E_BL3ENC_INPUT, "input");
    return zet_bl3_enc_file(path);
}
