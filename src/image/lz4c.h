// The LZ4C form of a payload: a 128-byte "LZ4C" header followed by one LZ4 block (no frame).
#pragma once

#include "image/bulk_io.h"

/** LZ4C header layout, 128 bytes, little-endian fields. */
namespace lz4c {
constexpr size_t header_size = 128;
constexpr size_t magic = 0;               // u32 "LZ4C"
constexpr size_t header_size_field = 6;   // u16: 128
constexpr size_t plain_len = 8;           // u32: uncompressed length
constexpr size_t packed_len = 12;         // u32: LZ4 block bytes behind the header
constexpr size_t data_digest = 16;        // SHA-256 of the uncompressed data, or zero
constexpr size_t build_time = 48;         // "%04d%02d%02d%02d:%02d:%02d" and its terminator
constexpr size_t build_time_size = 17;
constexpr size_t random = 80;             // 11 `rand` bytes
constexpr size_t random_size = 11;
constexpr size_t magic_copy = 92;         // u32 "LZ4C"
constexpr size_t header_digest = 96;      // SHA-256 of header bytes 0..95
constexpr uint32_t magic_value = 0x43345A4C;  // "LZ4C"
constexpr int level = 12;
}  // namespace lz4c

/** True when `p` (128 bytes) carries both LZ4C magics and header size 128; the digests are not checked. */
bool zet_is_lz4c_header(const uint8_t* p);

/**
 * The LZ4C form of `plain` in memory: the header, then LZ4_compress_HC of the data at level 12
 * (never a zero-length block). Returns 0, ZET_E_LZ4_TOO_LARGE or ZET_E_LZ4_COMPRESS; `out` is
 * unchanged on failure.
 */
int zet_lz4c_form(std::span<const uint8_t> plain, std::vector<uint8_t>& out);

/**
 * Reads back an LZ4C form held in `data` (`size` bytes): checks the header and that the compressed
 * length lies within `size`, and decompresses the block with the bounds-checked decoder into `out`,
 * which must then hold exactly the uncompressed length. Returns 0 or ZET_E_LZ4C_SHORT,
 * ZET_E_LZ4C_MAGIC, ZET_E_LZ4C_LENGTH, ZET_E_LZ4C_DECOMPRESS.
 */
int zet_lz4c_decompress(const uint8_t* data, size_t size, std::vector<uint8_t>& out);

/** Size limits of a payload a BL3x step stores, and the codes that refuse it. */
struct zet_payload_limits {
    long long max;   ///< the most bytes stored (after compression too)
    int empty_code;  ///< no payload bytes
    int large_code;  ///< more than `max` bytes
};

/**
 * The payload a BL3x step stores: `input` without its first `skip` bytes, in its LZ4C form when
 * `compress` (held whole in `packed`, which `payload` then reads from). Returns 0, a limit code,
 * an LZ4 code or the source's code.
 */
int zet_stored_payload(const zet_bulk_source& input, long long skip, bool compress, const zet_payload_limits& limits,
                       std::vector<uint8_t>& packed, zet_bulk_source& payload);
