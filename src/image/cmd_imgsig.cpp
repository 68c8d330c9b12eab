// --imgsig: an Android boot image into a secure kernel image.
#include <cstdio>
#include <string>

#include "image/image_errors.h"
#include "image/kernel_img.h"
#include "image/sign_commands.h"
#include "util/file_handle.h"
#include "util/options.h"

namespace {
const char* const option_names[imgsig_slot::count] = {"input", "zetuserkey", "output"};
}

int zet_img_sig(int argc, char** argv)
{
    if (argc <= 1) return ZET_E_IMGSIG_ARGS;
    const char* path[imgsig_slot::count];
    if (int ret = zet_parse_options(argc, argv, option_names, path)) return ret;

    const char* package = path[imgsig_slot::zetuserkey];
    if (!package) return ZET_E_IMGSIG_NO_KEY;
    if (!zet_file_exists(package)) {
        printf("zet log: error! Illegal key [%s]\n", package);
        return ZET_E_IMGSIG_KEY;
    }
    const char* in = path[imgsig_slot::input];
    if (!in || !zet_file_exists(in)) {
        printf("zet log: error! Illegal [%s] %s\n", option_names[imgsig_slot::input], in ? in : "(null)");
        return ZET_E_IMGSIG_INPUT;
    }
    std::string out;
    if (!path[imgsig_slot::output]) {
        if (int ret = zet_make_name(out, "%s.encrypt", in)) return ret;
        path[imgsig_slot::output] = out.c_str();
    }
    return zet_img_sig_file(path);
}
