#include "efuse/pattern_file.h"

#include "util/file_handle.h"
#include "util/guards.h"

int zet_write_pattern_file(const char* path, const uint8_t (&pattern)[efuse_pattern::size], int open_code,
                           int write_code)
{
    zet_file_ptr out = zet_create_file(path, zet_create::truncate_secret);
    if (!out) return open_code;
    zet_output_guard guard(path);
    if (!zet_write_all(out.get(), pattern, sizeof pattern)) return write_code;
    if (!zet_close_checked(out)) return write_code;
    guard.finish();
    return 0;
}
