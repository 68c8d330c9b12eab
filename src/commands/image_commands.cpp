// SPDX-License-Identifier: Apache-2.0
// Handlers of the image commands: their options, the checks of the files named, and the defaults.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "format/bl3x_image.h"
#include "commands/image_commands.h"
#include "format/image_errors.h"
#include "format/key_file.h"
#include "format/key_package.h"
#include "format/secure_kernel_image.h"
#include "format/signed_binary.h"
#include "commands/upgrade_sig_files.h"
#include "keys/external_signer.h"
#include "util/failure.h"
#include "util/file_handle.h"
#include "util/input_file.h"
#include "util/options.h"
#include "util/output_file.h"
#include "util/fill_source.h"

namespace {


// Holds the failure codes that differ between the two signing commands. Each handler passes its
// own constant set, so parse_sign_options can run the same checks in the same order for both and
// still return a code that names the command.
struct sign_codes {
    int args;    // no arguments
    int no_key;  // no --zetuserkey; 0: reported as an illegal key, with code `key`
    int key;     // --zetuserkey does not exist
    int input;   // no --input, or it does not exist
};

// Both files must exist; the output defaults to "<input>.encrypt". Neither may be the output.
int parse_sign_options(const zet_command_line& line, const sign_codes& codes, const char* (&path)[sign_slot::count],
                       std::string& out, const zet_reporter& reporter)
{
    if (line.argc <= 1) return codes.args;
    if (int ret = line.parse(path)) return ret;
    const char* package = path[sign_slot::zetuserkey];
    // With a zero no_key this line is passed over and a missing key falls to the next check, which
    // logs "(null)" and returns codes.key. With a nonzero one the command returns here without a
    // log line.
    if (!package && codes.no_key) return zet_missing_option(codes.no_key, "zetuserkey");
    if (!package || !zet_file_exists(package)) {
        reporter.say("zet log: error! Illegal key [%s]\n", package ? package : "(null)");
        return package ? zet_fail(codes.key, package, ENOENT) : zet_missing_option(codes.key, "zetuserkey");
    }
    const char* in = path[sign_slot::input];
    if (!in || !zet_file_exists(in)) {
        reporter.say("zet log: error! Illegal [%s] %s\n", sign_options[sign_slot::input].name, in ? in : "(null)");
        return in ? zet_fail(codes.input, in, ENOENT) : zet_missing_option(codes.input, "input");
    }
    if (path[sign_slot::output])
        out = path[sign_slot::output];
    else if (int ret = zet_make_name(out, "%s.encrypt", in))
        return ret;
    // Even the default name can hit the key package: --input a with --zetuserkey a.encrypt makes
    // the output "a.encrypt". So both inputs are compared, whichever way the name was made, before
    // the handler opens anything for writing.
    if (int ret = zet_check_output_not_input(out.c_str(), in)) return ret;
    return zet_check_output_not_input(out.c_str(), package);
}

// The content digest needs whole 16-byte blocks, so both files are checked for that up front.
int check_upgsig_file(const char* const* paths, int slot, int missing, int bad_size, const zet_reporter& reporter)
{
    const char* name = upgsig_options[slot].name;
    // Not tested for null here: zet_upgrade_sig calls this only once both required options are
    // known to be present.
    const char* path = paths[slot];
    if (!zet_file_exists(path)) {
        reporter.say("zet log: error! Illegal [%s] %s\n", name, path);
        return zet_fail(missing, path, ENOENT);
    }
    // A size of 4096 leaves 0 and passes; 4100 leaves 4 and is refused. A size of 0 passes this
    // test too.
    if (zet_file_size(path) % 16) {
        reporter.say("zet log: error! Illegal file size [%s] \n", path);
        return zet_fail(bad_size, path);
    }
    return 0;
}

}  // namespace

// Everything that can refuse the inputs (options, package, raw key, opening the input) runs before
// the output is opened. The payload is then streamed into the output, the upgrade signature is
// appended to that same output, and the commit comes last.
int zet_bin_sig(const zet_command_line& line, const zet_reporter& reporter)
{
    const char* path[sign_slot::count];
    std::string out;
    constexpr sign_codes codes = {ZET_E_BINSIG_ARGS, 0, ZET_E_BINSIG_KEY, ZET_E_BINSIG_INPUT};
    if (int ret = parse_sign_options(line, codes, path, out, reporter)) return ret;
    const char* in = path[sign_slot::input];
    zet_external_signer_needs_raw("the payload's control block and the upgrade signature");
    zet_fill_source& fill = zet_run_fill_source();
    // Set ahead of the first use of `fill`, which then serves the payload build and the upgrade
    // signature in turn.
    fill.at(zet_draw_point::binary_signing);

    zet_key_package pkg;
    if (int ret = zet_upgrade_package_load(path[sign_slot::zetuserkey], pkg, ZET_E_BINSIG_KEY_READ)) {
        // Only a wrong package size gets a log line; other load failures return their code alone.
        if (ret == ZET_E_UPG_PACKAGE_SIZE) reporter.say("zet log : upg fail with Ln=%d\n", ret);
        return ret;
    }
    if (int ret = zet_key_require_raw(pkg.user_key, "the binary's upgrade signature")) return ret;
    zet_input_file src;
    if (int ret = src.open(in, ZET_E_PAYLOAD_SEAL_READ)) return ret;
    zet_output_file dst;
    if (int ret = dst.open(out, zet_output_mode::normal, ZET_E_BINSIG_WRITE)) return ret;

    zet_bulk_sink sink(dst, ZET_E_BINSIG_WRITE);
    if (int ret = zet_signed_binary_build_stream(zet_bulk_source(src.stream(), 0, src.size(), in, ZET_E_PAYLOAD_SEAL_READ),
                                                 in, pkg, fill, sink, reporter))
        return ret;
    // Works on `dst` itself, so the signed binary must already have gone into it.
    if (int ret = zet_append_upgrade_sig(dst, pkg, fill, ZET_E_BINSIG_WRITE)) {
        reporter.say("zet log : upg fail with Ln=%d\n", ret);
        return ret;
    }
    // The commit's result is the command's result. Each earlier return leaves the output
    // uncommitted.
    return dst.commit();
}

