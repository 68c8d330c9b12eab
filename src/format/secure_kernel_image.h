// SPDX-License-Identifier: Apache-2.0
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

#include "crypto/bulk_io.h"
#include "format/artefact_keys.h"
#include "format/description.h"
#include "format/upgrade_signature.h"
#include "util/fill_source.h"
#include "util/reporter.h"

struct zet_key_package;

/**
 * The Android boot image header fields the tool reads (little-endian u32). The secure layout knows
 * only the header of version 0 on its 2048-byte page; --info also reads the later versions.
 */
namespace android_hdr {
constexpr size_t page = 2048;  // the only page size the secure layout knows
constexpr size_t magic_size = 8;  // "ANDROID!"
constexpr size_t size_field[3] = {8, 16, 24};  // kernel, ramdisk, second-stage size
constexpr size_t page_size = 36;
constexpr size_t header_version = 40;  // the same place in every version; 0 before versions were counted
constexpr uint32_t last_version = 4;
// The command line: its first 512 characters, then the rest in the extra command line, which ends
// version 0; versions 1 and 2 add behind it:
constexpr size_t cmdline = 64;
constexpr size_t cmdline_size = 512;
constexpr size_t image_id_size = 32;
constexpr size_t extra_cmdline = cmdline + cmdline_size + image_id_size;  // 608
constexpr size_t extra_cmdline_size = 1024;
constexpr size_t recovery_dtbo_size = extra_cmdline + extra_cmdline_size;  // 1632, u32, then its u64 offset
constexpr size_t header_size = recovery_dtbo_size + 12;                    // 1644, u32: the header's own length
constexpr size_t dtb_size = header_size + 4;                               // 1648, u32 (version 2), then its address
// Versions 3 and 4 have pages of 4096 bytes, no page size field, and only kernel and ramdisk:
constexpr size_t v3_page = 4096;
constexpr size_t v3_kernel_size = 8;
constexpr size_t v3_ramdisk_size = 12;
constexpr size_t v3_header_size = 20;
constexpr size_t v4_signature_size = 1580;  // u32: the boot signature behind the ramdisk
static_assert(size_field[0] == magic_size && size_field[2] < page_size && page_size + 4 == header_version);
static_assert(extra_cmdline == 608 && recovery_dtbo_size == 1632 && dtb_size == 1648);
static_assert(v3_kernel_size == magic_size && v3_ramdisk_size == v3_kernel_size + 4);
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
constexpr size_t key_digest_size = 32;
static_assert(key_digest + key_digest_size == size);
}  // namespace piece_desc

/** Secure kernel header at offset 1024 of the header page, and the page's signature. */
namespace secure_kernel_hdr {
constexpr size_t at = 1024;
constexpr size_t magic = 0;  // "ZETSECU!", 8 bytes
constexpr size_t magic_size = 8;
constexpr size_t version = magic + magic_size;  // u32
constexpr size_t piece_count = version + 4;     // u32: 3, less one each for an absent ramdisk and second stage
constexpr size_t stamp = piece_count + 4;       // 16 digits: local date and time, then two of a drawn number
constexpr size_t stamp_size = 16;
constexpr size_t descriptors = stamp + stamp_size;  // kernel, ramdisk, second stage; zero when absent
constexpr int pieces = 3;
constexpr size_t size = descriptors + pieces * piece_desc::size;  // 320
constexpr uint32_t version_value = 0x905;
// The SHA-256 of the header page up to here is signed; the signature and random filler end the page.
constexpr size_t signature_at = 1536;
static_assert(descriptors == 32 && size == 320);
static_assert(android_hdr::extra_cmdline < at && at + size <= signature_at && signature_at < android_hdr::page);
}  // namespace secure_kernel_hdr

/** True when `file` starts as an Android boot image does ("ANDROID!"), secure or not. */
bool zet_android_magic_at(std::span<const uint8_t> file);

/** True when `file` holds the secure kernel header's magic ("ZETSECU!") where the header goes. */
bool zet_secure_kernel_magic_at(std::span<const uint8_t> file);

/** One piece as the secure kernel header describes it; `plain_size` 0: the piece is absent. */
struct zet_secure_kernel_piece {
    uint32_t offset = 0;
    uint32_t plain_size = 0;
    uint32_t stored = 0;
    const uint8_t* key_digest = nullptr;  ///< piece_desc::key_digest_size bytes
};

/**
 * A view over a secure kernel image: its header page, the three piece descriptors and the upgrade
 * signature at its end. The pieces' offsets and lengths are as the header gives them, not yet held
 * against the file.
 */
struct zet_secure_kernel_view {
    std::span<const uint8_t> header_page;
    uint32_t version = 0;
    uint32_t piece_count = 0;
    zet_secure_kernel_piece pieces[secure_kernel_hdr::pieces];
    uint64_t pieces_end = 0;  ///< where the upgrade signature starts: no piece may reach past it
};

/** The view over `file`; ZET_E_ART_SHORT when it holds less than a header page and an upgrade signature. */
int zet_secure_kernel_parse(std::span<const uint8_t> file, zet_secure_kernel_view& view);

/**
 * True when the header page `page` (android_hdr::page bytes) carries at secure_kernel_hdr::
 * signature_at a signature by `key` (verifier key data; null never verifies) over the SHA-256 of
 * the bytes in front of it. The proof of a page just signed and the check of an image both ask this.
 */
bool zet_secure_kernel_page_signed(const uint8_t* key, std::span<const uint8_t> page);

/**
 * The secure kernel image of the Android boot image `in`, less its upgrade signature, into `out`:
 * the header page (a stand-in first, patched in once every piece is stored), then each present
 * piece encrypted and sealed with `pkg`. Every present piece must be stored, or the call fails.
 * `name` is what messages and notes call the input (pieces are "<name>.<i>"). Memory stays bounded
 * by one piece of the bulk loop. The pieces' seals and the header's stamp draw from `fill`. An
 * input whose page size is not 2048 is told on `reporter` as well. Returns 0 or a code
 * (ZET_E_IMGSIG_*, or one of the sealing's).
 */
int zet_kernel_image_sign_stream(const zet_bulk_source& in, const char* name, zet_key_package& pkg,
                                 zet_fill_source& fill, zet_bulk_sink& out, const zet_reporter& reporter);

/** The whole secure kernel image of `in` in memory, with its upgrade signature. */
int zet_kernel_image_sign(std::span<const uint8_t> in, const char* name, zet_key_package& pkg, zet_fill_source& fill,
                          std::vector<uint8_t>& out, const zet_reporter& reporter);

/**
 * A secure kernel image of --imgsig; needs the package's user key: the header page signature, each
 * stored piece opened as a sealed file of that key, and the upgrade signature behind the last one.
 */
int zet_kernel_image_check(std::span<const uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result);

/**
 * Describes a file that starts with "ANDROID!": a secure kernel image (its header page, pieces and
 * upgrade signature, checked with the package's keys), or else an Android boot image of any header
 * version as mkbootimg lays it out.
 */
void zet_android_image_describe(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& report);
