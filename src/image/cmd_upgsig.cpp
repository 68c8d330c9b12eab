// --upgsig: append an upgrade signature to a file, or check the one it ends with.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "image/image_errors.h"
#include "image/sign_commands.h"
#include "image/upgrade_sig.h"
#include "util/failure.h"
#include "util/file_handle.h"
#include "util/options.h"

namespace {

const char* const option_names[] = {"input", "zetuserkey", "option"};
static_assert(sizeof option_names / sizeof *option_names == upgsig_slot::count);

// The content digest needs whole 16-byte blocks, so both files are checked for that up front.
int check_file(const char* name, const char* path, int missing, int bad_size)
{
    if (!path) return 0;  // the worker reports a missing slot
    if (!zet_file_exists(path)) {
        printf("zet log: error! Illegal [%s] %s\n", name, path);
        return zet_fail(missing, path, ENOENT);
    }
    if (zet_file_size(path) % 16) {
        printf("zet log: error! Illegal file size [%s] \n", path);
        return zet_fail(bad_size, path);
    }
    return 0;
}

}  // namespace

int zet_upgrade_sig(int argc, char** argv)
{
    const char* path[upgsig_slot::count];
    if (int ret = zet_parse_options(argc, argv, option_names, path)) return ret;

    bool verify = false;
    int ret = 0;
    if (!path[upgsig_slot::file])
        ret = zet_missing_option(ZET_E_UPG_FILE, "input");
    else if (!path[upgsig_slot::zetuserkey])
        ret = zet_missing_option(ZET_E_UPG_PACKAGE, "zetuserkey");
    if (ret == 0)
        ret = check_file(option_names[upgsig_slot::file], path[upgsig_slot::file], ZET_E_UPGSIG_INPUT,
                         ZET_E_UPGSIG_INPUT_SIZE);
    if (ret == 0)
        ret = check_file(option_names[upgsig_slot::zetuserkey], path[upgsig_slot::zetuserkey], ZET_E_UPGSIG_KEY,
                         ZET_E_UPGSIG_KEY_SIZE);
    if (ret == 0) {
        const char* option = path[upgsig_slot::option];
        verify = option && strcmp(option, zet_upgrade_verify_word) == 0;
        ret = zet_upgrade_sig_file(path);
    }
    printf("zet log: upgrade %s %s!\n", verify ? "signature verify" : "signature", ret ? "fail" : "pass");
    return ret;
}
