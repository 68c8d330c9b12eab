// --imgsig: an Android boot image into a secure kernel image.
#include <cerrno>
#include <cstdio>
#include <string>

#include "image/image_errors.h"
#include "image/kernel_img.h"
#include "image/sign_commands.h"
#include "util/failure.h"
#include "util/file_handle.h"
#include "util/options.h"

namespace {
// Names stand in imgsig_slot order; the input message below also indexes this table by slot.
const char* const option_names[imgsig_slot::count] = {"input", "zetuserkey", "output"};
}

int zet_img_sig(int argc, char** argv)
{
    if (argc <= 1) return ZET_E_IMGSIG_ARGS;
    const char* path[imgsig_slot::count];
    if (int ret = zet_parse_options(argc, argv, option_names, path)) return ret;

    const char* package = path[imgsig_slot::zetuserkey];
    // A missing key option and a key path that does not exist return different codes, while for
    // the input both cases share ZET_E_IMGSIG_INPUT.
    if (!package) return zet_missing_option(ZET_E_IMGSIG_NO_KEY, "zetuserkey");
    if (!zet_file_exists(package)) {
        printf("zet log: error! Illegal key [%s]\n", package);
        return zet_fail(ZET_E_IMGSIG_KEY, package, ENOENT);
    }
    const char* in = path[imgsig_slot::input];
    if (!in || !zet_file_exists(in)) {
        printf("zet log: error! Illegal [%s] %s\n", option_names[imgsig_slot::input], in ? in : "(null)");
        return in ? zet_fail(ZET_E_IMGSIG_INPUT, in, ENOENT) : zet_missing_option(ZET_E_IMGSIG_INPUT, "input");
    }
    // Must live until zet_img_sig_file returns, since the output slot may point at its characters.
    // Without --output, boot.img becomes boot.img.encrypt.
    std::string out;
    if (!path[imgsig_slot::output]) {
        if (int ret = zet_make_name(out, "%s.encrypt", in)) return ret;
        path[imgsig_slot::output] = out.c_str();
    }
    return zet_img_sig_file(path);
}
