// SPDX-License-Identifier: Apache-2.0
// The LZ4C form of a payload: a 128-byte header that records both lengths and two digests, then
// one LZ4 block (no frame). Compressed BL3x payloads and the USB BL2 of a boot loader use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/fill_source.h"

/** The LZ4C form of a payload: a 128-byte header (little-endian fields), then one LZ4 block (no frame). */
namespace lz4c {
constexpr size_t header_size = 128;
constexpr size_t magic = 0;               // u32 "LZ4C"
constexpr size_t header_size_field = 6;   // u16: 128
constexpr size_t plain_len = 8;           // u32: uncompressed length
constexpr size_t packed_len = 12;         // u32: LZ4 block bytes behind the header
constexpr size_t data_digest = 16;        // SHA-256 of the uncompressed data, or zero
constexpr size_t build_time = 48;         // "%04d%02d%02d%02d:%02d:%02d" and its terminator
constexpr size_t build_time_size = 17;
constexpr size_t random = 80;             // 11 drawn fill bytes
constexpr size_t random_size = 11;
constexpr size_t magic_copy = 92;         // u32 "LZ4C"
constexpr size_t header_digest = 96;      // SHA-256 of header bytes 0..95
constexpr uint32_t magic_value = 0x43345A4C;  // "LZ4C"
constexpr int level = 12;
static_assert(data_digest + 32 <= build_time && build_time + build_time_size <= random &&
              random + random_size <= magic_copy && magic_copy + 4 == header_digest && header_digest + 32 == header_size);
}  // namespace lz4c

/** True when `p` (128 bytes) carries both LZ4C magics and header size 128; the digests are not checked. */
bool zet_is_lz4c_header(const uint8_t* p);

/**
 * The LZ4C form of `plain` in memory: the header, then LZ4_compress_HC of the data at level 12
 * (never a zero-length block). The header's random bytes are drawn from `fill`. Returns 0,
 * ZET_E_LZ4_TOO_LARGE or ZET_E_LZ4_COMPRESS; `out` is unchanged on failure.
 */
int zet_lz4c_form(std::span<const uint8_t> plain, zet_fill_source& fill, std::vector<uint8_t>& out);

/**
 * Reads back an LZ4C form held in `data` (`size` bytes): checks the header and that the compressed
 * length lies within `size`, and decompresses the block with the bounds-checked decoder into `out`,
 * which must then hold exactly the uncompressed length. Returns 0 or ZET_E_LZ4C_SHORT,
 * ZET_E_LZ4C_MAGIC, ZET_E_LZ4C_LENGTH, ZET_E_LZ4C_DECOMPRESS.
 */
int zet_lz4c_decompress(const uint8_t* data, size_t size, std::vector<uint8_t>& out);

/**
 * The whole check of an LZ4C form in `data` (`size` bytes, zero padding behind the block allowed):
 * the header's own digest, the block decompressing to exactly its length (zet_lz4c_decompress()),
 * the data digest the header records (zero where the length is no multiple of 16) and nothing but
 * zeros behind the block. Draws nothing. Returns 0, a zet_lz4c_decompress() code, or
 * ZET_E_LZ4C_HEADER_DIGEST, ZET_E_LZ4C_DATA_DIGEST, ZET_E_LZ4C_PADDING.
 */
int zet_lz4c_check(const uint8_t* data, size_t size);
