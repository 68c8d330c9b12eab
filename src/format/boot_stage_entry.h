// SPDX-License-Identifier: Apache-2.0
// A boot loader's stage entry as the assembler cuts it out of a third-generation BL3x image: where
// the entry data starts, and where the key material its information block copies lies.
#pragma once

#include <cstddef>

#include "format/bl3x_image.h"
#include "format/key_record.h"
#include "format/package_header.h"

/** Where the assembler cuts a third-generation BL3x image. */
namespace bl3_entry {
constexpr size_t data_start = bl3_key_record::length;                    // 1168: signature block and payload
constexpr size_t bl30_data_start = data_start + bl3_sig_blk::size;       // 1824: BL30 leaves out the signature block
constexpr size_t key_material = bl3_key_record::block_offset + key_data::desc_block_third_generation;  // 88
constexpr size_t header_shift = bl3x_hdr::size;                          // a leading BL3X header block
static_assert(key_material + fip_info::key_material_size <= data_start);
}  // namespace bl3_entry
