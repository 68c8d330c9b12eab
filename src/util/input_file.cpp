// SPDX-License-Identifier: Apache-2.0
#include "util/input_file.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "util/failure.h"

int zet_open_regular(const std::string& path, int flags, int code, long long* size)
{
    // O_NONBLOCK: opening a FIFO without a writer must not wait; the flag is cleared again for the
    // regular file that is used.
    int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -zet_fail(code, path, errno);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return -zet_fail(code, path, e);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return -zet_fail_what(code, S_ISDIR(st.st_mode) ? "is a directory, not a file" : "not a regular file", path);
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    if (size) *size = (long long)st.st_size;
    return fd;
}

int zet_input_file::open(const std::string& path, int code)
{
    close();
    path_ = path;
    long long size = 0;
    int fd = zet_open_regular(path, O_RDONLY, code, &size);
    if (fd < 0) return -fd;
    stream_ = fdopen(fd, "rb");
    if (!stream_) {
        int e = errno;
        ::close(fd);
        return zet_fail(code, path, e);
    }
    size_ = size;
    return 0;
}

void zet_input_file::close()
{
    if (stream_) fclose(stream_);
    stream_ = nullptr;
    size_ = 0;
}

int zet_read_file(const std::string& path, std::vector<uint8_t>& out, long long max_size, int code)
{
    zet_input_file in;
    if (int ret = in.open(path, code)) return ret;
    if (in.size() > max_size)
        return zet_fail_what(code, "larger than the " + std::to_string(max_size) + " bytes it can hold", path);
    try {
        out.resize(size_t(in.size()));
    } catch (const std::bad_alloc&) {
        return zet_fail_what(code,
                             "cannot be read into memory: its " + std::to_string(in.size()) +
                                 " bytes could not be allocated",
                             path);
    }
    // Exactly the size it had when it was opened, or it changed while it was read.
    FILE* f = in.stream();
    errno = 0;
    if (fread(out.data(), 1, out.size(), f) == out.size() && fgetc(f) == EOF && !ferror(f)) return 0;
    if (ferror(f)) return zet_fail(code, path, errno ? errno : EIO);
    return zet_fail_what(code, "changed while it was read", path);
}
