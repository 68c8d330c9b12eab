// --binsig: an arbitrary binary encrypted with a random key, sealed with the key package, cut down
// to the key digest, the sealed control block and the payload, and given an upgrade signature.
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "image/image_errors.h"
#include "image/payload_seal.h"
#include "image/sign_commands.h"
#include "image/upgrade_sig.h"
#include "util/file_handle.h"
#include "util/file_helpers.h"
#include "util/guards.h"
#include "util/options.h"

namespace {

namespace binsig_slot {
enum : int { input, zetuserkey, output, count };
}
const char* const option_names[binsig_slot::count] = {"input", "zetuserkey", "output"};

std::string enc_name(const char* input, int r)
{
    char number[16];
    snprintf(number, sizeof number, "%d", r);
    return std::string(input) + "." + number + ".enc";
}

int bin_sig_file(const char* in, const char* package, const char* out)
{
    if (int ret = zet_check_output_not_input(out, in)) return ret;
    if (int ret = zet_check_output_not_input(out, package)) return ret;

    // "<input>.<16-bit number>.enc" and that name with ".sig", sharing one number.
    std::vector<zet_temp_file> temps;
    if (int ret = zet_temp_create_set(
            temps, {[in](int r) { return enc_name(in, r); }, [in](int r) { return enc_name(in, r) + ".sig"; }},
            zet_temp_draw_rand16))
        return ret;
    const char* enc = temps[0].c_str();
    const char* sig = temps[1].c_str();
    if (int ret = zet_seal_payload(in, enc, sig, package, 512)) return ret;

    zet_file_ptr src = zet_open(sig, "rb");
    const long long body = zet_file_size(sig) - (long long)sealed_payload::key_digest;
    if (!src || body > INT_MAX || fseek(src.get(), long(sealed_payload::key_digest), SEEK_SET) != 0)
        return ZET_E_BINSIG_WRITE;
    zet_file_ptr dst = zet_create_file(out, zet_create::truncate);
    if (!dst) return ZET_E_BINSIG_OUTPUT_CREATE;
    zet_output_guard guard(out);
    if (zet_file_copy(src.get(), dst.get(), int(body)) != 0 || !zet_close_checked(dst)) return ZET_E_BINSIG_WRITE;
    src.reset();
    for (auto& t : temps) t.remove_now();

    const char* upg[upgsig_slot::count] = {out, package, nullptr};
    if (int ret = zet_upgrade_sig_file(upg)) {
        printf("zet log : upg fail with Ln=%d\n", ret);
        return ret;
    }
    guard.finish();
    return 0;
}

}  // namespace

int zet_bin_sig(int argc, char** argv)
{
    if (argc <= 1) return ZET_E_BINSIG_ARGS;
    const char* path[binsig_slot::count];
    if (int ret = zet_parse_options(argc, argv, option_names, path)) return ret;

    const char* package = path[binsig_slot::zetuserkey];
    if (!package || !zet_file_exists(package)) {
        printf("zet log: error! Illegal key [%s]\n", package ? package : "(null)");
        return ZET_E_BINSIG_KEY;
    }
    const char* in = path[binsig_slot::input];
    if (!in || !zet_file_exists(in)) {
        printf("zet log: error! Illegal [%s] %s\n", option_names[binsig_slot::input], in ? in : "(null)");
        return ZET_E_BINSIG_INPUT;
    }
    std::string out;
    if (path[binsig_slot::output])
        out = path[binsig_slot::output];
    else if (int ret = zet_make_name(out, "%s.encrypt", in))
        return ret;
    return bin_sig_file(in, package, out.c_str());
}
