// --mksd: a copy of a file behind one sector of random bytes.
#include <cerrno>
#include <vector>

#include "util/failure.h"
#include "util/file_handle.h"
#include "util/input_file.h"
#include "util/options.h"
#include "util/output_file.h"
#include "util/util_commands.h"
#include "util/util_errors.h"

namespace {
enum slot { input, output, slot_count };
const char* const option_names[slot_count] = {"input", "output"};
constexpr size_t sector_size = 512;
constexpr size_t copy_chunk = 10240;
}  // namespace

int zet_mk_sd(int argc, char** argv)
{
    const char* path[slot_count];
    if (int ret = zet_parse_options(argc, argv, option_names, path)) return ret;
    if (!path[input] || !path[output]) return ZET_E_MKSD_ARG;
    zet_input_file in;
    if (int ret = in.open(path[input], ZET_E_MKSD_READ)) return ret;
    if (int ret = zet_check_output_not_input(path[output], path[input])) return zet_fail(ret, path[output]);
    // An SD card device is written in place and never removed, even when a write fails.
    zet_output_file out;
    if (int ret = out.open(path[output], zet_output_mode::normal, ZET_E_MKSD_WRITE)) return ret;

    uint8_t sector[sector_size];
    for (auto& b : sector) b = zet_rand_byte();
    if (int ret = out.write(sector, sizeof sector)) return ret;

    std::vector<uint8_t> buf(copy_chunk);
    for (;;) {
        errno = 0;
        size_t n = fread(buf.data(), 1, buf.size(), in.stream());
        if (n == 0) break;
        if (int ret = out.write(buf.data(), n)) return ret;
    }
    if (ferror(in.stream())) return zet_fail(ZET_E_MKSD_READ, path[input], errno ? errno : EIO);
    return out.commit();
}
