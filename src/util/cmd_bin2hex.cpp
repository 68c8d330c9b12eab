// --bin2hex: a file as lines of hexadecimal text, `size` bytes a line.
//
// The input is read as a stream, so besides a regular file it may be a pipe or a FIFO (from
// /dev/stdin, a shell's <(...), or a FIFO by name, which waits for its writer as a pipe does): the
// text is the same as for a file of the same bytes. Devices and directories are refused at once.
#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "util/failure.h"
#include "util/file_handle.h"
#include "util/input_file.h"
#include "util/options.h"
#include "util/output_file.h"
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
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno || *end || v < 1 || v > 0x7FFFFFFF) return false;
    out = int(v);
    return true;
}

// Opens the input: a regular file through the input reader, a pipe or FIFO as a plain stream.
int open_input(const char* path, zet_input_file& file, zet_file_ptr& pipe, FILE*& stream)
{
    struct stat st;
    if (stat(path, &st) == 0 && S_ISFIFO(st.st_mode)) {
        pipe.reset(fopen(path, "rbe"));
        if (!pipe) return zet_fail(ZET_E_BIN2HEX, path, errno);
        stream = pipe.get();
        return 0;
    }
    if (int ret = file.open(path, ZET_E_BIN2HEX)) return ret;
    stream = file.stream();
    return 0;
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
        return zet_fail(ZET_E_BIN2HEX_SIZE);
    }
    zet_input_file file;
    zet_file_ptr pipe;
    FILE* in = nullptr;
    if (int ret = open_input(path[input], file, pipe, in)) return ret;
    if (!path[output]) return ZET_E_BIN2HEX;
    if (int ret = zet_check_output_not_input(path[output], path[input])) return zet_fail(ret, path[output]);
    zet_output_file out;
    if (int ret = out.open(path[output], zet_output_mode::normal, ZET_E_BIN2HEX_WRITE)) return ret;

    static const char digits[] = "0123456789abcdef";
    std::vector<uint8_t> buf(0x10000);
    std::string text;
    int column = 0;
    for (;;) {
        errno = 0;
        size_t n = fread(buf.data(), 1, buf.size(), in);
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
        if (int ret = out.write(text.data(), text.size())) return ret;
    }
    if (ferror(in)) return zet_fail(ZET_E_BIN2HEX, path[input], errno ? errno : EIO);
    // A last run shorter than `size` still ends its line.
    if (column)
        if (int ret = out.write("\n", 1)) return ret;
    return out.commit();
}
