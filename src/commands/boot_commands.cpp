// SPDX-License-Identifier: Apache-2.0
// The boot loader commands' handlers: options into the path record, the checks of the command
// line, and the hand-over to the command edge of the step; and what the stage signers share with them.
#include "commands/boot_commands.h"

#include <cerrno>
#include <cstdio>
#include <span>
#include <string>

#include "format/boot_errors.h"
#include "commands/boot_loader_output.h"
#include "keys/external_signer.h"
#include "keys/pkcs11_signer.h"
#include "util/failure.h"
#include "util/file_handle.h"
#include "util/options.h"

namespace {

// The signing commands want the command word and one option with its value at least, and a
// package comes with an input: four and six arguments in all.
constexpr int min_args = 4;
constexpr int min_args_with_package = 6;

static_assert(int(signing_slot::input) == int(bootsig_slot::input) &&
              int(signing_slot::zetuserkey) == int(bootsig_slot::zetuserkey) &&
              int(signing_slot::userkey) == int(bootsig_slot::userkey));

}  // namespace

int zet_parse_signing(const zet_command_line& line, std::span<const char*> path, int args_code, int key_args_code)
{
    if (line.argc < min_args) return args_code;
    if (int ret = line.parse(path)) return ret;
    if (path[signing_slot::zetuserkey] && line.argc < min_args_with_package) return key_args_code;
    return 0;
}

int zet_check_named_files(std::span<const zet_option> options, std::span<const char*> path, int last, int file_code,
                          int no_input_code, const zet_reporter& reporter)
{
    for (int s = signing_slot::input; s <= last; ++s) {
        // A key in a token is named by its URI, which is no file.
        const bool token_key = s == signing_slot::userkey && path[s] && zet_is_pkcs11_uri(path[s]);
        if (path[s] && !token_key && !zet_file_exists(path[s])) {
            reporter.say("zet log: error! Illegal [%s] %s\n", options[s].name, path[s]);
            return zet_fail(file_code, path[s], ENOENT);
        }
    }
    if (!path[signing_slot::input]) {
        reporter.say("zet log: error! Please set input first!");
        return zet_fail_what(no_input_code, "no --input given");
    }
    return 0;
}

int zet_boot_make_v3(const zet_command_line& line, const zet_reporter& reporter)
{
    const char* path[bootmk_slot::count];
    if (int ret = line.parse(path)) return ret;
    zet_external_signer_needs_raw("the boot loader's upgrade signature");
    // An image without one of its stages or its DDR firmware does not boot: a named file that is
    // not there stops the command instead of leaving an empty slot behind.
    for (int s = bootmk_slot::bl30; s < bootmk_slot::count; ++s) {
        bool input_file = (s >= bootmk_slot::bl30 && s <= bootmk_slot::bl33) || s >= bootmk_slot::bl2usb;
        if (input_file && path[s] && !zet_file_exists(path[s])) {
            reporter.say("zet log : --%s [%s] does not exist!\n", boot_make_options[s].name, path[s]);
            return zet_fail(ZET_E_BOOTMK_NAMED_MISSING, path[s], ENOENT);
        }
    }
    return zet_boot_make_files(path, reporter);
}

int zet_boot_make(const zet_command_line& line, const zet_reporter& reporter) { return zet_boot_make_v3(line, reporter); }

int zet_boot_sig_v3(const zet_command_line& line, const zet_reporter& reporter)
{
    const char* path[bootsig_slot::count];
    if (int ret = zet_parse_signing(line, path, ZET_E_BOOTSIG_ARGS, ZET_E_BOOTSIG_KEY_ARGS))
        return ret;
    zet_external_signer_needs_raw("the boot loader's upgrade signature");
    if (int ret = zet_check_named_files(line.options, path, bootsig_slot::rootkeymax, ZET_E_BOOTSIG_FILE,
                                        ZET_E_BOOTSIG_NO_INPUT, reporter))
        return ret;
    // The package signs and encrypts every part: another key named here would be passed over, and
    // the build would take the image for one made with it.
    for (int s : {int(bootsig_slot::userkey), int(bootsig_slot::rootkeymax), int(bootsig_slot::aeskey)}) {
        if (!path[s]) continue;
        reporter.say("zet log : error! --%s [%s] is not used: the key package gives every key!\n",
                     boot_sign_options[s].name, path[s]);
        // Without a package the key given in its place is what the user meant to sign with: say
        // which option it takes instead.
        const char* what = path[bootsig_slot::zetuserkey]
                               ? " is not used: the key package of --zetuserkey gives the key, the keymax and the AES "
                                 "key of every part; leave it out"
                               : " is not used: a boot loader is signed with a key package, which gives the key, the "
                                 "keymax and the AES key of every part, and --zetuserkey, which names it, is missing";
        return zet_fail_what(ZET_E_BOOTSIG_KEY_UNUSED, std::string("--") + boot_sign_options[s].name + what, path[s]);
    }
    return zet_boot_sign_files(path, reporter);
}

int zet_boot_sig(const zet_command_line& line, const zet_reporter& reporter) { return zet_boot_sig_v3(line, reporter); }
