// SPDX-License-Identifier: Apache-2.0
// The boot commands' handlers: options into the path record, the checks of the command line, and
// the hand-over to the command edge of the step.
#include "commands/boot_commands.h"

#include <cerrno>
#include <cstdio>
#include <span>
#include <string>

#include "format/boot_errors.h"
#include "commands/boot_loader_output.h"
#include "format/signed_stage.h"
#include "keys/pkcs11_signer.h"
#include "util/failure.h"
#include "util/file_handle.h"
#include "util/options.h"

namespace {

const char* const stage_sign_options[bl2sig_slot::count] = {
    "input", "zetuserkey", "userkey", "keymax", "aeskey", "output", "efuse", "skipsector", "level"};

const char* const stage_encrypt_options[blenc_slot::count] = {"input", "aeskey", "output", "level"};

const char* const boot_make_options[bootmk_slot::count] = {
    "bl2",    "bl30",   "bl31",   "bl32",   "bl33",   "bl3x",   "output", "userkey", "input", "level", "bl2usb",
    "ddrfw0", "ddrfw1", "ddrfw2", "ddrfw3", "ddrfw4", "ddrfw5", "ddrfw6", "ddrfw7", "ddrfw8", "ddrfw9"};

const char* const boot_sign_options[bootsig_slot::count] = {
    "input", "zetuserkey", "userkey", "rootkeymax", "aeskey", "output", "efuse", "skipsector", "level"};

// The signing commands want the command word and one option with its value at least, and a
// package comes with an input: four and six arguments in all.
constexpr int min_args = 4;
constexpr int min_args_with_package = 6;

// The stage and boot loader signers share the first slots of their path records.
static_assert(int(bl2sig_slot::input) == int(bootsig_slot::input) &&
              int(bl2sig_slot::zetuserkey) == int(bootsig_slot::zetuserkey) &&
              int(bl2sig_slot::userkey) == int(bootsig_slot::userkey));

int parse_signing(int argc, char** argv, std::span<const char* const> names, std::span<const char*> path,
                  int args_code, int key_args_code)
{
    if (argc < min_args) return args_code;
    if (int ret = zet_parse_options(argc, argv, names, path)) return ret;
    if (path[bl2sig_slot::zetuserkey] && argc < min_args_with_package) return key_args_code;
    return 0;
}

// The third-generation signers refuse a named input or key file that is not there (the slots up to
// `last`) and a command without --input.
int check_named_files(std::span<const char* const> names, std::span<const char*> path, int last, int file_code,
                      int no_input_code)
{
    for (int s = bl2sig_slot::input; s <= last; ++s) {
        // A key in a token is named by its URI, which is no file.
        const bool token_key = s == bl2sig_slot::userkey && path[s] && zet_is_pkcs11_uri(path[s]);
        if (path[s] && !token_key && !zet_file_exists(path[s])) {
            printf("zet log: error! Illegal [%s] %s\n", names[s], path[s]);
            return zet_fail(file_code, path[s], ENOENT);
        }
    }
    if (!path[bl2sig_slot::input]) {
        printf("zet log: error! Please set input first!");
        return zet_fail_what(no_input_code, "no --input given");
    }
    return 0;
}

// --bl2sig fails a short command line with codes of its own.
int stage_sig(int argc, char** argv, int kind)
{
    const bool bl2 = kind == signed_stage::kind_bl2;
    const char* path[bl2sig_slot::count];
    if (int ret = parse_signing(argc, argv, stage_sign_options, path, bl2 ? ZET_E_BL2SIG_ARGS : ZET_E_STAGESIG_ARGS,
                                bl2 ? ZET_E_BL2SIG_KEY_ARGS : ZET_E_STAGESIG_KEY_ARGS))
        return ret;
    return zet_stage_sign_files(path, kind);
}

int stage_enc(int argc, char** argv, int kind)
{
    const char* path[blenc_slot::count];
    if (int ret = zet_parse_options(argc, argv, stage_encrypt_options, path)) return ret;
    return zet_stage_encrypt_files(path, kind);
}

}  // namespace

