// Checking a key package before it is used.
#include "keys/key_package.h"

#include <cstdio>
#include <string>
#include <vector>

#include "keys/key_record.h"
#include "keys/keymax_errors.h"
#include "keys/keymax_sign.h"
#include "util/file_handle.h"
#include "util/guards.h"
#include "util/failure.h"
#include "util/input_file.h"
#include "util/options.h"

namespace {

// Writes `count` bytes of the package from `offset` to `part`; a package too short for them
// leaves the part empty, so the checks below refuse it.
int split_part(FILE* package, long long package_size, size_t offset, size_t count, const zet_temp_file& part)
{
    zet_file_ptr out = zet_create_file(part.c_str(), zet_create::truncate_secret);
    if (!out) return ZET_E_BLOB_SPLIT;
    if (package_size >= (long long)(offset + count)) {
        std::vector<uint8_t> buf(count);
        if (fseek(package, long(offset), SEEK_SET) != 0 || fread(buf.data(), 1, count, package) != count ||
            !zet_write_all(out.get(), buf.data(), count))
            return ZET_E_BLOB_SPLIT;
    }
    return zet_close_checked(out) ? 0 : ZET_E_BLOB_SPLIT;
}

}  // namespace

int zet_key_blob_check(const char* package_path)
{
    long long size = zet_file_size(package_path);
    if (size < 0) return ZET_E_BLOB_MISSING;

    zet_temp_file key_part, keymax_part;
    std::string base = package_path;
    if (int ret = zet_temp_create(key_part, [&](int r) { return base + "-rsa-" + std::to_string(r); })) return ret;
    if (int ret = zet_temp_create(keymax_part, [&](int r) { return base + "-kmx-" + std::to_string(r); }))
        return ret;

    zet_file_ptr package = zet_open(package_path, "rb");
    if (!package) return ZET_E_BLOB_SPLIT;
    if (int ret = split_part(package.get(), size, key_package::key_offset, key_package::key_size, key_part))
        return ret;
    if (int ret =
            split_part(package.get(), size, key_package::keymax_offset, key_package::keymax_size, keymax_part))
        return ret;
    package.reset();

    if (zet_sig_key_check(keymax_part.c_str(), key_part.c_str(), keymax::user) == 0) {
        printf("zet log : ERROR ! key file [%s] is v2 but used as v3!\n", package_path);
        return ZET_E_BLOB_V2;
    }
    return zet_sig_key_check_v3(keymax_part.c_str(), key_part.c_str(), keymax::user, nullptr);
}

int zet_key_package_load(const std::string& path, zet_key_package& out, int code)
{
    if (int ret = zet_read_file(path, out.bytes, key_package::size, code)) return ret;
    if (out.bytes.size() != key_package::size)
        return zet_fail_what(code, "not a key package (" + std::to_string(key_package::size) + " bytes)", path);
    if (int ret = zet_key_blob_check(path.c_str())) return ret;
    return out.user_key.load(out.bytes);
}
