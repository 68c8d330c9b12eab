// SPDX-License-Identifier: Apache-2.0
// The command edges of the boot loader commands: the path records of --bootmk and --bootsig, the
// files they read, and the image and its side files written and committed as one set, proven
// before anything is committed.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "format/boot_loader.h"
#include "util/fill_source.h"
#include "util/reporter.h"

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

/**
 * Writes an assembled image and its side files "<output>.usb.bl2", "<output>.usb.tpl" and
 * "<output>.sd.bin"; with a key package the image gets its upgrade signature. Every file is
 * committed only once all of them are complete. `inputs` are the files none of them may replace.
 * With a key package and a nonzero `proof_code`, the image as it was written (with its upgrade
 * signature) must pass the boot loader check (format/boot_loader_artefact.h) with the package's keys before anything
 * is committed, or the write fails with `proof_code` and a note; the check leaves `image` decrypted.
 * Returns 0 or a code; a failure leaves every name as it was.
 * The SD-card sector and the upgrade signature draw from `fill`.
 */
int zet_boot_image_write(const std::string& output, zet_boot_image& image, const std::vector<uint8_t>* usb_bl2,
                         zet_key_package* key, zet_fill_source& fill, std::span<const char* const> inputs,
                         int proof_code = 0);

/**
 * The command edge of --bootmk/--bootmk3: reads the files of the path record (a named key file
 * must be a key package), assembles the image from its parts and writes it with its side files.
 * Its lines go through `reporter`.
 * Returns 0 or a code; a failed run leaves neither the image nor its side files.
 */
int zet_boot_make_files(const char* const path[bootmk_slot::count], const zet_reporter& reporter = zet_reporter());

/**
 * The command edge of --bootsig: loads the key package of slot zetuserkey once, reads the source of
 * slot input, signs it and writes the image (slot output, default "<input>.encrypt") with its
 * side files and upgrade signature, all committed whole. No other file is created.
 * Returns 0 or a code; a failure leaves every name as it was.
 */
int zet_boot_sign_files(const char* const path[bootsig_slot::count], const zet_reporter& reporter = zet_reporter());
