#include "util/file_handle.h"

#include "util/util_errors.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

zet_file_ptr zet_open(const char* path, const char* mode)
{
    if (!path || !mode) return nullptr;
    return zet_file_ptr(fopen(path, mode));
}

zet_file_ptr zet_create_file(const char* path, zet_create how)
{
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    bool exclusive = how == zet_create::exclusive || how == zet_create::exclusive_secret;
    bool secret = how == zet_create::truncate_secret || how == zet_create::exclusive_secret;
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    int fd = open(path, flags, secret ? 0600 : 0666);
    if (fd < 0) return nullptr;
    // An existing file keeps its mode on O_TRUNC; a secret must not stay readable by others.
    if (secret && !exclusive && fchmod(fd, 0600) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return nullptr;
    }
    FILE* f = fdopen(fd, "wb");
    if (!f) {
        int saved = errno;
        close(fd);
        errno = saved;
        return nullptr;
    }
    return zet_file_ptr(f);
}

bool zet_write_all(FILE* f, const void* data, size_t len)
{
    if (len == 0) return true;
    return f && fwrite(data, 1, len, f) == len;
}

bool zet_close_checked(zet_file_ptr& f)
{
    if (!f) return false;
    FILE* raw = f.release();
    bool ok = fflush(raw) == 0 && !ferror(raw);
    if (fclose(raw) != 0) ok = false;
    return ok;
}

bool zet_file_exists(const char* path)
{
    struct stat st;
    return path && stat(path, &st) == 0;
}

long long zet_file_size(const char* path)
{
    struct stat st;
    if (!path || stat(path, &st) != 0) return -1;
    return (long long)st.st_size;
}

bool zet_same_file(const char* a, const char* b)
{
    struct stat sa, sb;
    if (!a || !b || stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int zet_check_output_not_input(const char* output, const char* input)
{
    if (!zet_same_file(output, input)) return 0;
    printf("zet log : output [%s] is the input file [%s]!\n", output, input);
    return ZET_E_SAME_FILE;
}

uint8_t zet_rand_byte() { return uint8_t(rand() & 0xFF); }
