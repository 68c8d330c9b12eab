// SPDX-License-Identifier: Apache-2.0
// Boot loader images: assembling them from their parts, the side files every image comes with, and
// signing a whole image that was assembled without keys.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "format/package_header.h"
#include "util/fill_source.h"

struct zet_key_package;

/** Path record of the assembler (the --bootmk3 option table, in this order). */
namespace bootmk_slot {
enum : int {
    bl2,      ///< signed (and possibly encrypted) BL2 file; its first 65536 bytes are the BL2 area
    bl30,     ///< third-generation BL3x images of the stages
    bl31,
    bl32,
    bl33,
    bl3x,     ///< accepted, not used
    output,   ///< default: the BL2 name and ".encrypt" (key mode) or ".pkg"
    userkey,  ///< key package: signs and encrypts the header (key mode)
    input,    ///< accepted, not used by --bootmk
    level,    ///< accepted, not used
    bl2usb,   ///< digest-only mode: a BL2 file of at most 65536 bytes appended for USB loading
    ddrfw0,   ///< DDR firmware files, taken in this order
    ddrfw9 = ddrfw0 + 9,
    count
};
}

/**
 * Path record of the boot loader signing (the --bootsig option table, in this order): input, the
 * digest-only source image, and zetuserkey, the key package with the RSA key, signed keymax and AES
 * key of every step, are required; output defaults to the input name followed by ".encrypt"; the
 * other options are accepted and not used.
 */
namespace bootsig_slot {
enum : int { input, zetuserkey, userkey, rootkeymax, aeskey, output, efuse, skipsector, level, count };
}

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
 * Returns 0 or a ZET_E_BOOTMK_* code.
 */
int zet_boot_make(const zet_boot_make_request& request, zet_fill_source& fill, zet_boot_image& out);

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
 * Writes an assembled image and its side files "<output>.usb.bl2", "<output>.usb.tpl" and
 * "<output>.sd.bin"; with a key package the image gets its upgrade signature. Every file is
 * committed only once all of them are complete. `inputs` are the files none of them may replace.
 * With a key package and a nonzero `proof_code`, the image as it was written (with its upgrade
 * signature) must pass the boot loader check of src/verify with the package's keys before anything
 * is committed, or the write fails with `proof_code` and a note; the check leaves `image` decrypted. Returns 0 or a code; a failure leaves every name as it was.
 * The SD-card sector and the upgrade signature draw from `fill`.
 */
int zet_boot_image_write(const std::string& output, zet_boot_image& image, const std::vector<uint8_t>* usb_bl2,
                         zet_key_package* key, zet_fill_source& fill, std::span<const char* const> inputs,
                         int proof_code = 0);

/**
 * The command edge of --bootmk/--bootmk3: reads the files of the path record (a named key file
 * must be a key package), assembles the image from its parts and writes it with its side files.
 * Returns 0 or a code; a failed run leaves neither the image nor its side files.
 */
int zet_boot_make_files(const char* const path[bootmk_slot::count]);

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
 * of zet_draw_point they pass are marked on it.
 * Returns 0 or a code; `out` is not an image on failure.
 */
int zet_boot_sign(std::span<const uint8_t> source, zet_key_package& package, const char* source_name,
                  zet_fill_source& fill, zet_boot_image& out);

/**
 * The command edge of --bootsig: loads the key package of slot zetuserkey once, reads the source of
 * slot input, signs it and writes the image (slot output, default "<input>.encrypt") with its
 * side files and upgrade signature, all committed whole. No other file is created.
 * Returns 0 or a code; a failure leaves every name as it was.
 */
int zet_boot_sign_files(const char* const path[bootsig_slot::count]);
