// Signing a whole boot loader image that was assembled without keys.
#pragma once

#include <cstdint>
#include <span>

#include "boot/boot_make.h"

struct zet_key_package;

/** Path record of the boot loader signing (the --bootsig option table, in this order). */
namespace bootsig_slot {
enum : int {
    input,       ///< source boot loader image, digest-only (required)
    zetuserkey,  ///< key package: RSA key, signed keymax and AES key for every step (required)
    userkey,     ///< accepted, not used
    rootkeymax,  ///< accepted, not used
    aeskey,      ///< accepted, not used
    output,      ///< default: the input name followed by ".encrypt"
    efuse,       ///< accepted, not used
    skipsector,  ///< accepted, not used
    level,       ///< accepted, not used
    count
};
}

/**
 * Re-signs the digest-only boot loader image `source` with `package` into `out`: the BL2 area is
 * signed in key mode and encrypted; every stage listed in the package header is cut out (BL31 and
 * BL32 behind a leading image header carrying their load information), BL30 is signed and
 * encrypted as a co-processor image, and every stage is wrapped as a third-generation BL3x image
 * (signed and encrypted but for BL30); a USB BL2 behind a BL2U record must decompress, though a
 * key-mode image carries none. The parts are re-assembled with the source's header, DDR table and
 * areas (zet_boot_make).
 * `source_name` names the source in messages. The `rand` draws are those of the steps, in order,
 * and the numbers the scratch file names of the older file-based steps drew.
 * Returns 0 or a code; `out` is not an image on failure.
 */
int zet_boot_sign(std::span<const uint8_t> source, zet_key_package& package, const char* source_name,
                  zet_boot_image& out);

/**
 * The command edge of --bootsig: loads the key package of slot zetuserkey once, reads the source of
 * slot input, signs it and writes the image (slot output, default "<input>.encrypt") with its
 * side files and upgrade signature, all committed whole. No other file is created.
 * Returns 0 or a code; a failure leaves every name as it was.
 */
int zet_boot_sig_file_v3(const char* const path[bootsig_slot::count]);
