// The secure-boot image check: a boot loader image walked in the order of the boot chain against
// an encrypted eFuse pattern. The pattern gives the AES key and the root-key hash; the BL2 area's
// signed keymax must carry that root-key hash, its chain of signed images must verify, and the
// firmware image package behind it (FIP header and entries) must be signed with the keys BL2
// vouches for.
//
// Two generations of the FIP part exist. Second generation: the FIP area is an encrypted BL3x file
// whose control block is sealed with the BL2 key; its payload holds a table, ten key digests and
// ten key blocks, and every entry is again a sealed BL3x file. Third generation: the 16384-byte FIP
// header the boot package assembler writes, AES-encrypted and signed in its last key-length bytes,
// with information blocks that carry each stage's key and AES key; the stages are the BL3x
// signature block and payload of a signed BL3x image (BL30: the encrypted co-processor image).
//
// Every read is bounded by the data the caller hands over: objects are passed with the number of
// bytes that follow them in the loaded file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "keys/key_record.h"

/** Path record of --sigchk. */
namespace sigchk_slot {
enum : int {
    efuse,   ///< encrypted eFuse pattern (required)
    uboot,   ///< boot loader image (required)
    kernel,  ///< accepted, not used
    level,   ///< "v3": third generation; anything else the second
    count
};
}

/** Where the check finds things in the pattern and the boot loader. */
namespace sigchk {
constexpr size_t pattern_size = 512;
constexpr size_t pattern_aes_key = 32;     // where the pattern generator writes the AES key
constexpr size_t pattern_root_hash = 320;  // and the root-key hash
constexpr size_t bl2_area = 65536;         // decrypted in place before anything is checked
constexpr size_t bl2_image = 16;           // the first signed image of the BL2 area
constexpr size_t bl2_key = 2928;           // key data of the BL2 image's key record
constexpr size_t fip_at = 65536;           // the FIP header / FIP area
constexpr uint64_t max_file = uint64_t(1) << 30;  // the whole file is read into memory
constexpr size_t aes_record = 48;          // 32-byte key and 16-byte IV
}  // namespace sigchk

/** The payload of the second-generation FIP area, once decrypted. */
namespace fip_v2 {
constexpr size_t entries = 16;           // ten 40-byte entries: UUID, offset, size, flags
constexpr size_t entry_size = 40;
constexpr size_t entry_count = 10;
constexpr size_t key_digests = 3200;     // ten 32-byte key digests, one per entry
constexpr size_t key_blocks = 3520;      // ten key blocks
constexpr size_t key_block_size = 1080;  // key data (1036), 12 reserved, digest
constexpr size_t key_block_digest = 1048;
constexpr size_t table_end = key_blocks + entry_count * key_block_size;  // 14320
constexpr uint64_t entry_base = 16384;   // entry offsets count from this many bytes before the area
}  // namespace fip_v2

/** The third-generation FIP header, 16384 bytes, offsets from its start. */
namespace fip_v3 {
constexpr size_t size = 16384;
constexpr size_t signed_from = 16;       // the signature covers bytes 16 up to itself
constexpr size_t entries = 32;           // four 40-byte image entries: BL30, BL31, BL32, BL33
constexpr size_t entry_size = 40;
constexpr size_t entry_count = 4;
constexpr size_t info_blocks = 392;      // information blocks of 1128 bytes, one per entry
constexpr size_t info_block_size = 1128;
constexpr size_t info_aes = 44;          // AES key and the zero IV after it: a 48-byte record
constexpr size_t info_key = 92;          // the stage's 1036-byte key data
}  // namespace fip_v3

/** A 40-byte table entry: UUID, then offset, size and flags as u64. */
namespace fip_entry {
constexpr size_t uuid = 0;
constexpr size_t offset = 16;
constexpr size_t size = 24;
}  // namespace fip_entry

/** The co-processor image an entry of the BL30 UUID carries: encrypted in 2048-byte units. */
namespace fip_bl30 {
constexpr uint32_t uuid_word = 0x3DFD6697;
constexpr size_t aes_unit = 2048;
}  // namespace fip_bl30

/** Module state of a check, valid from the BL2 chain check until the buffer is released. */
extern uint8_t* g_pBL2;        ///< the decrypted boot loader, file offset 0
extern uint8_t* g_pFIPHdr;     ///< second generation: the FIP area (decrypted in place by its check)
extern uint8_t* g_pFIPHdrv3;   ///< third generation: the FIP header (decrypted in place by its check)
extern uint8_t* g_pAESKey;     ///< third generation: the 48-byte AES key record from the pattern
extern uint8_t* g_pRootKeyHash;  ///< the pattern's 32-byte root-key hash (the BL30 chain needs it)

/**
 * "BL20 ", "BL30 ", "BL31 ", "BL32 ", "BL33 " or "BL00 " after the first word of an entry's UUID.
 */
const char* zet_sig_entry_name(uint32_t uuid_word);

/**
 * Chain check of the signed image whose header starts at `h`, with `size` bytes readable from `h`.
 * Without `keymax` the image is a signed keymax: it must be signed with a key listed in its own
 * root matrix, and the image behind it is checked against its user matrix. With `keymax` the
 * signing key must be listed there. A digest-only image (type 0) only has its digest compared.
 * `entry` (may be null) ends as the payload offset from `h` of the last image.
 * Returns 0 or a ZET_E_CHAIN_* code.
 */
int zet_sig_check_buffer_fix_x(const uint8_t* h, size_t size, const keymax_block* keymax, uint32_t* entry);

/**
 * As zet_sig_check_buffer_fix_x; `signer` receives the key data that verified the last image
 * when that image carries an RSA signature by a listed key, null when it is digest-only.
 */
int zet_sig_check_chain(const uint8_t* h, size_t size, const keymax_block* keymax, uint32_t* entry,
                        const uint8_t** signer);

/**
 * Second-generation object at `d` (`size` bytes): index -1 for the FIP area (key: the BL2 key at
 * g_pBL2), 0 to 9 for an entry (key: the FIP area's key block with the entry's digest). The sealed
 * control block is unsealed and checked and the payload digest compared; the FIP area is then
 * decrypted in place, while an entry keeps its payload encrypted behind its unsealed block.
 * Returns 0 or a code (ZET_E_OBJ2_*, or the control block check's).
 */
int zet_sig_check_buffer(uint8_t* d, size_t size, int index);

/**
 * Third-generation object at `d` (`size` bytes), decrypted in place: index -1 for the FIP header
 * (AES key g_pAESKey, signed with the BL2 key in its last key-length bytes), 0 to 3 for an entry
 * (AES key and key of information block `index` of g_pFIPHdrv3): a BL3x signature block and its
 * payload, or, for the BL30 UUID, an encrypted co-processor image whose chain is checked like
 * BL2's. Prints "zet log : R-<bits> check pass!" or "... fail!".
 * Returns 0 or a code (ZET_E_OBJ3_*, ZET_E_CHAIN_*, or the keymax reader's).
 */
int zet_sig_check_buffer_v3(uint8_t* d, size_t size, int index);

/** The whole second-generation check of the path record's pattern and boot loader. */
int zet_secure_boot(const char* const path[sigchk_slot::count]);

/** The whole third-generation check. */
int zet_secure_boot_v3(const char* const path[sigchk_slot::count]);
