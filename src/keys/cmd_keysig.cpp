// --keysig and --keysig3: the signed keymax from up to four root and four user keys.
#include <cstdio>

#include "keys/key_commands.h"
#include "keys/keymax_errors.h"
#include "keys/keymax_sign.h"
#include "util/file_handle.h"
#include "util/options.h"

namespace {

const char* const option_names[keysig_slot::count] = {"rkey1", "rkey2", "rkey3", "rkey4", "ukey1", "ukey2",
                                                      "ukey3", "ukey4", "skey",  "output", "level"};

int keysig(int argc, char** argv)
{
    if (argc < 8) return ZET_E_KEYSIG_ARGS;
    const char* path[keysig_slot::count];
    if (int ret = zet_parse_options(argc, argv, option_names, path)) return ret;
    for (int i = keysig_slot::rkey1; i <= keysig_slot::ukey4; ++i) {
        // Missing keys of a matrix repeat its first key.
        if (!path[i]) path[i] = path[i < keysig_slot::ukey1 ? keysig_slot::rkey1 : keysig_slot::ukey1];
        if (!zet_file_exists(path[i])) {
            printf("zet log: error! Illegal key file %s\n", path[i] ? path[i] : "(null)");
            return ZET_E_KEYSIG_KEY_FILE;
        }
    }
    return zet_key_max_sig_v3(path);
}

}  // namespace

int zet_key_sig(int argc, char** argv) { return keysig(argc, argv); }
int zet_key_sig_v3(int argc, char** argv) { return keysig(argc, argv); }
