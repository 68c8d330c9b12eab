// SPDX-License-Identifier: Apache-2.0
// The upgrade signature on files: appended in place under a lock, or verified at a file's end.
#include "commands/upgrade_sig_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "format/key_file.h"
#include "format/key_package.h"
#include "format/image_errors.h"
#include "format/key_record.h"
#include "util/failure.h"
#include "util/file_handle.h"
#include "util/fill_source.h"
#include "util/input_file.h"
#include "util/output_file.h"
#include "util/run_inputs.h"

namespace {

namespace blk = upgrade_sig_blk;

// Takes an advisory lock of `kind` (LOCK_SH to read, LOCK_EX to append) on the open file and gives
// its size under the lock: runs on one file take their turns, and each appends behind the block of
// the one before. Returns 0 or ZET_E_UPG_LOCK with a note.
int lock_and_measure(int fd, int kind, const char* name, long long& size)
{
    int ret;
    while ((ret = flock(fd, kind)) != 0 && errno == EINTR) {
    }
    struct stat st;
    if (ret != 0 || fstat(fd, &st) != 0) return zet_fail(ZET_E_UPG_LOCK, name, errno);
    size = (long long)st.st_size;
    return 0;
}

int verify_file(const char* file, zet_key_package& pkg, zet_fill_source& fill, const zet_reporter& reporter)
{
    zet_input_file in;
    if (int ret = in.open(file, ZET_E_UPG_OPEN)) return ret;
    // Shared: a signing run on the same file appends before or after this check, never during it.
    long long size = 0;
    if (int ret = lock_and_measure(fileno(in.stream()), LOCK_SH, file, size)) return ret;
    if (size < (long long)blk::size) return zet_fail(ZET_E_UPG_SHORT, file);
    const long long len = size - (long long)blk::size;
    const zet_bulk_source whole(in.stream(), 0, size, file, ZET_E_UPG_READ);
    // Only the first chunk is read; the others stay zero.
    uint8_t got[blk::size] = {};
    if (int ret = whole.read(len, got, std::min(pkg.user_key.length(), blk::size))) return ret;
    const char* part = nullptr;
    const int ret = zet_upgrade_sig_match(pkg, whole.range(0, len), fill, got, part);
    if (ret && part) reporter.say("zet log: %s corrupt!\n", part);
    return ret;
}

}  // namespace

int zet_upgrade_package_load(const char* path, zet_key_package& pkg, int code)
{
    if (zet_file_size(path) != (long long)key_package::size)
        return zet_fail_what(ZET_E_UPG_PACKAGE_SIZE, "not a key package (6976 bytes)", path);
    if (int ret = zet_read_file(path, pkg.bytes, (long long)key_package::size, code)) return ret;
    if (pkg.bytes.size() != key_package::size) return zet_fail_what(code, "not a key package (6976 bytes)", path);
    if (int ret = pkg.user_key.load(pkg.bytes))
        return zet_key_load_failure(ret, ret, "the key package holds no key that loads", path);
    return zet_key_package_verify(pkg, path);
}

int zet_append_upgrade_sig(zet_output_file& out, zet_key_package& pkg, zet_fill_source& fill, int code)
{
    FILE* f = out.stream();
    errno = 0;
    if (!f || fflush(f) != 0 || fseeko(f, 0, SEEK_END) != 0) return zet_fail(code, out.path(), errno ? errno : EIO);
    const off_t end = ftello(f);
    if (end < 0) return zet_fail(code, out.path(), errno);
    uint8_t block[blk::size];
    if (int ret = zet_upgrade_sig_block(pkg, zet_bulk_source(f, 0, end, out.path(), code), fill, block, out.path().c_str()))
        return ret;
    if (fseeko(f, 0, SEEK_END) != 0) return zet_fail(code, out.path(), errno ? errno : EIO);
    return out.write(block, sizeof block);
}

int zet_upgrade_sig_file(const char* const path[upgsig_slot::count], const zet_reporter& reporter)
{
    const char* file = path[upgsig_slot::file];
    const char* package = path[upgsig_slot::zetuserkey];
    const char* option = path[upgsig_slot::option];
    const bool verify = option && strcmp(option, zet_upgrade_verify_word) == 0;
    if (!file || !zet_file_exists(file)) return zet_fail(ZET_E_UPG_FILE, file ? file : "", ENOENT);
    if (!package || !zet_file_exists(package)) return zet_fail(ZET_E_UPG_PACKAGE, package ? package : "", ENOENT);
    zet_key_package pkg;
    if (int ret = zet_upgrade_package_load(package, pkg, ZET_E_UPG_PACKAGE_READ)) return ret;
    if (!verify)
        if (int ret = zet_key_require_raw(pkg.user_key, "the upgrade signature")) return ret;
    zet_fill_source& fill = zet_run_fill_source();

    if (verify) return verify_file(file, pkg, fill, reporter);

    // The file is extended in place by design; the package, read whole already, must not be it.
    if (int ret = zet_refuse_input_clash(file, "--input")) return ret;
    long long len = 0;
    const int fd = zet_open_regular(file, O_RDWR, ZET_E_UPG_OPEN, &len);
    if (fd < 0) return -fd;
    // The stream reads the content; the block goes in through the descriptor itself.
    const zet_file_ptr f(fdopen(fd, "rb"));
    if (!f) {
        const int e = errno;
        ::close(fd);
        return zet_fail(ZET_E_UPG_OPEN, file, e);
    }
    // Held until the file is closed: the content is read, signed and extended as one step, so
    // parallel runs on one file each add their block and none is written over. The size counts
    // as it is under the lock, with the blocks of the runs before.
    if (int ret = lock_and_measure(fd, LOCK_EX, file, len)) return ret;
    uint8_t block[blk::size];
    if (int ret = zet_upgrade_sig_block(pkg, zet_bulk_source(f.get(), 0, len, file, ZET_E_UPG_DIGEST), fill, block, file))
        return ret;
    // One write at the end, then a sync: the file ends up as it was or with its whole block.
    errno = 0;
    const ssize_t put = pwrite(fd, block, sizeof block, off_t(len));
    if (put != ssize_t(sizeof block) || fsync(fd) != 0) {
        const int e = errno ? errno : ENOSPC;
        // A block that reached the disk only in part must not stay behind as a signature.
        if (ftruncate(fd, off_t(len)) != 0) reporter.say("zet log : [%s] could not be cut back!\n", file);
        return zet_fail(ZET_E_UPG_WRITE, file, e);
    }
    return 0;
}
