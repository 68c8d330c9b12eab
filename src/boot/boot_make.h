// Assembling boot loader images from their parts, and the side files every image comes with.
#pragma once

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
    input,    ///< re-assembly: the source boot loader image
    level,    ///< accepted, not used
    bl2usb,   ///< digest-only mode: a BL2 file of at most 65536 bytes appended for USB loading
    ddrfw0,   ///< DDR firmware files, taken in this order
    ddrfw9 = ddrfw0 + 9,
    count
};
}

/** Path record of zet_uboot_process. */
namespace uboot_slot {
enum : int { image, key, usb_bl2, count };
}

/**
 * Assembles a boot loader image from the files of the path record: the BL2 area, the package
 * header (stage table, information blocks, DDR table; SHA-256 digest, or in key mode an RSA
 * signature and AES-256-CBC encryption with the package's AES key and a zero IV), the DDR firmware
 * areas and the stages' entry data; in digest-only mode the LZ4C-compressed USB BL2 behind it.
 * Then writes the side files (zet_uboot_process) and, in key mode, appends the upgrade signature.
 * A named key that is missing, does not load, or is not a key package fails the command.
 * Returns 0 or a code; a failed run leaves neither the image nor its side files.
 */
int zet_boot_make_files_v3(const char* const path[bootmk_slot::count]);

/**
 * Re-assembles the image from freshly signed parts (slots bl2, bl30..bl33, bl2usb) and the source
 * image of slot input: the header starts as the source's, whose DDR table and areas are kept (in
 * key mode the areas are encrypted in place). Offsets read from the source are checked against its
 * size. Returns 0 or a code, as zet_boot_make_files_v3.
 */
int zet_boot_make_file_v3(const char* const path[bootmk_slot::count]);

/**
 * Writes the side files of a boot loader image: "<image>.usb.bl2" (its BL2 area, or a copy of the
 * USB BL2 file when one is given), "<image>.usb.tpl" (the image from 65536 on) and "<image>.sd.bin"
 * (512 random bytes, then the image). With a key package it then appends the upgrade signature to
 * the image. `flag` is not used. Returns 0 or a code; on failure no side file is left.
 */
int zet_uboot_process(const char* const path[uboot_slot::count], int flag);
