// --binsig: an arbitrary binary encrypted with a random key, sealed with the key package, cut down
// to the key digest, the sealed control block and the payload, and given an upgrade signature.
#include <cerrno>
#include <cstdio>
#include <string>

#include "image/image_errors.h"
#include "image/payload_seal.h"
#include "image/sign_commands.h"
#include "image/upgrade_sig.h"
#include "keys/key_package.h"
#include "keys/signer.h"
#include "util/failure.h"
#include "util/file_handle.h"
#include "util/input_file.h"
#include "util/options.h"
#include "util/output_file.h"

namespace {

namespace binsig_slot {
enum : int { input, zetuserkey, output, count };
}
const char* const option_names[binsig_slot::count] = {"input", "zetuserkey", "output"};

int bin_sig_file(const char* in, const char* package, const char* out)
{
    if (int ret = zet_check_output_not_input(out, in)) return ret;
    if (int ret = zet_check_output_not_input(out, package)) return ret;
    // The encrypted and sealed files were once made under names that shared one number; the draw
    // stays so the bytes that follow come out the same.
    zet_temp_draw_rand16();

    // A bare key file could seal the payload, but the upgrade signature needs a whole package.
    if (zet_file_size(package) != (long long)key_package::size) {
        printf("zet log : upg fail with Ln=%d\n", int(ZET_E_UPG_PACKAGE_SIZE));
        return zet_fail_what(ZET_E_UPG_PACKAGE_SIZE, "not a key package (6976 bytes)", package);
    }
    zet_key_package pkg;
    if (int ret = zet_upgrade_package_load(package, pkg, ZET_E_BINSIG_KEY_READ)) return ret;
    zet_input_file src;
    if (int ret = src.open(in, ZET_E_PSEAL_READ)) return ret;
    zet_output_file dst;
    if (int ret = dst.open(out, zet_output_mode::normal, ZET_E_BINSIG_WRITE)) return ret;

    // [key digest | sealed control block | encrypted payload | upgrade signature]
    uint8_t key_digest[sealed_payload::key_digest_size] = {};
    if (int ret = dst.write(key_digest, sizeof key_digest)) return ret;
    const zet_signer signer = pkg.signer();
    zet_payload_seal_request request;
    request.signer = &signer;
    request.key_record_source = pkg.bytes;
    request.name = in;
    {
        zet_bulk_sink piece(dst, ZET_E_BINSIG_WRITE);
        if (int ret = zet_seal_payload_stream(zet_bulk_source(src.stream(), 0, src.size(), in, ZET_E_PSEAL_READ),
                                              request, piece, key_digest, nullptr))
            return ret;
    }
    errno = 0;
    if (fseeko(dst.stream(), 0, SEEK_SET) != 0) return zet_fail(ZET_E_BINSIG_WRITE, out, errno ? errno : ESPIPE);
    if (int ret = dst.write(key_digest, sizeof key_digest)) return ret;
    if (int ret = zet_append_upgrade_sig(dst, pkg, ZET_E_BINSIG_WRITE)) {
        printf("zet log : upg fail with Ln=%d\n", ret);
        return ret;
    }
    return dst.commit();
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
        return package ? zet_fail(ZET_E_BINSIG_KEY, package, ENOENT) : zet_missing_option(ZET_E_BINSIG_KEY, "zetuserkey");
    }
    const char* in = path[binsig_slot::input];
    if (!in || !zet_file_exists(in)) {
        printf("zet log: error! Illegal [%s] %s\n", option_names[binsig_slot::input], in ? in : "(null)");
        return in ? zet_fail(ZET_E_BINSIG_INPUT, in, ENOENT) : zet_missing_option(ZET_E_BINSIG_INPUT, "input");
    }
    std::string out;
    if (path[binsig_slot::output])
        out = path[binsig_slot::output];
    else if (int ret = zet_make_name(out, "%s.encrypt", in))
        return ret;
    return bin_sig_file(in, package, out.c_str());
}
