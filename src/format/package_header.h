// SPDX-License-Identifier: Apache-2.0
// The boot loader image: the 64 KiB BL2 area, the 16 KiB package header behind it (a firmware
// image package table of contents, extended by information entries and blocks and a DDR firmware
// table), the DDR firmware areas and the stage data, optionally followed by a USB copy of BL2.
//
// Every offset the header holds counts from the header's own start (file offset 65536).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/rsa_verify.h"
#include "format/key_record.h"
#include "util/input_file.h"
#include "util/le_bytes.h"

/** File layout of a boot loader image. */
namespace boot_image {
constexpr size_t bl2_area = 65536;                   // the BL2 area, and the header's file offset
constexpr size_t header_at = bl2_area;
constexpr size_t header_size = 16384;
constexpr size_t min_size = header_at + header_size;  // 81920: BL2 area and header
constexpr size_t area_unit = 16384;                  // DDR areas and the re-assembled front are whole units
constexpr int stages = 4;                            // BL30, BL31, BL32, BL33
constexpr const char* stage_names[stages] = {"BL30", "BL31", "BL32", "BL33"};
constexpr size_t sd_sector = 512;                    // the random sector in front of the SD-card copy
// Offsets in the image and its SD-card copy stay below 2 GiB.
constexpr long long max_size = 0x7FFFFFFFLL - 4096;
}  // namespace boot_image

/** Where the check finds things in the boot loader, beyond the package header's own layout. */
namespace sigchk {
constexpr size_t bl2_image = signed_image::front_size;  // the first signed image of the BL2 area
/** Key data of the BL2 image's key record: behind the signed keymax, the record and its descriptors. */
constexpr size_t bl2_key =
    keymax::signed_file_size + signed_image::key_data_offset + key_data::desc_block_third_generation;
constexpr uint64_t max_file = uint64_t(zet_artefact_max_size);  // the whole file is read into memory
constexpr size_t aes_record = 48;                 // 32-byte key and 16-byte IV
constexpr size_t bl30_aes_unit = 2048;            // the third-generation BL30 entry is encrypted in these units
static_assert(bl2_key == 2928);
}  // namespace sigchk

/** A 16-byte UUID as the table stores it: u32 and two u16 little-endian, then eight bytes. */
struct fip_uuid {
    uint8_t b[16];
};
static_assert(sizeof(fip_uuid) == 16);

constexpr fip_uuid zet_make_uuid(uint32_t a, uint16_t b, uint16_t c, const uint8_t (&d)[8])
{
    fip_uuid u = {};
    for (int i = 0; i < 4; ++i) u.b[i] = uint8_t(a >> (8 * i));
    for (int i = 0; i < 2; ++i) u.b[4 + i] = uint8_t(b >> (8 * i));
    for (int i = 0; i < 2; ++i) u.b[6 + i] = uint8_t(c >> (8 * i));
    for (int i = 0; i < 8; ++i) u.b[8 + i] = d[i];
    return u;
}

/** The first word of a UUID, little-endian: it tells the entries of a table apart. */
constexpr uint32_t zet_uuid_word(const fip_uuid& u)
{
    return uint32_t(u.b[0]) | uint32_t(u.b[1]) << 8 | uint32_t(u.b[2]) << 16 | uint32_t(u.b[3]) << 24;
}

/** Table-of-contents entry, 40 bytes. */
struct fip_toc_entry {
    fip_uuid uuid;
    uint64_t offset;  // from the header start
    uint64_t size;
    uint64_t flags;   // 0
};
static_assert(sizeof(fip_toc_entry) == 40);

/** Load-information record of a stage, 32 bytes: three 64-bit and two 32-bit words. */
struct fip_load_info {
    uint64_t a, b, c;
    uint32_t d, e;
};
static_assert(sizeof(fip_load_info) == 32);