int zet_bl2_sig_v3(int argc, char** argv, [[maybe_unused]] const zet_reporter& reporter)
{
    const char* path[bl2sig_slot::count];
    if (int ret = parse_signing(argc, argv, stage_sign_options, path, ZET_E_BL2SIG_ARGS, ZET_E_BL2SIG_KEY_ARGS))
        return ret;
    if (int ret = check_named_files(stage_sign_options, path, bl2sig_slot::keymax, ZET_E_BL2SIG3_FILE,
                                    ZET_E_BL2SIG3_NO_INPUT))
        return ret;
    std::string output;
    if (int ret = zet_boot_output_name(output, path[bl2sig_slot::output], path[bl2sig_slot::input], ".sig")) return ret;
    path[bl2sig_slot::output] = output.c_str();
    return zet_stage_sign_files(path, signed_stage::kind_bl2);
}

int zet_bl2_sig(int argc, char** argv, [[maybe_unused]] const zet_reporter& reporter) { return stage_sig(argc, argv, signed_stage::kind_bl2); }
int zet_bl30_sig(int argc, char** argv, [[maybe_unused]] const zet_reporter& reporter) { return stage_sig(argc, argv, signed_stage::kind_bl30); }
int zet_bl40_sig(int argc, char** argv, [[maybe_unused]] const zet_reporter& reporter) { return stage_sig(argc, argv, signed_stage::kind_bl40); }

int zet_bl2_enc(int argc, char** argv, [[maybe_unused]] const zet_reporter& reporter) { return stage_enc(argc, argv, signed_stage::kind_bl2); }
int zet_bl30_enc(int argc, char** argv, [[maybe_unused]] const zet_reporter& reporter) { return stage_enc(argc, argv, signed_stage::kind_bl30); }
int zet_bl40_enc(int argc, char** argv, [[maybe_unused]] const zet_reporter& reporter) { return stage_enc(argc, argv, signed_stage::kind_bl40); }

int zet_boot_make_v3(int argc, char** argv, const zet_reporter& reporter)
{
    const char* path[bootmk_slot::count];
    if (int ret = zet_parse_options(argc, argv, boot_make_options, path)) return ret;
    // An image without one of its stages or its DDR firmware does not boot: a named file that is
    // not there stops the command instead of leaving an empty slot behind.
    for (int s = bootmk_slot::bl30; s < bootmk_slot::count; ++s) {
        bool input_file = (s >= bootmk_slot::bl30 && s <= bootmk_slot::bl33) || s >= bootmk_slot::bl2usb;
        if (input_file && path[s] && !zet_file_exists(path[s])) {
            reporter.say("zet log : --%s [%s] does not exist!\n", boot_make_options[s], path[s]);
            return zet_fail(ZET_E_BOOTMK_NAMED_MISSING, path[s], ENOENT);
        }
    }
    return zet_boot_make_files(path, reporter);
}

int zet_boot_make(int argc, char** argv, const zet_reporter& reporter) { return zet_boot_make_v3(argc, argv, reporter); }

int zet_boot_sig_v3(int argc, char** argv, const zet_reporter& reporter)
{
    const char* path[bootsig_slot::count];
    if (int ret = parse_signing(argc, argv, boot_sign_options, path, ZET_E_BOOTSIG_ARGS, ZET_E_BOOTSIG_KEY_ARGS))
        return ret;
    if (int ret = check_named_files(boot_sign_options, path, bootsig_slot::rootkeymax, ZET_E_BOOTSIG_FILE,
                                    ZET_E_BOOTSIG_NO_INPUT))
        return ret;
    // The package signs and encrypts every part: another key named here would be passed over, and
    // the build would take the image for one made with it.
    for (int s : {int(bootsig_slot::userkey), int(bootsig_slot::rootkeymax), int(bootsig_slot::aeskey)}) {
        if (!path[s]) continue;
        reporter.say("zet log : error! --%s [%s] is not used: the key package gives every key!\n", boot_sign_options[s],
                     path[s]);
        // Without a package the key given in its place is what the user meant to sign with: say
        // which option it takes instead.
        const char* what = path[bootsig_slot::zetuserkey]
                               ? " is not used: the key package of --zetuserkey gives the key, the keymax and the AES "
                                 "key of every part; leave it out"
                               : " is not used: a boot loader is signed with a key package, which gives the key, the "
                                 "keymax and the AES key of every part, and --zetuserkey, which names it, is missing";
        return zet_fail_what(ZET_E_BOOTSIG_KEY_UNUSED, std::string("--") + boot_sign_options[s] + what, path[s]);
    }
    return zet_boot_sign_files(path, reporter);
}

int zet_boot_sig(int argc, char** argv, const zet_reporter& reporter) { return zet_boot_sig_v3(argc, argv, reporter); }
