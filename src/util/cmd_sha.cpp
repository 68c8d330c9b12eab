// --sha: digests of the three payloads of an Android boot image with 2048-byte pages.
#include <algorithm>
#include <string>
#include <vector>

#include "util/crypto.h"
#include "util/file_handle.h"
#include "util/file_helpers.h"
#include "util/guards.h"
#include "util/le_bytes.h"
#include "util/options.h"
#include "util/util_commands.h"
#include "util/util_errors.h"

namespace {

namespace boot_img {
constexpr size_t header_size = 2048;
constexpr size_t kernel_size = 8;
constexpr size_t ramdisk_size = 16;
constexpr size_t second_size = 24;
constexpr size_t page_size = 36;
}  // namespace boot_img

// Digests `len` bytes from the stream's position; fails rather than digest bytes that are not there.
int digest_payload(FILE* f, uint32_t len)
{
    std::vector<uint8_t> buf(0x10000);
    zet_sha256 sha;
    uint32_t left = len;
    while (left) {
        size_t want = std::min<size_t>(left, buf.size());
        size_t got = fread(buf.data(), 1, want, f);
        if (got != want) {
            printf("zet log : boot image ends 0x%x bytes before its payload of 0x%x bytes does!\n",
                   unsigned(left - got), len);
            return ZET_E_SHA_SHORT_PAYLOAD;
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

int zet_sha(int argc, char** argv)
{
    if (argc < 3 || !argv[2]) return -1;
    const char* path = argv[2];
    std::string sha_name;
    if (int ret = zet_make_name(sha_name, "%s.sha", path)) return ret;

    zet_file_ptr in = zet_open(path, "rb");
    if (!in) return -1;
    zet_file_ptr out = zet_create_file(sha_name.c_str(), zet_create::truncate);
    if (!out) return -1;
    zet_output_guard guard(sha_name);

    uint8_t header[boot_img::header_size];
    if (fread(header, 1, sizeof header, in.get()) != sizeof header) {
        printf("zet log : %s is shorter than a boot image header!\n", path);
        return ZET_E_SHA_SHORT_HEADER;
    }
    uint32_t kernel = get_le32(header + boot_img::kernel_size);
    uint32_t ramdisk = get_le32(header + boot_img::ramdisk_size);
    uint32_t second = get_le32(header + boot_img::second_size);
    uint32_t page = get_le32(header + boot_img::page_size);
    if (page == 0) {
        printf("zet log : boot image page size is 0!\n");
        return ZET_E_SHA_PAGE_SIZE;
    }

    if (int ret = digest_payload(in.get(), kernel)) return ret;
    skip_padding(in.get(), kernel, page);
    if (int ret = digest_payload(in.get(), ramdisk)) return ret;
    skip_padding(in.get(), ramdisk, page);
    if (int ret = digest_payload(in.get(), second)) return ret;

    // The .sha file is created empty; nothing is written to it.
    if (!zet_close_checked(out)) return ZET_E_SHA_WRITE;
    guard.finish();
    return 0;
}
