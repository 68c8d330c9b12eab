// SPDX-License-Identifier: Apache-2.0
#include "commands/key_sources.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "util/failure.h"
#include "util/file_handle.h"
#include "util/input_file.h"
#include "util/reporter.h"

int zet_key_package_load(const std::string& path, zet_key_package& out, int code, zet_fill_source& fill)
{
    if (int ret = zet_read_file(path, out.bytes, key_package::size, code)) return ret;
    return zet_key_package_take(out, path, code, fill, zet_reporter());
}

int zet_aes_key_file_read(const std::string& path, uint8_t key[key_package::aes_size], int open_code, int size_code)
{
    zet_input_file in;
    if (int ret = in.open(path, open_code)) return ret;
    const long long size = in.size();
    // The size is known before anything is read: a large file of the wrong kind is never read whole.
    if (size != (long long)key_package::aes_size && size != (long long)key_package::size)
        return zet_fail_what(size_code,
                             "not an AES key: expected 32 or " + std::to_string(key_package::size) + " bytes, found " +
                                 std::to_string(size),
                             path);
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    errno = 0;
    if (fread(bytes.data(), 1, bytes.size(), in.stream()) != bytes.size())
        return zet_fail(open_code, path, errno ? errno : EIO);
    const int ret = zet_aes_key_of(bytes, path, key, size_code);
    explicit_bzero(bytes.data(), bytes.size());
    return ret;
}
