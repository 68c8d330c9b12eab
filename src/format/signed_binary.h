// SPDX-License-Identifier: Apache-2.0
// The upgrade signature: a 512-byte block appended to a finished image (boot loader, kernel image,
// signed binary) that binds the SHA-256 of everything before it, the root-key hash of a key
// package's keymax and the package's AES key, sealed with the package's RSA private key.
//
//   0       16               48              80             112         132   260   388   512
//   | zero  | content SHA-256 | root-key hash | AES key       | zero ...  | r1  | r2  | r3  |
//
// r1, r2 and r3 are nonzero drawn bytes; the rest is zero. Sealing applies the raw private-key
// operation to every key-length chunk; each chunk starts with a zero byte, so it is below the
// modulus.
//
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

#include "crypto/bulk_io.h"
#include "util/fill_source.h"

struct zet_key_package;
class zet_output_file;

/** Path record of zet_upgrade_sig_file (the --upgsig option table). */
namespace upgsig_slot {
enum : int {
    file,        ///< the file to sign (the block is appended) or to verify (required)
    zetuserkey,  ///< key package, exactly 6976 bytes (required)
    option,      ///< "chk" verifies the block at the end of the file; anything else, or null, signs
    count
};
}

/** Upgrade signature block layout, 512 bytes. */
namespace upgrade_sig_blk {
constexpr size_t size = 512;
constexpr size_t front_size = 16;      // zero
constexpr size_t content_digest = 16;  // SHA-256 of every file byte before the block
constexpr size_t root_hash = 48;       // root-key hash of the package's signed keymax
constexpr size_t aes_key = 80;         // the package's AES key
constexpr size_t checked = 112;        // verify mode compares bytes 0 .. 111
constexpr size_t random_at[3] = {132, 260, 388};
}  // namespace upgrade_sig_blk

/** The option value that selects verify mode. */
constexpr const char* zet_upgrade_verify_word = "chk";

/**
 * Reads the key package at `path` whole and loads its user key: ZET_E_UPG_PACKAGE_SIZE when the
 * file is not 6976 bytes, `code` with a note when it cannot be read or holds no key. Unlike
 * zet_key_package_load() it does not check the user key against the keymax: the commands that sign
 * with the upgrade signature never did, and the check's own draws would move every number drawn
 * after it.
 */
int zet_upgrade_package_load(const char* path, zet_key_package& pkg, int code);

/**
 * The sealed upgrade signature block of `content` with `pkg` (its user key of 1024, 2048 or 4096
 * bits, its keymax's root-key hash and its AES key). The three random bytes are drawn from `fill`
 * first.
 * The content must be a multiple of 16 bytes and below 2 GiB. The sealed block is opened again
 * with the public key (zet_upgrade_sig_check) before it is handed out; `name` is the file the
 * reason line of a block that does not open names. Returns 0, the root-key hash's code, the
 * source's code, or ZET_E_UPG_KEY_LENGTH, ZET_E_UPG_DIGEST, ZET_E_UPG_SEAL, ZET_E_PROOF_UPGRADE.
 * `content_digest`, when given, receives the SHA-256 of the content the block binds (32 bytes).
 */
int zet_upgrade_sig_block(zet_key_package& pkg, const zet_bulk_source& content, zet_fill_source& fill,
                          uint8_t block[upgrade_sig_blk::size], const char* name = "",
                          uint8_t* content_digest = nullptr);

/**
 * Appends the upgrade signature of everything `out` holds so far (it is read back from the
 * start) to its end. Returns 0, a code of zet_upgrade_sig_block(), or `code` with a note.
 */
int zet_append_upgrade_sig(zet_output_file& out, zet_key_package& pkg, zet_fill_source& fill, int code);

/**
 * Signs or verifies with the upgrade signature: slot option "chk" verifies, any other word or none
 * signs (the boot loader processing passes "sig"). Sign mode appends the sealed block with one
 * write and a sync; a block that could not be written whole is cut off again, so a failure leaves
 * the file as it was. Verify mode only reads, so a read-only file works: it checks the first
 * key-length bytes of the last 512 (bytes 0 .. 111 lie in them for every supported key) against
 * the file before them and prints one "zet log: ... corrupt!" message for the first mismatch.
 * Returns 0, the key loader's or root-key hash's code, or a ZET_E_UPG_* code.
 */
int zet_upgrade_sig_file(const char* const path[upgsig_slot::count]);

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
constexpr size_t extra_cmdline = 608;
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
static_assert(extra_cmdline == cmdline + cmdline_size + 32, "the 32-byte image id lies between them");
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
}  // namespace piece_desc

/** Secure kernel header at offset 1024 of the header page. */
namespace secure_kernel_hdr {
constexpr size_t at = 1024;
constexpr size_t magic = 0;  // "ZETSECU!", 8 bytes
constexpr size_t magic_size = 8;
constexpr size_t version = 8;       // u32
constexpr size_t piece_count = 12;  // u32: 3, less one each for an absent ramdisk and second stage
constexpr size_t stamp = 16;        // 16 digits: local date and time, then two of a drawn number
constexpr size_t stamp_size = 16;
constexpr size_t descriptors = 32;  // kernel, ramdisk, second stage; zero when absent
constexpr size_t size = descriptors + 3 * piece_desc::size;  // 320
constexpr uint32_t version_value = 0x905;
}  // namespace secure_kernel_hdr

/**
 * The secure kernel image of the Android boot image `in`, less its upgrade signature, into `out`:
 * the header page (a stand-in first, patched in once every piece is stored), then each present
 * piece encrypted and sealed with `pkg`. Every present piece must be stored, or the call fails.
 * `name` is what messages and notes call the input (pieces are "<name>.<i>"). Memory stays bounded
 * by one piece of the bulk loop. The pieces' seals and the header's stamp draw from `fill`.
 * Returns 0 or a code (ZET_E_IMGSIG_*, or one of the sealing's).
 */
int zet_kernel_image_sign_stream(const zet_bulk_source& in, const char* name, zet_key_package& pkg,
                                 zet_fill_source& fill, zet_bulk_sink& out);

/** The whole secure kernel image of `in` in memory, with its upgrade signature. */
int zet_kernel_image_sign(std::span<const uint8_t> in, const char* name, zet_key_package& pkg, zet_fill_source& fill,
                          std::vector<uint8_t>& out);

