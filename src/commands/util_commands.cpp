// SPDX-License-Identifier: Apache-2.0
// Handlers of the utility commands; each keeps its options and helpers in a namespace of its own.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "format/secure_kernel_image.h"
#include "crypto/crypto.h"
#include "util/failure.h"
#include "util/file_handle.h"
#include "util/input_file.h"
#include "util/le_bytes.h"
#include "util/options.h"
#include "util/output_file.h"
#include "util/run_inputs.h"
#include "commands/util_commands.h"
#include "util/util_errors.h"
#include "util/fill_source.h"

// --sha: digests of the three payloads of an Android boot image with 2048-byte pages.
namespace sha {

// Digests `len` bytes from the stream's position; fails rather than digest bytes that are not there.
int digest_payload(FILE* f, const char* name, uint32_t len, const zet_reporter& reporter)
{
    std::vector<uint8_t> buf(0x10000);
    zet_sha256 sha;
    uint32_t left = len;
    while (left) {
        size_t want = std::min<size_t>(left, buf.size());
        errno = 0;
        size_t got = fread(buf.data(), 1, want, f);
        if (got != want) {
            if (ferror(f)) return zet_fail(ZET_E_SHA_READ, name, errno ? errno : EIO);
            reporter.say("zet log : boot image ends 0x%x bytes before its payload of 0x%x bytes does!\n",
                         unsigned(left - got), len);
            return zet_fail(ZET_E_SHA_SHORT_PAYLOAD, name);
        }
        sha.update(buf.data(), got);
        left -= uint32_t(got);
    }
    uint8_t digest[32];
    sha.finish(digest);
    reporter.say("\nzet log : sha len=0x%x ...\n", len);
    reporter.bytes(digest, sizeof digest);
    return 0;
}

void skip_padding(FILE* f, uint32_t len, uint32_t page, const zet_reporter& reporter)
{
    uint32_t pad = (page - len % page) % page;
    if (pad == 0) return;
    reporter.say("zet log : dummy read 0x%x\n", pad);
    // Padding is never digested; a missing tail only matters if a payload should follow, and the
    // next digest notices that.
    fseek(f, long(pad), SEEK_CUR);
}

}  // namespace sha

int zet_sha_digests(FILE* in, const char* name, const zet_reporter& reporter)
{
    using namespace sha;
    uint8_t header[android_hdr::page];
    if (fread(header, 1, sizeof header, in) != sizeof header) {
        reporter.say("zet log : %s is shorter than a boot image header!\n", name);
        return zet_fail(ZET_E_SHA_SHORT_HEADER, name);
    }
    // Versions 3 and 4 put their pieces on 4096-byte pages and have no page size field: read as
    // version 0, their reserved word there would give a page size of 0.
    const uint32_t version = get_le32(header + android_hdr::header_version);
    if (version == 3 || version == android_hdr::last_version) {
        reporter.say("zet log : boot image header version %u has no page size!\n", version);
        return zet_fail_what(ZET_E_SHA_HEADER_VERSION,
                             "not a boot image this command reads: found header version " + std::to_string(version) +
                                 ", whose pieces lie on 4096-byte pages behind a header without a page size (--sha "
                                 "reads header versions 0 to 2)",
                             name);
    }
    const uint32_t page = get_le32(header + android_hdr::page_size);
    if (page == 0) {
        reporter.say("zet log : boot image page size is 0!\n");
        return zet_fail(ZET_E_SHA_PAGE_SIZE, name);
    }
    for (int i = 0; i < 3; ++i) {
        const uint32_t size = get_le32(header + android_hdr::size_field[i]);
        if (int ret = digest_payload(in, name, size, reporter)) return ret;
        if (i < 2) skip_padding(in, size, page, reporter);
    }
    return 0;
}

int zet_sha(const zet_command_line& line, const zet_reporter& reporter)
{
    if (line.argc < 3 || !line.argv[2]) return ZET_E_SHA_NO_IMAGE;
    const char* path = line.argv[2];
    std::string sha_name;
    if (int ret = zet_make_name(sha_name, "%s.sha", path)) return ret;

    zet_run_input_add("--sha", path);
    zet_input_file in;
    if (int ret = in.open(path, ZET_E_SHA_READ)) return ret;
    // The marker only says the digests were printed: it is created empty, and only then.
    zet_output_file out;
    if (int ret = out.open(sha_name, zet_output_mode::normal, ZET_E_SHA_WRITE)) return ret;
    if (int ret = zet_sha_digests(in.stream(), path, reporter)) return ret;
    return out.commit();
}

// --bin2hex: a file as lines of hexadecimal text, `size` bytes a line.
//
// The input is read as a stream, so besides a regular file it may be a pipe or a FIFO (from
// /dev/stdin, a shell's <(...), or a FIFO by name, which waits for its writer as a pipe does): the
// text is the same as for a file of the same bytes. Devices and directories are refused at once.
namespace bin2hex {

using namespace bin2hex_slot;

// A positive decimal count of bytes a line; anything else would never advance or is a typo.
bool parse_size(const char* text, int& out)
{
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

}  // namespace bin2hex

int zet_bin2hex(const zet_command_line& line, const zet_reporter& reporter)
{
    using namespace bin2hex;
    const char* path[slot_count];
    if (int ret = line.parse(path)) return ret;
    if (!path[input]) return ZET_E_BIN2HEX;
    int per_line = 1;
    if (path[size] && !parse_size(path[size], per_line)) {
        reporter.say("zet log : bin2hex size must be a positive decimal number, not [%s]!\n", path[size]);
        return zet_fail(ZET_E_BIN2HEX_SIZE);
    }
    zet_input_file file;
    zet_file_ptr pipe;
    FILE* in = nullptr;
    if (int ret = open_input(path[input], file, pipe, in)) return ret;
    if (!path[output]) return ZET_E_BIN2HEX;
    if (int ret = zet_check_output_not_input(path[output], path[input])) return ret;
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

// --mksd: a copy of a file behind one sector of random bytes.
namespace mksd {
using namespace mksd_slot;
constexpr size_t sector_size = 512;
constexpr size_t copy_chunk = 10240;
}  // namespace mksd

int zet_mk_sd(const zet_command_line& line, const zet_reporter& /*reporter: --mksd prints nothing*/)
{
    using namespace mksd;
    const char* path[slot_count];
    if (int ret = line.parse(path)) return ret;
    if (!path[input] || !path[output]) return ZET_E_MKSD_ARG;
    zet_input_file in;
    if (int ret = in.open(path[input], ZET_E_MKSD_READ)) return ret;
    if (int ret = zet_check_output_not_input(path[output], path[input])) return ret;
    // An SD card device is written in place and never removed, even when a write fails.
    zet_output_file out;
    if (int ret = out.open(path[output], zet_output_mode::normal, ZET_E_MKSD_WRITE)) return ret;

    uint8_t sector[sector_size];
    zet_fill_source& fill = zet_run_fill_source();
    for (auto& b : sector) b = fill.next_byte();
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
