// SPDX-License-Identifier: Apache-2.0
#include "format/lz4c.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <lz4.h>
#include <lz4hc.h>

#include "crypto/crypto.h"
#include "format/image_errors.h"
#include "util/le_bytes.h"
#include "util/time_stamp.h"

int zet_lz4c_form(std::span<const uint8_t> plain, zet_fill_source& fill, std::vector<uint8_t>& out)
{
    if (plain.size() > size_t(LZ4_MAX_INPUT_SIZE)) return ZET_E_LZ4_TOO_LARGE;
    const int n = int(plain.size());
    // The worst case of incompressible data, so the compressor never runs out of room.
    std::vector<uint8_t> form(lz4c::header_size + size_t(LZ4_compressBound(n)), 0);
    const char no_data = 0;  // an empty span may have no address to hand over
    const char* src = n ? reinterpret_cast<const char*>(plain.data()) : &no_data;
    int m = LZ4_compress_HC(src, reinterpret_cast<char*>(form.data() + lz4c::header_size), n,
                            int(form.size() - lz4c::header_size), lz4c::level);
    if (m <= 0) return ZET_E_LZ4_COMPRESS;
    form.resize(lz4c::header_size + size_t(m));
    uint8_t* h = form.data();  // zero-filled with the buffer
    put_le32(h + lz4c::magic, lz4c::magic_value);
    put_le32(h + lz4c::magic_copy, lz4c::magic_value);
    put_le16(h + lz4c::header_size_field, uint16_t(lz4c::header_size));
    for (size_t i = 0; i < lz4c::random_size; ++i) h[lz4c::random + i] = fill.next_byte();
    struct tm t = zet_time_now();
    char text[64];
    snprintf(text, sizeof text, "%04d%02d%02d%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_min, t.tm_sec);
    memcpy(h + lz4c::build_time, text, lz4c::build_time_size - 1);  // the terminator is the buffer's zero
    // All zero when the data's length is not a multiple of 16.
    if (plain.size() % 16 == 0) zet_sha256_digest(plain.data(), plain.size(), h + lz4c::data_digest);
    put_le32(h + lz4c::plain_len, uint32_t(n));
    put_le32(h + lz4c::packed_len, uint32_t(m));
    zet_sha256_digest(h, lz4c::header_digest, h + lz4c::header_digest);
    out = std::move(form);
    return 0;
}

bool zet_is_lz4c_header(const uint8_t* p)
{
    return p && get_le32(p + lz4c::magic) == lz4c::magic_value && get_le32(p + lz4c::magic_copy) == lz4c::magic_value &&
           get_le16(p + lz4c::header_size_field) == lz4c::header_size;
}

int zet_lz4c_decompress(const uint8_t* data, size_t size, std::vector<uint8_t>& out)
{
    if (!data || size < lz4c::header_size) return ZET_E_LZ4C_SHORT;
    if (!zet_is_lz4c_header(data)) return ZET_E_LZ4C_MAGIC;
    const uint32_t n = get_le32(data + lz4c::plain_len);
    const uint32_t m = get_le32(data + lz4c::packed_len);
    if (m > size - lz4c::header_size || m > uint32_t(LZ4_MAX_INPUT_SIZE)) return ZET_E_LZ4C_LENGTH;
    // One LZ4 byte stands for at most 255 output bytes: a length beyond that is refused before a
    // buffer of it is allocated.
    if (n > uint32_t(LZ4_MAX_INPUT_SIZE) || uint64_t(n) > uint64_t(m) * 256 + 64) return ZET_E_LZ4C_DECOMPRESS;
    out.assign(n, 0);
    // An empty output buffer has no address the decoder may be handed; give it one byte of room
    // and still demand exactly n bytes back.
    char room = 0;
    char* dst = n ? reinterpret_cast<char*>(out.data()) : &room;
    int got = LZ4_decompress_safe(reinterpret_cast<const char*>(data + lz4c::header_size), dst, int(m), int(n));
    if (got < 0 || uint32_t(got) != n) {
        out.clear();
        return ZET_E_LZ4C_DECOMPRESS;
    }
    return 0;
}

int zet_lz4c_check(const uint8_t* data, size_t size)
{
    if (!data || size < lz4c::header_size) return ZET_E_LZ4C_SHORT;
    if (!zet_is_lz4c_header(data)) return ZET_E_LZ4C_MAGIC;
    uint8_t digest[32];
    zet_sha256_digest(data, lz4c::header_digest, digest);
    if (memcmp(digest, data + lz4c::header_digest, sizeof digest) != 0) return ZET_E_LZ4C_HEADER_DIGEST;
    std::vector<uint8_t> plain;
    if (int ret = zet_lz4c_decompress(data, size, plain)) return ret;
    // The writer records the data's digest only for whole AES blocks and leaves zeros otherwise.
    if (plain.size() % 16 == 0)
        zet_sha256_digest(plain.data(), plain.size(), digest);
    else
        memset(digest, 0, sizeof digest);
    if (memcmp(digest, data + lz4c::data_digest, sizeof digest) != 0) return ZET_E_LZ4C_DATA_DIGEST;
    const size_t end = lz4c::header_size + get_le32(data + lz4c::packed_len);
    if (!std::all_of(data + end, data + size, [](uint8_t b) { return b == 0; })) return ZET_E_LZ4C_PADDING;
    return 0;
}
