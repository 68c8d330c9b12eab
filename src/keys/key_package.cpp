// Checking a key package before it is used: in memory, so a package on a read-only mount checks as
// any other and its private numbers never leave the process.
#include "keys/key_package.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "keys/key_record.h"
#include "keys/keymax_errors.h"
#include "util/failure.h"
#include "util/guards.h"
#include "util/input_file.h"

namespace {

// A part the package is too short to hold is empty, so the checks below refuse it.
std::span<const uint8_t> part(std::span<const uint8_t> package, size_t offset, size_t count)
{
    return package.size() >= offset + count ? package.subspan(offset, count) : std::span<const uint8_t>();
}

}  // namespace

int zet_key_package_check(std::span<const uint8_t> package, const std::string& name)
{
    // The check once cut the package into two files whose names each drew a rand() number; the
    // draws stay, so every number drawn after a check is the one it has always been.
    zet_temp_draw_rand();
    zet_temp_draw_rand();

    const auto key_part = part(package, key_package::key_offset, key_package::key_size);
    const auto keymax_part = part(package, key_package::keymax_offset, key_package::keymax_size);
    if (zet_sig_key_check(keymax_part, key_part, keymax::user) == 0) {
        printf("zet log : ERROR ! key file [%s] is v2 but used as v3!\n", name.c_str());
        return zet_fail_what(ZET_E_BLOB_V2, "the package's keymax holds second-generation digests", name);
    }
    int ret = zet_sig_key_check_v3(keymax_part, key_part, keymax::user, nullptr);
    switch (ret) {
    case 0: return 0;
    case ZET_E_MEMBER_NO_MATCH: return zet_fail_what(ret, "the keymax does not list the package's user key", name);
    case ZET_E_MEMBER_KMX_SIZE: return zet_fail_what(ret, "not a key package (6976 bytes)", name);
    case ZET_E_MEMBER_KEY_LOAD:
    case ZET_E_MEMBER_KEY_RECORD: return zet_fail_what(ret, "the package holds no user key that loads", name);
    default: return zet_fail_what(ret, "the package's user key fails its self-test", name);
    }
}

int zet_key_package_load(const std::string& path, zet_key_package& out, int code)
{
    if (int ret = zet_read_file(path, out.bytes, key_package::size, code)) return ret;
    if (out.bytes.size() != key_package::size)
        return zet_fail_what(code, "not a key package (" + std::to_string(key_package::size) + " bytes)", path);
    if (int ret = zet_key_package_check(out.bytes, path)) return ret;
    if (int ret = out.user_key.load(out.bytes))
        return zet_fail_what(ret, "the package's user key does not load", path);
    return 0;
}

int zet_aes_key_file_read(const std::string& path, uint8_t key[key_package::aes_size], int open_code, int size_code)
{
    zet_input_file in;
    if (int ret = in.open(path, open_code)) return ret;
    const long long size = in.size();
    if (size != (long long)key_package::aes_size && size != (long long)key_package::size)
        return zet_fail_what(size_code,
                             "not an AES key: expected 32 or " + std::to_string(key_package::size) + " bytes, found " +
                                 std::to_string(size),
                             path);
    errno = 0;
    if (fseek(in.stream(), long(size - (long long)key_package::aes_size), SEEK_SET) != 0 ||
        fread(key, 1, key_package::aes_size, in.stream()) != key_package::aes_size)
        return zet_fail(open_code, path, errno ? errno : EIO);
    return 0;
}
