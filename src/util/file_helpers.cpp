#include "util/file_helpers.h"

#include <algorithm>
#include <sys/stat.h>
#include <vector>

#include "util/file_handle.h"
#include "util/util_errors.h"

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
