#include "util/region_crypto.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "util/crypto.h"
#include "util/file_handle.h"
#include "util/util_errors.h"

namespace {

// Bulk work reads and rewrites pieces of 1 MiB: the bytes are those of 64 KiB digest pieces and of
// 1 KiB chain or 2 KiB unit pieces, at a fraction of the calls. One buffer of at most this size per
// call keeps memory bounded whatever the file size.
constexpr size_t bulk_piece = size_t(1) << 20;
constexpr size_t aes_unit = 2048;
static_assert(bulk_piece % aes_unit == 0, "units never straddle two pieces");

// Remaining bytes from the current position to the end; the stream is left where it was.
bool remaining_bytes(FILE* f, long& start, long& left)
{
    start = ftell(f);
    if (start < 0 || fseek(f, 0, SEEK_END) != 0) return false;
    long end = ftell(f);
    if (end < 0 || fseek(f, start, SEEK_SET) != 0) return false;
    left = end - start;
    return true;
}

// Reads up to `want` bytes at the current position, transforms them and writes them back in their
// place. Pieces this large go between the file and `buf` directly, past the stream's buffer, so the
// two positioning calls a piece needs (a read may not follow a write without one) cost next to
// nothing against the bytes moved.
template <class Transform>
bool rewrite_piece(FILE* f, uint8_t* buf, size_t want, size_t& got, Transform transform)
{
    got = fread(buf, 1, want, f);
    if (got == 0) return !ferror(f);
    if (!transform(buf, got)) return false;
    if (fseek(f, -long(got), SEEK_CUR) != 0) return false;
    if (!zet_write_all(f, buf, got)) return false;
    return fseek(f, 0, SEEK_CUR) == 0;
}

struct unit_codes {
    int arg, align, io;
};

int aes_units(FILE* f, const uint8_t* key, uint8_t encrypt, unit_codes codes)
{
    if (!f || !key) return codes.arg;
    long start, left;
    if (!remaining_bytes(f, start, left)) return codes.io;
    if (left % 16) return codes.align;

    zet_aes256_cbc aes;
    if (aes.set_key(key, encrypt != 0) != 0) return codes.io;
    // Every unit starts its own chain from a zero IV.
    auto units = [&aes](uint8_t* p, size_t n) {
        for (size_t u = 0; u < n; u += aes_unit) {
            uint8_t iv[16] = {};
            if (aes.crypt(iv, p + u, p + u, std::min(n - u, aes_unit)) != 0) return false;
        }
        return true;
    };
    std::vector<uint8_t> buf(std::min(size_t(left), bulk_piece));
    while (left > 0) {
        size_t got;
        if (!rewrite_piece(f, buf.data(), std::min(size_t(left), bulk_piece), got, units)) return codes.io;
        if (got == 0) break;
        left -= long(got);
    }
    if (fflush(f) != 0 || fseek(f, start, SEEK_SET) != 0) return codes.io;
    return 0;
}

}  // namespace

int zet_file_sha2(FILE* f, uint8_t digest[32], int len)
{
    if (!f || !digest) return ZET_E_SHA2_ARG;
    long start, left;
    if (!remaining_bytes(f, start, left)) return ZET_E_SHA2_READ;
    if (len < 0 || len > left) return ZET_E_SHA2_RANGE;
    long region = len ? len : left;
    if (region % 16) return ZET_E_SHA2_ALIGN;

    std::vector<uint8_t> buf(std::min(size_t(region), bulk_piece));
    zet_sha256 sha;
    while (region > 0) {
        size_t want = std::min(size_t(region), bulk_piece);
        if (fread(buf.data(), 1, want, f) != want) {
            fseek(f, start, SEEK_SET);
            return ZET_E_SHA2_READ;
        }
        sha.update(buf.data(), want);
        region -= long(want);
    }
    sha.finish(digest);
    return fseek(f, start, SEEK_SET) == 0 ? 0 : ZET_E_SHA2_READ;
}

int zet_file_sha2_tqv(const char* path, uint8_t digest[32])
{
    long long size = zet_file_size(path);
    if (!digest || size < 0 || size > 0x7FFFFFFF) return ZET_E_SHA2_TQV_FILE;
    zet_file_ptr f = zet_open(path, "rb");
    if (!f) return ZET_E_SHA2_TQV_FILE;
    return zet_file_sha2(f.get(), digest, int(size));
}

int zet_file_aes(FILE* f, int len, const uint8_t key[zet_aes_record_size], uint8_t encrypt)
{
    if (!f || !key) return ZET_E_AES_ARG;
    long start, left;
    if (!remaining_bytes(f, start, left)) return ZET_E_AES_IO;
    if (len < 0 || left < len || len % 16) return ZET_E_AES_LENGTH;

    uint8_t record[zet_aes_record_size];
    memcpy(record, key, sizeof record);
    uint8_t* iv = record + 32;
    zet_aes256_cbc aes;
    if (aes.set_key(record, encrypt != 0) != 0) return ZET_E_AES_IO;

    auto chain = [&aes, iv](uint8_t* p, size_t n) { return aes.crypt(iv, p, p, n) == 0; };
    std::vector<uint8_t> buf(std::min(size_t(len), bulk_piece));
    size_t todo = size_t(len);
    while (todo) {
        size_t got;
        if (!rewrite_piece(f, buf.data(), std::min(todo, bulk_piece), got, chain)) return ZET_E_AES_IO;
        if (got == 0) break;
        todo -= got;
    }
    if (fflush(f) != 0 || fseek(f, start, SEEK_SET) != 0) return ZET_E_AES_IO;
    return 0;
}

int zet_file_aes_m3(FILE* f, const uint8_t key[zet_aes_record_size], uint8_t encrypt)
{
    return aes_units(f, key, encrypt, {ZET_E_AES_M3_ARG, ZET_E_AES_M3_ALIGN, ZET_E_AES_M3_IO});
}

int zet_file_aes_m4(FILE* f, uint8_t key[zet_aes_record_size], uint8_t encrypt)
{
    if (key) {
        uint8_t derived[32];
        zet_sha256_digest(key, 16, derived);
        memcpy(key, derived, sizeof derived);
    }
    return aes_units(f, key, encrypt, {ZET_E_AES_M4_ARG, ZET_E_AES_M4_ALIGN, ZET_E_AES_M4_IO});
}
