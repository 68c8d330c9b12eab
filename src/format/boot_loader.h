// SPDX-License-Identifier: Apache-2.0
// Boot loader images: assembling them from their parts, the side files every image comes with,
// signing a whole image that was assembled without keys, the check of a digest-only image against
// what it carries, and what --info lists of an image. The layout is format/package_header.h; the
// secure-boot check of a signed image is format/boot_loader_check.h.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "format/artefact_keys.h"
#include "format/package_header.h"
#include "util/fill_source.h"
#include "util/reporter.h"

struct zet_key_package;

/** What a boot loader image is assembled from. */
struct zet_boot_make_request {
    /** The signed (and possibly encrypted) BL2 file: its first 65536 bytes are the BL2 area. */
    std::span<const uint8_t> bl2;
    /** The third-generation BL3x images of BL30, BL31, BL32 and BL33; null: the stage is absent. */
    const std::vector<uint8_t>* stages[boot_image::stages] = {};
    /** The names the stages came from, for messages and failure notes. */
    const char* stage_names[boot_image::stages] = {"", "", "", ""};
    /** From parts: the DDR firmware files, in order; one that is no DDR firmware is refused. */
    std::vector<std::span<const uint8_t>> ddr_files;
    /** The names the DDR firmware files came from, for failure notes. */
    std::vector<const char*> ddr_names;
    /**
     * Re-assembly: the source image whose header (with its DDR table and fifth information entry)
     * and DDR areas are kept. Empty: the image is assembled from parts.
     */
    std::span<const uint8_t> source;
    /** Digest-only mode: the USB BL2 appended in its LZ4C form when it is at most 65536 bytes. */
    const std::vector<uint8_t>* usb_bl2 = nullptr;
    /** Key mode: the package that signs and encrypts the header (and, re-assembled, the DDR areas). */
    zet_key_package* key = nullptr;
};

/** An assembled image and what was appended to it. */
struct zet_boot_image {
    std::vector<uint8_t> image;  ///< without the upgrade signature
    bool usb_appended = false;
};

/**
 * Assembles a boot loader image: the BL2 area, the package header (stage table, information
 * blocks, DDR table; SHA-256 digest, or in key mode an RSA signature and AES-256-CBC encryption
 * with the package's AES key and a zero IV), the DDR firmware areas and the stages' entry data; in
 * digest-only mode the LZ4C-compressed USB BL2 behind it, pointed at by a BL2U record at offset 0.
 * Offsets read from a source image are checked against its size. Parts assembled from files must be
 * in the form the mode takes (digest-only: a signed BL2 file and unsigned BL3x images in the clear;
 * key mode: signed and encrypted with the package; BL30 always wraps its co-processor image without
 * a key), and no stage's payload may be a stage file itself (ZET_E_BOOTMK_STAGE_NESTED); every DDR
 * firmware file must be one (ZET_E_BOOTMK_DDR_*); a re-assembly's parts were just made and are not
 * looked at. Draws from `fill`: the LZ4C header's bytes.
 * The lines that say why a part is refused go through `reporter`.
 * Returns 0 or a ZET_E_BOOTMK_* code.
 */
int zet_boot_make(const zet_boot_make_request& request, zet_fill_source& fill, zet_boot_image& out,
                  const zet_reporter& reporter = zet_reporter());

/** The side files of a boot loader image. */
struct zet_boot_side_files {
    std::vector<uint8_t> usb_bl2;  ///< the BL2 area (zero-filled when the image is shorter), or the appended USB BL2
    std::vector<uint8_t> usb_tpl;  ///< the image from 65536 on
    std::vector<uint8_t> sd_bin;   ///< 512 random bytes, then the image
};

/**
 * The side files of `image` (before its upgrade signature); `usb_bl2`, when given, is the USB
 * BL2 the image carries. Draws from `fill`: the 512 bytes in front of the SD-card copy.
 */
void zet_boot_side_files_make(std::span<const uint8_t> image, const std::vector<uint8_t>* usb_bl2,
                              zet_fill_source& fill, zet_boot_side_files& out);

/**
 * Re-signs the digest-only boot loader image `source` with `package` into `out`: the BL2 area is
 * signed in key mode and encrypted; every stage listed in the package header is cut out (BL31 and
 * BL32 behind a leading image header carrying their load information), BL30 is signed and
 * encrypted as a co-processor image, and every stage is wrapped as a third-generation BL3x image
 * (signed and encrypted but for BL30); a USB BL2 behind a BL2U record must decompress, though a
 * key-mode image carries none. The parts are re-assembled with the source's header, DDR table and
 * areas (zet_boot_make).
 * A source that is not a digest-only boot loader (a signed BL2 file and the package header in the
 * clear) is refused with ZET_E_BOOTSIG_NOT_DIGEST_ONLY before anything is signed, and so is one
 * whose stage entries are signed or encrypted already (ZET_E_BOOTSIG_STAGE_SIGNED, _STAGE_NESTED,
 * _BL30_FORM), naming the entry.
 * `source_name` names the source in messages. The steps draw from `fill` in order, and the points
 * of zet_draw_point they pass are marked on it. The lines that say why the source is refused, and
 * that its USB BL2 is left out, go through `reporter`.
 * Returns 0 or a code; `out` is not an image on failure.
 */
int zet_boot_sign(std::span<const uint8_t> source, zet_key_package& package, const char* source_name,
                  zet_fill_source& fill, zet_boot_image& out, const zet_reporter& reporter = zet_reporter());

/**
 * A digest-only boot loader of --bootmk, every part against the digest and length it carries, in
 * file order: "BL2 area" (zet_clear_stage_file_check()), "package header" (its digest at 16352),
 * "DDR area <n>" (zet_ddr_area_check()), "BL30 entry" (a co-processor image in the clear and
 * the wrapper's zero padding), "BL31 entry" .. (zet_unsigned_bl3_body_check()), "USB BL2" (the
 * LZ4C form a BL2U record points at, zet_lz4c_check()). Parts are recorded up to the first that
 * fails. A BL2U record that points at no LZ4C header is left alone (the 16 bytes it lies in are
 * outside every digest), and so are bytes behind the parts: no signed boot loader takes them over.
 * Draws nothing, prints nothing.
 */
int zet_digest_only_boot_check(std::span<const uint8_t> file, zet_artefact_result& result);

/**
 * Describes the `upgrade_sig_blk::size` bytes at the end of `file` as its upgrade signature,
 * checked with `keys` where they allow (`needs`: what would make the check when they do not).
 */
using zet_upgrade_part_describer = void (*)(std::span<const uint8_t> file, const zet_info_keys& keys,
                                            zet_info_report& report, const char* needs);

/**
 * What --info lists and checks of the boot loader `file` (its BL2 area encrypted with `keys.aes`
 * when `encrypted`): the BL2 area and its chain, the package header of the third generation or the
 * FIP area of the second and every entry of their tables, the DDR areas and the USB BL2, the end of
 * the file or its upgrade signature (described by `upgrade_part`), and with the keys that decrypt
 * it the boot chain as --sigchk checks it, each step on a copy. Prints nothing, draws nothing.
 */
void zet_boot_loader_describe(std::span<const uint8_t> file, bool encrypted, const zet_info_keys& keys,
                              zet_info_report& report, zet_upgrade_part_describer upgrade_part);
