// Signing a whole boot loader image that was assembled without keys.
#pragma once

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
 * Re-signs the boot loader image of slot input with the key package of slot zetuserkey: the BL2
 * area is signed in key mode and encrypted; every stage listed in the package header is cut out
 * (BL31 and BL32 behind a leading image header carrying their load information), BL30 is signed
 * and encrypted as a co-processor image, and every stage is wrapped as a third-generation BL3x
 * image (signed and encrypted but for BL30); a USB BL2 behind a BL2U record is decompressed and
 * signed too. The parts are re-assembled with zet_boot_make_file_v3 into slot output.
 * Works through temporary files named after the input, created exclusively and removed on every
 * path. Returns 0 or a code; a failure leaves no output.
 */
int zet_boot_sig_file_v3(const char* const path[bootsig_slot::count]);
