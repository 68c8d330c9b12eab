// SPDX-License-Identifier: Apache-2.0
#include "util/checked_stdout.h"

#include <cerrno>
#include <unistd.h>

namespace {

// The first failure of this run; later writes are still tried (a fail line may get through where
// a long report did not), but the first reason is the one reported.
int first_error = 0;

ssize_t write_to_stdout(void*, const char* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t w = write(STDOUT_FILENO, data + done, size - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (!first_error) first_error = w < 0 && errno ? errno : EIO;
            // The stream keeps nothing it could not write: a broken output is not written twice.
            return -1;
        }
        done += size_t(w);
    }
    return ssize_t(size);
}

}  // namespace

zet_checked_stdout::zet_checked_stdout()
{
    fflush(stdout);
    first_error = 0;
    cookie_io_functions_t io = {nullptr, write_to_stdout, nullptr, nullptr};
    checked_ = fopencookie(nullptr, "w", io);
    // Without a stream of its own (no memory for one) the run still reports what the flag shows.
    if (!checked_) return;
    setvbuf(checked_, nullptr, _IOLBF, BUFSIZ);
    previous_ = stdout;
    stdout = checked_;
}

zet_checked_stdout::~zet_checked_stdout() { finish(); }

int zet_checked_stdout::check()
{
    if (!checked_) {
        if (fflush(stdout) != 0 || ferror(stdout)) return errno ? errno : EIO;
        return 0;
    }
    fflush(checked_);
    if (first_error) return first_error;
    return ferror(checked_) ? EIO : 0;
}

int zet_checked_stdout::finish()
{
    const int error = check();
    if (checked_) {
        stdout = previous_;
        fclose(checked_);
        checked_ = nullptr;
        previous_ = nullptr;
    }
    return error;
}
