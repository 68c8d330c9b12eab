// SPDX-License-Identifier: Apache-2.0
// DDR firmware: the files --bootmk takes (a digest, a 64-byte descriptor, the training data), the
// areas a boot loader carries them in, and the entries of the package header's DDR table that bind
// each area by its digest. The layout (ddr_file, ddr_entry) is the package header's
// (format/package_header.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "format/package_header.h"

/**
 * A DDR firmware file as --bootmk takes it: at least its digest and descriptor, the descriptor
 * beginning with "@DFM", and the digest the SHA-256 of everything behind it. `name` names the file
 * in the failure note. Returns 0, ZET_E_BOOTMK_DDR_SHORT, _DDR_MAGIC or _DDR_DIGEST.
 */
int zet_ddr_file_check(std::span<const uint8_t> file, const char* name);

/**
 * The DDR areas of the firmware `files` (checked with zet_ddr_file_check()), each zero-padded to
 * whole area units, appended to `areas`, and their entries written into the DDR table of the package
 * header `hdr` (fip_hdr::size bytes) with the table's magic and count; the first area lies at header
 * offset fip_hdr::size. `names` name the files in failure notes. Returns 0, a zet_ddr_file_check()
 * code, ZET_E_BOOTMK_TOO_LARGE (more entries than the table holds) or ZET_E_BOOTMK_DDR_TOO_LARGE.
 */
int zet_ddr_files_collect(const std::vector<std::span<const uint8_t>>& files, const std::vector<const char*>& names,
                          uint8_t* hdr, std::vector<uint8_t>& areas);

/**
 * The DDR area of the 64-byte DDR table `entry` in the boot loader `file` (offset from the header
 * start at 65536): it must lie in the file and have the SHA-256 the entry records, in the clear or,
 * with `aes` (a 48-byte zero-IV record, may be null), decrypted as one chain; `opened` (may be null)
 * tells which. Draws nothing. Returns 0, ZET_E_SIGCHK_DDR_RANGE or ZET_E_SIGCHK_DDR_DIGEST.
 */
int zet_ddr_area_check(std::span<const uint8_t> file, const uint8_t* entry, const uint8_t* aes, bool* opened);
