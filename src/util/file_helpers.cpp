#include "util/file_helpers.h"

#include <algorithm>
#include <sys/stat.h>
#include <vector>

#include "util/file_handle.h"
#include "util/util_errors.h"

namespace {
// Bytes move in pieces of up to 1 MiB, which large reads and writes take straight between the file
// and the buffer; the bytes written are those of any smaller piece size. One buffer per call, no
// larger than the run it moves, keeps memory bounded whatever the file size.
constexpr size_t transfer_size = size_t(1) << 20;
}

int zet_file_copy(FILE* src, FILE* dst, int count)
{
    if (!src || !dst || count <= 0) return ZET_E_COPY_ARG;

    long start = ftell(src);
    if (start < 0 || fseek(src, 0, SEEK_END) != 0) return ZET_E_COPY_SEEK;
    long end = ftell(src);
    if (end < 0) return ZET_E_COPY_SEEK;
    if (end - start < count) return ZET_E_COPY_SHORT_SOURCE;
    if (fseek(src, start, SEEK_SET) != 0) return ZET_E_COPY_SEEK;

    size_t left = size_t(count);
    std::vector<uint8_t> buf(std::min(left, transfer_size));
    while (left) {
        size_t n = fread(buf.data(), 1, std::min(left, transfer_size), src);
        if (n == 0) break;
        if (!zet_write_all(dst, buf.data(), n)) return ZET_E_COPY_WRITE;
        left -= n;
    }
    if (ferror(src)) return ZET_E_COPY_READ;
    // Bytes still in the stream buffer may yet be refused; the copy is only done once they are out.
    if (fflush(dst) != 0) return ZET_E_COPY_WRITE;
    return 0;
}

int zet_file_pad(FILE* f, int count, uint8_t fill)
{
    if (!f) return ZET_E_PAD_ARG;
    std::vector<uint8_t> buf(count > 0 ? std::min(size_t(count), transfer_size) : 0, fill);
    if (fseek(f, 0, SEEK_END) != 0) return ZET_E_PAD_WRITE;
    while (count > 0) {
        size_t n = std::min(size_t(count), transfer_size);
        if (!zet_write_all(f, buf.data(), n)) return ZET_E_PAD_WRITE;
        count -= int(n);
    }
    return fflush(f) == 0 ? 0 : ZET_E_PAD_WRITE;
}

int zet_file_duplicate(const char* src_path, const char* dst_path, int* size_out)
{
    long long size = zet_file_size(src_path);
    if (size < 0) return ZET_E_DUP_SOURCE;
    if (size_out) *size_out = size > 0x7FFFFFFF ? -1 : int(size);
    // Opening the destination empties it, which would destroy a source that is the same file.
    if (zet_same_file(src_path, dst_path)) return ZET_E_DUP_SAME_FILE;

    zet_file_ptr src = zet_open(src_path, "rb");
    if (!src) return ZET_E_DUP_OPEN;
    zet_file_ptr dst = zet_open(dst_path, "wb");
    if (!dst) return ZET_E_DUP_OPEN;

    std::vector<uint8_t> buf(size_t(std::min(size, (long long)transfer_size)) + 1);
    for (;;) {
        size_t n = fread(buf.data(), 1, buf.size(), src.get());
        if (n == 0) break;
        if (!zet_write_all(dst.get(), buf.data(), n)) return ZET_E_DUP_WRITE;
    }
    if (ferror(src.get())) return ZET_E_DUP_READ;
    return zet_close_checked(dst) ? 0 : ZET_E_DUP_WRITE;
}

bool zet_file_read_whole(const char* path, std::vector<uint8_t>& out, long long max_size)
{
    long long size = zet_file_size(path);
    if (size < 0 || size > max_size) return false;
    zet_file_ptr f = zet_open(path, "rb");
    if (!f) return false;
    out.resize(size_t(size));
    return fread(out.data(), 1, out.size(), f.get()) == out.size() && fgetc(f.get()) == EOF && !ferror(f.get());
}

void zet_u8_printf(const uint8_t* bytes, int count)
{
    for (int i = 0; i < count; ++i) printf("%02X%s", bytes[i], (i + 1) % 16 == 0 ? "\n" : " ");
}