/** Package header layout, 16384 bytes, little-endian. */
namespace fip_hdr {
constexpr size_t size = boot_image::header_size;
constexpr size_t lead_size = 16;       // zero (re-assembly keeps the source's), outside the digest
constexpr size_t toc_name = 16;        // u32
constexpr size_t serial = 20;          // u32
constexpr size_t flags = 24;           // u64, 0
constexpr size_t image_entries = 32;   // BL30, BL31, BL32, BL33
constexpr size_t info_entries = image_entries + boot_image::stages * sizeof(fip_toc_entry);  // 192
constexpr int info_count = 5;          // one per stage, and a fifth that always stays
constexpr size_t info_blocks = info_entries + info_count * sizeof(fip_toc_entry);            // 392
constexpr size_t info_block_size = 1128;
constexpr size_t ddr_magic = info_blocks + info_count * info_block_size;                     // 6032
constexpr size_t ddr_count = ddr_magic + 4;  // u16
constexpr size_t ddr_entries = ddr_magic + 16;  // 6048
constexpr size_t digest = size - 32;   // digest-only mode: SHA-256 of bytes 16..16351
constexpr size_t signed_from = lead_size;
constexpr uint32_t toc_name_value = 0xAA640001;
constexpr uint32_t serial_value = 0x12345678;
constexpr uint32_t ddr_magic_value = 0x4D464440;  // "@DFM"
constexpr size_t max_signature = 512;
static_assert(ddr_magic == 6032 && ddr_entries == 6048 && digest == 16352);

inline constexpr size_t image_entry(int n) { return image_entries + size_t(n) * sizeof(fip_toc_entry); }
inline constexpr size_t info_entry(int n) { return info_entries + size_t(n) * sizeof(fip_toc_entry); }
inline constexpr size_t info_block(int n) { return info_blocks + size_t(n) * info_block_size; }
}  // namespace fip_hdr

/** Information block, 1128 bytes: what the boot stage needs to check and decrypt its image. */
namespace fip_info {
constexpr size_t load_info = 8;                                 // fip_load_info
constexpr size_t key_flag = load_info + sizeof(fip_load_info);  // u32: 256 in key mode, else 0
constexpr uint32_t key_flag_value = 256;
constexpr size_t aes_key = key_flag + 4;  // key mode: the AES key (with the 16 zero bytes behind it, a zero-IV record)
constexpr size_t key_material = aes_key + sigchk::aes_record;  // the key components of the image's key record
constexpr size_t key_material_size = verifier_key::size;
static_assert(key_flag == 40 && aes_key == 44 && key_material == 92);
static_assert(key_material + key_material_size == fip_hdr::info_block_size);
}  // namespace fip_info

/** DDR table entry, 64 bytes: the firmware file's descriptor with three fields set. */
namespace ddr_entry {
constexpr size_t size = 64;
constexpr size_t magic = 0;        // "@DFM" (kept from the descriptor)
constexpr size_t offset = 8;       // u32: data area offset from the header start
constexpr size_t area_size = 12;   // u32: data length rounded up to 16384
constexpr size_t digest = 32;      // SHA-256 of the zero-padded data area
// Entries end before the largest signature a key-mode header carries.
constexpr size_t max_count = (fip_hdr::size - fip_hdr::max_signature - fip_hdr::ddr_entries) / size;  // 153
}  // namespace ddr_entry

/** DDR firmware input file: digest, descriptor, data. */
namespace ddr_file {
constexpr size_t digest = 0;       // SHA-256 of bytes 32 to the end
constexpr size_t descriptor = 32;  // 64 bytes, begins with "@DFM"
constexpr size_t data = 96;
}  // namespace ddr_file

/** The 16-byte record at file offset 0 that points at the USB appendix. */
namespace bl2u_record {
constexpr size_t size = 16;
constexpr size_t magic = 0;
constexpr size_t offset = 4;       // u32: file offset of the LZ4C header
constexpr size_t length = 8;       // u32: LZ4C header and padded compressed data
constexpr size_t magic_copy = 12;
constexpr uint32_t magic_value = 0x55324C42;  // "BL2U"
constexpr size_t max_plain = boot_image::bl2_area;  // a larger USB BL2 gets no appendix
}  // namespace bl2u_record

/** Where a BL2U record at file offset 0 (both its magic words in place) says the USB appendix lies. */
struct zet_bl2u_place {
    uint64_t at;      ///< file offset of the LZ4C header, as recorded: not checked against the file
    uint64_t length;  ///< the LZ4C header and the padded compressed data
};

/** Reads the BL2U record at the start of `image` (at least bl2u_record::size bytes); false without one. */
inline bool zet_bl2u_record_read(const uint8_t* image, zet_bl2u_place& out)
{
    if (get_le32(image + bl2u_record::magic) != bl2u_record::magic_value ||
        get_le32(image + bl2u_record::magic_copy) != bl2u_record::magic_value)
        return false;
    out = {get_le32(image + bl2u_record::offset), get_le32(image + bl2u_record::length)};
    return true;
}

