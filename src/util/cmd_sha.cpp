// --sha: digests of the three payloads of an Android boot image with 2048-byte pages.
#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "image/upgrade_sig.h"
#include "util/crypto.h"
#include "util/failure.h"
#include "util/file_handle.h"
#include "util/options.h"
#include "util/input_file.h"
#include "util/le_bytes.h"
#include "util/output_file.h"
#include "util/util_commands.h"
#include "util/util_errors.h"

namespace {

// Digests `len` bytes from the stream's position; fails rather than digest bytes that are not there.
int digest_payload(FILE* f, const char* name, uint32_t len)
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
            printf("zet log : boot image ends 0x%x bytes before its payload of 0x%x bytes does!\n",
                   unsigned(left - got), len);
            return zet_fail(ZET_E_SHA_SHORT_PAYLOAD, name);
        }
        sha.update(buf.data(), got);
        left -= uint32_t(got);
    }
    uint8_t digest[32];
    sha.finish(digest);
    printf("\nzet log : sha len=0x%x ...\n", len);
    zet_u8_printf(digest, sizeof digest);
    return 0;
}

void skip_padding(FILE* f, uint32_t len, uint32_t page)
{
    uint32_t pad = (page - len % page) % page;
    if (pad == 0) return;
    printf("zet log : dummy read 0x%x\n", pad);
    // Padding is never digested; a missing tail only matters if a payload should follow, and the
    // next digest notices that.
    fseek(f, long(pad), SEEK_CUR);
}

}  // namespace

int zet_sha_digests(FILE* in, const char* name)
{
    uint8_t header[android_hdr::page];
    if (fread(header, 1, sizeof header, in) != sizeof header) {
        printf("zet log : %s is shorter than a boot image header!\n", name);
        return zet_fail(ZET_E_SHA_SHORT_HEADER, name);
    }
    uint32_t size[3];
    for (int i = 0; i < 3; ++i) size[i] = get_le32(header + android_hdr::size_field[i]);
    const uint32_t page = get_le32(header + android_hdr::page_size);
    if (page == 0) {
        printf("zet log : boot image page size is 0!\n");
        return zet_fail(ZET_E_SHA_PAGE_SIZE, name);
    }
    for (int i = 0; i < 3; ++i) {
        if (int ret = digest_payload(in, name, size[i])) return ret;
        if (i < 2) skip_padding(in, size[i], page);
    }
    return 0;
}

int zet_sha(int argc, char** argv)
{
    if (argc < 3 || !argv[2]) return ZET_E_SHA_NO_IMAGE;
    const char* path = argv[2];
    std::string sha_name;
    if (int ret = zet_make_name(sha_name, "%s.sha", path)) return ret;

    zet_input_file in;
    if (int ret = in.open(path, ZET_E_SHA_READ)) return ret;
    // The marker only says the digests were printed: it is created empty, and only then.
    zet_output_file out;
    if (int ret = out.open(sha_name, zet_output_mode::normal, ZET_E_SHA_WRITE)) return ret;
    if (int ret = zet_sha_digests(in.stream(), path)) return ret;
    return out.commit();
}