// Follows the same course as zet_bin_sig with the kernel image builder. The input is opened before
// the package is loaded, so when neither can be used the input's code is the one returned.
int zet_img_sig(const zet_command_line& line, const zet_reporter& reporter)
{
    const char* path[sign_slot::count];
    std::string out;
    constexpr sign_codes codes = {ZET_E_IMGSIG_ARGS, ZET_E_IMGSIG_NO_KEY, ZET_E_IMGSIG_KEY, ZET_E_IMGSIG_INPUT};
    if (int ret = parse_sign_options(line, codes, path, out, reporter)) return ret;
    const char* in = path[sign_slot::input];
    zet_external_signer_needs_raw("the upgrade signature");
    // Streams from the input into the output writer: no other file is made.
    zet_fill_source& fill = zet_run_fill_source();
    zet_input_file src;
    if (int ret = src.open(in, ZET_E_IMGSIG_OPEN)) return ret;
    zet_key_package pkg;
    if (int ret = zet_upgrade_package_load(path[sign_slot::zetuserkey], pkg, ZET_E_IMGSIG_KEY_READ)) return ret;
    if (int ret = zet_key_require_raw(pkg.user_key, "the image's upgrade signature")) return ret;
    // Opened only after the package has loaded and its user key has passed the raw check, so a
    // refused key never gets as far as the output.
    zet_output_file dst;
    if (int ret = dst.open(out, zet_output_mode::normal, ZET_E_IMGSIG_WRITE)) return ret;
    zet_bulk_sink sink(dst, ZET_E_IMGSIG_WRITE);
    if (int ret = zet_kernel_image_sign_stream(zet_bulk_source(src.stream(), 0, src.size(), in, ZET_E_IMGSIG_OPEN), in,
                                               pkg, fill, sink, reporter))
        return ret;
    if (int ret = zet_append_upgrade_sig(dst, pkg, fill, ZET_E_IMGSIG_WRITE)) return ret;
    return dst.commit();
}

// Failures after the parse are kept in `ret` instead of returned at once, so that each reaches the
// closing pass or fail line. A parse failure returns before that line.
int zet_upgrade_sig(const zet_command_line& line, const zet_reporter& reporter)
{
    const char* path[upgsig_slot::count];
    if (int ret = line.parse(path)) return ret;

    // Stays false until both files have passed their checks, so a bad file is logged as "signature
    // fail" even when verification was asked for.
    bool verify = false;
    int ret = 0;
    // The input is looked at first: with both options missing, only the input is noted.
    if (!path[upgsig_slot::file])
        ret = zet_missing_option(ZET_E_UPG_FILE, "input");
    else if (!path[upgsig_slot::zetuserkey])
        ret = zet_missing_option(ZET_E_UPG_PACKAGE, "zetuserkey");
    if (ret == 0)
        ret = check_upgsig_file(path, upgsig_slot::file, ZET_E_UPGSIG_INPUT, ZET_E_UPGSIG_INPUT_SIZE, reporter);
    if (ret == 0)
        ret = check_upgsig_file(path, upgsig_slot::zetuserkey, ZET_E_UPGSIG_KEY, ZET_E_UPGSIG_KEY_SIZE, reporter);
    if (ret == 0) {
        const char* option = path[upgsig_slot::option];
        // The match is exact and case-sensitive; a missing option or another word counts as
        // signing here. The result picks the log wording and the signer requirement, while
        // zet_upgrade_sig_file gets the whole path record, option included.
        verify = option && strcmp(option, zet_upgrade_verify_word) == 0;
        if (!verify) zet_external_signer_needs_raw("the upgrade signature");
        ret = zet_upgrade_sig_file(path, reporter);
    }
    reporter.say("zet log: upgrade %s %s!\n", verify ? "signature verify" : "signature", ret ? "fail" : "pass");
    return ret;
}