namespace fip_uuids {
constexpr fip_uuid bl2 = zet_make_uuid(0x0becf95f, 0x224d, 0x4d3e, {0xa5, 0x44, 0xc3, 0x9d, 0x81, 0xc7, 0x3f, 0x0a});
/** Image UUIDs of BL30, BL31, BL32, BL33. */
constexpr fip_uuid images[boot_image::stages] = {
    zet_make_uuid(0x3dfd6697, 0xbe89, 0x49e8, {0xae, 0x5d, 0x78, 0xa1, 0x40, 0x60, 0x82, 0x13}),
    zet_make_uuid(0x6d08d447, 0xfe4c, 0x4698, {0x9b, 0x95, 0x29, 0x50, 0xcb, 0xbd, 0x5a, 0x00}),
    zet_make_uuid(0x89e1d005, 0xdc53, 0x4713, {0x8d, 0x2b, 0x50, 0x0a, 0x4b, 0x7a, 0x3e, 0x38}),
    zet_make_uuid(0xa7eed0d6, 0xeafc, 0x4bd5, {0x97, 0x82, 0x99, 0x34, 0xf2, 0x34, 0xb6, 0xe4}),
};
/** The first word of the UUID of BL301, a stage the boot loader signing signs and leaves out. */
constexpr uint32_t bl301_word = 0xaabbccdd;
/** Information UUIDs of entries 0 to 4. */
constexpr fip_uuid infos[fip_hdr::info_count] = {
    zet_make_uuid(0x86141df4, 0x95cb, 0x11e6, {0x84, 0x88, 0x84, 0x2b, 0x2b, 0x01, 0xca, 0x38}),
    zet_make_uuid(0xc2cc5648, 0x85cc, 0x11e6, {0xa5, 0x36, 0x3c, 0x97, 0x0e, 0x97, 0xa0, 0xee}),
    zet_make_uuid(0x33b0afca, 0x85ce, 0x11e6, {0x8c, 0x32, 0x00, 0x22, 0x19, 0xc7, 0x77, 0x2f}),
    zet_make_uuid(0xb848a134, 0x90bc, 0x11e6, {0x8f, 0xef, 0xa4, 0xba, 0xdb, 0x19, 0xde, 0x03}),
    zet_make_uuid(0x5dd6598e, 0x8b5e, 0x11e6, {0xbc, 0xb5, 0xf0, 0xde, 0xf1, 0x83, 0x72, 0x96}),
};
}  // namespace fip_uuids

/**
 * True when `h`, the first fip_hdr::info_entries bytes of a package header in the clear (a
 * decrypted one included), is a third-generation header: its table name and serial number, or,
 * where those do not hold, the UUIDs of its BL31 to BL33 entries. A changed byte in a header's
 * first two AES blocks garbles the name and serial number (and the BL30 entry's UUID behind them)
 * once decrypted, but no later block, so the header is still told as what it is and its own check
 * names it, instead of being read as a second-generation FIP area.
 */
inline bool zet_fip_header_is_third_generation(const uint8_t* h)
{
    if (get_le32(h + fip_hdr::toc_name) == fip_hdr::toc_name_value && get_le32(h + fip_hdr::serial) == fip_hdr::serial_value)
        return true;
    static_assert(fip_hdr::image_entry(1) >= 3 * 16, "the BL31 entry lies behind the blocks a change reaches");
    for (int n = 1; n < boot_image::stages; ++n)
        if (std::memcmp(h + fip_hdr::image_entry(n), fip_uuids::images[n].b, sizeof(fip_uuid)) != 0) return false;
    return true;
}

/**
 * A package header in the clear (fip_hdr::size bytes from `header`, a decrypted one included): its
 * stage entries and its DDR table, read where the layout puts them. The DDR count is the header's
 * own word: a caller bounds it by ddr_entry::max_count before it reads the entries.
 */
class zet_package_header_view {
public:
    explicit zet_package_header_view(const uint8_t* header) : h_(header) {}

    /** Stage entry `n` (0: BL30 .. 3: BL33). */
    fip_toc_entry stage_entry(int n) const
    {
        fip_toc_entry e;
        std::memcpy(&e, h_ + fip_hdr::image_entry(n), sizeof e);
        return e;
    }

    /** The entries the DDR table lists; 0 when the header carries no DDR table (no "@DFM"). */
    size_t ddr_listed() const
    {
        return get_le32(h_ + fip_hdr::ddr_magic) == fip_hdr::ddr_magic_value ? get_le16(h_ + fip_hdr::ddr_count) : 0;
    }

    /** DDR table entry `i` (below ddr_entry::max_count), ddr_entry::size bytes. */
    const uint8_t* ddr_entry_at(size_t i) const { return h_ + fip_hdr::ddr_entries + i * ddr_entry::size; }

    /** The file offset where DDR area `i` starts, and its length, as its entry records them. */
    uint64_t ddr_area_at(size_t i) const { return boot_image::header_at + uint64_t(get_le32(ddr_entry_at(i) + ddr_entry::offset)); }
    uint64_t ddr_area_size(size_t i) const { return get_le32(ddr_entry_at(i) + ddr_entry::area_size); }

private:
    const uint8_t* h_;
};
