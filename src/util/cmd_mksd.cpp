// --mksd: a copy of a file behind one sector of random bytes.
#include <vector>

#include "util/file_handle.h"
#include "util/guards.h"
#include "util/options.h"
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
    zet_file_ptr in = zet_open(path[input], "rb");
    if (!in) return -1;
    if (int ret = zet_check_output_not_input(path[output], path[input])) return ret;
    zet_file_ptr out = zet_create_file(path[output], zet_create::truncate);
    if (!out) return -1;
    zet_output_guard guard(path[output]);

    uint8_t sector[sector_size];
    for (auto& b : sector) b = zet_rand_byte();
    if (!zet_write_all(out.get(), sector, sizeof sector)) return ZET_E_MKSD_WRITE;

    std::vector<uint8_t> buf(copy_chunk);
    for (;;) {
        size_t n = fread(buf.data(), 1, buf.size(), in.get());
        if (n == 0) break;
        if (!zet_write_all(out.get(), buf.data(), n)) return ZET_E_MKSD_WRITE;
    }
    if (ferror(in.get())) return ZET_E_MKSD_READ;
    if (!zet_close_checked(out)) return ZET_E_MKSD_WRITE;
    guard.finish();
    return 0;
}
