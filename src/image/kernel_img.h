// The secure kernel image: an Android boot image whose pieces (kernel, ramdisk, second stage) are
// each encrypted with their own random key and sealed, laid out again on 2048-byte pages behind a
// header page that describes them and is signed, followed by an upgrade signature.
//
//   0              1024           1344        1536             2048
//   | boot header  | ZETSECU! hdr | (input)   | RSA signature, random filler |
//   2048: stored kernel | stored ramdisk | stored second stage | upgrade signature (512)
//
// A stored piece is its sealed control block and encrypted payload (first sector at the end),
// zero-padded to a multiple of 2048.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "image/bulk_io.h"

struct zet_key_package;

/** The Android boot image header fields the tool reads (little-endian u32) on its 2048-byte page. */
namespace android_hdr {
constexpr size_t page = 2048;  // the only page size the secure layout knows
constexpr size_t magic_size = 8;  // "ANDROID!"
constexpr size_t size_field[3] = {8, 16, 24};  // kernel, ramdisk, second-stage size
constexpr size_t page_size = 36;
}  // namespace android_hdr

/** Piece descriptor, 96 bytes, one per piece in the secure kernel header. */
namespace piece_desc {
constexpr size_t size = 96;
constexpr size_t offset = 0;       // u32: byte offset of the stored piece in the output
constexpr size_t plain_size = 4;   // u32: the piece's size from the input header
constexpr size_t stored_len = 8;   // u32: stored length, a multiple of 2048
constexpr size_t page_size = 12;   // u32: the input header's page size field
constexpr size_t stored_copy = 16; // u32: stored length again
constexpr size_t key_digest = 64;  // 32 bytes: SHA-256 of the sealing key's leading key data
}  // namespace piece_desc

/** Secure kernel header at offset 1024 of the header page. */
namespace secure_kernel_hdr {
constexpr size_t at = 1024;
constexpr size_t magic = 0;  // "ZETSECU!", 8 bytes
constexpr size_t magic_size = 8;
constexpr size_t version = 8;       // u32
constexpr size_t piece_count = 12;  // u32: 3, less one each for an absent ramdisk and second stage
constexpr size_t stamp = 16;        // 16 digits: local date and time, then two of a `rand` number
constexpr size_t stamp_size = 16;
constexpr size_t descriptors = 32;  // kernel, ramdisk, second stage; zero when absent
constexpr size_t size = descriptors + 3 * piece_desc::size;  // 320
constexpr uint32_t version_value = 0x905;
}  // namespace secure_kernel_hdr

/** The signed part of the header page and what follows it. */
namespace kernel_page {
constexpr size_t signed_len = 1536;  // SHA-256 of bytes 0 .. 1535 is signed
constexpr size_t signature = 1536;   // key-length bytes, then random filler to the page end
}  // namespace kernel_page

/**
 * The secure kernel image of the Android boot image `in`, less its upgrade signature, into `out`:
 * the header page (a stand-in first, patched in once every piece is stored), then each present
 * piece encrypted and sealed with `pkg`. Every present piece must be stored, or the call fails.
 * `name` is what messages and notes call the input (pieces are "<name>.<i>"). Memory stays bounded
 * by one piece of the bulk loop. Returns 0 or a code (ZET_E_IMGSIG_*, or one of the sealing's).
 */
int zet_kernel_image_sign_stream(const zet_bulk_source& in, const char* name, zet_key_package& pkg,
                                 zet_bulk_sink& out);

/** The whole secure kernel image of `in` in memory, with its upgrade signature. */
int zet_kernel_image_sign(std::span<const uint8_t> in, const char* name, zet_key_package& pkg,
                          std::vector<uint8_t>& out);

