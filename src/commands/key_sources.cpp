// SPDX-License-Identifier: Apache-2.0
#include "commands/key_sources.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "format/key_file.h"
#include "format/standard_key_file.h"
#include "keys/pkcs11_signer.h"
#include "util/failure.h"
#include "util/file_handle.h"
#include "util/input_file.h"
#include "util/reporter.h"

// On success `out` holds exactly the bytes asked for, and its length later tells the binary forms
// from text. A failed open or a short read leaves it empty, so no partial key is passed on.
int zet_key_file_read(const std::string& path, std::vector<uint8_t>& out, int code)
{
    out.clear();
    zet_input_file in;
    if (int ret = in.open(path, code)) return ret;
    // A binary form is known by its whole size. The text reader stops after eight lines or at the
    // first line that reaches the line limit, both within key_file::text_read_limit bytes.
    const long long size = in.size();
    out.resize(zet_key_file_is_binary(size) ? size_t(size)
                                            : size_t(std::min<long long>(size, key_file::text_read_limit)));
    // A short read at end of file, as when the file shrank after its size was taken, need not set
    // errno. Clearing it first keeps a stale value out of the note, and EIO stands in when it is
    // still 0.
    errno = 0;
    if (fread(out.data(), 1, out.size(), in.stream()) != out.size()) {
        out.clear();
        return zet_fail(code, path, errno ? errno : EIO);
    }
    return 0;
}

int zet_key_file_read_any(const std::string& path, std::vector<uint8_t>& out, int code)
{
    if (int ret = zet_key_file_read(path, out, code)) return ret;
    // Binary sizes are settled first, so only other content is tested for a standard key; what is
    // neither is returned as read.
    if (zet_key_file_is_binary((long long)out.size()) || !zet_is_standard_key(out)) return 0;
    std::vector<uint8_t> file;
    const int ret = zet_standard_key_file(out, path, true, file);
    // The bytes read may hold a private key, so they are wiped before the swap hands their buffer
    // to `file` to be freed. This happens whether or not the conversion succeeded, which is why
    // `ret` is returned last.
    explicit_bzero(out.data(), out.size());
    out.swap(file);
    return ret;
}

int zet_key_file_load_path(zet_key_file& key, const std::string& path, int code, const zet_external_signer_config& signer)
{
    // A URI is no file path, so it is recognised before any read; `code` and `signer` play no part
    // in this branch.
    if (zet_is_pkcs11_uri(path)) return key.load_token(path);
    std::vector<uint8_t> bytes;
    if (int ret = zet_key_file_read_any(path, bytes, code)) return ret;
    int ret = key.load(bytes, true, signer);
    // Signer failures keep the note they already have; other load failures get one naming the
    // file. The code returned is the loader's in both cases.
    if (ret && !zet_is_external_signer_failure(ret)) zet_fail_what(ret, "the key file holds no key that loads", path);
    return ret;
}

int zet_key_package_load(const std::string& path, zet_key_package& out, int code, zet_fill_source& fill)
{
    // The limit is the size of one whole package, and the bytes must be in `out` before
    // zet_key_package_take works on it.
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
    // Only the two accepted sizes get this far, so the cast loses nothing and the buffer stays
    // small.
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    errno = 0;
    if (fread(bytes.data(), 1, bytes.size(), in.stream()) != bytes.size())
        return zet_fail(open_code, path, errno ? errno : EIO);
    // The result is held so that the buffer, which contains the key, is wiped whether or not a key
    // was taken from it.
    const int ret = zet_aes_key_of(bytes, path, key, size_code);
    explicit_bzero(bytes.data(), bytes.size());
    return ret;
}
