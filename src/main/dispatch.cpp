// main's work: seed the random generator, select the command from the first argument, run it.
#include <cstdio>
#include <cstdlib>
#include <getopt.h>

#include "boot/boot_commands.h"
#include "boot/boot_image_commands.h"
#include "efuse/efuse_commands.h"
#include "efuse/pattern_commands.h"
#include "image/image_commands.h"
#include "image/sign_commands.h"
#include "keys/key_commands.h"
#include "keys/rsa_commands.h"
#include "main/dispatch.h"
#include "main/main_errors.h"
#include "util/time_stamp.h"
#include "util/util_commands.h"
#include "verify/verify_commands.h"

const zet_command zet_command_table[35] = {
    {"sigchk", zet_sig_check},
    {"rsacheck", zet_rsa_check},
    {"rsagen", zet_rsa_gen},
    {"keysig", zet_key_sig},
    {"keybnd", zet_key_bnd},
    {"keysig3", zet_key_sig_v3},
    {"keybnd3", zet_key_bnd_v3},
    {"binsig", zet_bin_sig},
    {"bootsig", zet_boot_sig},
    {"bootsig3", zet_boot_sig_v3},
    {"imgsig", zet_img_sig},
    {"mksd", zet_mk_sd},
    {"sha", zet_sha},
    {"upgsig", zet_upgrade_sig},
    {"mkpsd", zet_mk_password},
    {"mkcusid", zet_mk_customer_id},
    {"bl2sig", zet_bl2_sig},
    {"bl2enc", zet_bl2_enc},
    {"bl2sig3", zet_bl2_sig_v3},
    {"bl2enc3", zet_bl2_enc},
    {"bl3enc", zet_bl3_enc},
    {"bl3sig", zet_bl3_sig},
    {"bl3sig3", zet_bl3_sig_v3},
    {"bootmk", zet_boot_make},
    {"bootmk3", zet_boot_make_v3},
    {"efsgen", zet_efuse_gen},
    {"efsgen3", zet_efuse_gen_v3},
    {"bin2hex", zet_bin2hex},
    {"efsproc", zet_efuse_process},
    {"bl30sig", zet_bl30_sig},
    {"bl30enc", zet_bl30_enc},
    {"bl40sig", zet_bl40_sig},
    {"bl40enc", zet_bl40_enc},
    {"pxpproc", zet_pxp_proc},
    {"help", zet_show_help},
};

namespace {

constexpr int command_count = 35;
constexpr int fallback_slot = 35;


}  // namespace

int zet_main(int argc, char** argv)
{
    // Distinct values make the parser report an abbreviation that fits several words as
    // ambiguous; with equal entries it would quietly take the first.
    option table[command_count + 1] = {};
    for (int i = 0; i < command_count; ++i) table[i] = {zet_command_table[i].word, no_argument, nullptr, 1 + i};

    time_t seed_time;
    int epoch = zet_source_date_epoch(&seed_time);
    if (epoch < 0) {
        printf("zet log : SOURCE_DATE_EPOCH must be a decimal number of seconds!\n");
        return ZET_E_MAIN_EPOCH;
    }
    if (epoch == 0) seed_time = time(nullptr);
    srandom(unsigned(seed_time));

    if (argc <= 1) return zet_show_help(argc, argv);

    // Only the command word is parsed here; the handler's own parse continues behind it.
    int index = -1;
    int c = getopt_long(2, argv, "", table, &index);
    if (c == -1) return zet_show_help(argc, argv);
    int slot = (index >= 0 && index < command_count) ? index : fallback_slot;

    int result;
    const char* word = slot == fallback_slot ? "help" : zet_command_table[slot].word;
    if (slot == fallback_slot)
        result = zet_show_help(argc, argv);
    else
        result = zet_command_table[slot].handler(argc, argv);

    if (result != 0) printf("%s %s fail[%d]!\n", argv[0] ? argv[0] : __g_InfoX__[0], word, result);
    return result;
}

int zet_exit_status(int code)
{
    if (code == 0) return 0;
    int status = code & 0xFF;
    return status ? status : 1;
}
