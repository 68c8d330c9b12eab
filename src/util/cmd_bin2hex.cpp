// --bin2hex: a file as lines of hexadecimal text, `size` bytes a line.
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/failure.h"
#include "util/file_handle.h"
#include "util/guards.h"
#include "util/options.h"
#include "util/util_commands.h"
#include "util/util_errors.h"

namespace {

enum slot { input, output, size, slot_count };
const char* const option_names[slot_count] = {"input", "output", "size"};

// A positive decimal count of bytes a line; anything else would never advance or is a typo.
bool parse_size(const char* text, int& out)
{
    if (!text) {
        out = 1;
        return true;
    }
    if (!*text) return false;
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno || *end || v < 1 || v > 0x7FFFFFFF) return false;
    out = int(v);
    return true;
}

}  // namespace

int zet_bin2hex(int argc, char** argv)
{
    const char* path[slot_count];
    if (int ret = zet_parse_options(argc, argv, option_names, path)) return ret;
    if (!path[input]) return ZET_E_BIN2HEX;
    int per_line;
    if (!parse_size(path[size], per_line)) {
        printf("zet log : bin2hex size must be a positive decimal number, not [%s]!\n", path[size]);
        return ZET_E_BIN2HEX_SIZE;
    }
    zet_file_ptr in = zet_open(path[input], "rb");
    if (!in) return zet_fail(ZET_E_BIN2HEX, path[input], errno);
    if (!path[output]) return ZET_E_BIN2HEX;
    if (int ret = zet_check_output_not_input(path[output], path[input])) return ret;
    zet_file_ptr out = zet_create_file(path[output], zet_create::truncate);
    if (!out) return ZET_E_BIN2HEX;
    zet_output_guard guard(path[output]);

    static const char digits[] = "0123456789abcdef";
    std::vector<uint8_t> buf(0x10000);
    std::string text;
    int column = 0;
    for (;;) {
        size_t n = fread(buf.data(), 1, buf.size(), in.get());
        if (n == 0) break;
        text.clear();
        for (size_t i = 0; i < n; ++i) {
            text += digits[buf[i] >> 4];
            text += digits[buf[i] & 15];
            if (++column == per_line) {
                text += '\n';
                column = 0;
            }
        }
        if (!zet_write_all(out.get(), text.data(), text.size())) return ZET_E_BIN2HEX_WRITE;
    }
    if (ferror(in.get())) return ZET_E_BIN2HEX;
    // A last run shorter than `size` still ends its line.
    if (column && !zet_write_all(out.get(), "\n", 1)) return ZET_E_BIN2HEX_WRITE;
    if (!zet_close_checked(out)) return ZET_E_BIN2HEX_WRITE;
    guard.finish();
    return 0;
}
