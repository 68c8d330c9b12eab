// SPDX-License-Identifier: Apache-2.0
// The secure-boot image check: a boot loader image walked in the order of the boot chain against
// an encrypted eFuse pattern. The pattern gives the AES key and the root-key hash; the BL2 area's
// signed keymax must carry that root-key hash, its chain of signed images must verify, and the
// firmware image package behind it (FIP header and entries) must be signed with the keys BL2
// vouches for.
//
// Two generations of the FIP part exist. Second generation: the FIP area is an encrypted BL3x file
// whose control block is sealed with the BL2 key; its payload holds a table, ten key digests and
// ten key blocks, and every entry is again a sealed BL3x file. Third generation: the package header
// the boot loader assembler writes (format/package_header.h), AES-encrypted and signed in its last
// key-length bytes, with information blocks that carry each stage's key and AES key; the stages
// are the BL3x signature block and payload of a signed BL3x image (BL30: the encrypted
// co-processor image).
//
// Everything works on bytes in memory; every read is bounded by the data the caller hands over:
// objects are passed with the number of bytes that follow them in the loaded file.
#pragma once

#include "util/reporter.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "format/bl3x_encrypted.h"
#include "format/package_header.h"
#include "format/key_record.h"

/** The payload of the second-generation FIP area, once decrypted. */
namespace second_generation_fip {
constexpr size_t entries = 16;           // ten table entries (fip_toc_entry)
constexpr size_t entry_count = 10;
constexpr size_t key_digests = 3200;     // ten 32-byte key digests, one per entry
constexpr size_t key_blocks = key_digests + entry_count * 32;  // ten key blocks
constexpr size_t key_block_digest = verifier_key::size + 12;   // key data, 12 reserved, digest
constexpr size_t key_block_size = key_block_digest + 32;
constexpr size_t table_end = key_blocks + entry_count * key_block_size;
static_assert(key_blocks == 3520 && key_block_size == 1080 && table_end == 14320);
constexpr uint64_t entry_base = 16384;   // entry offsets count from this many bytes before the area
}  // namespace second_generation_fip

/** What the eFuse pattern gives the check. Wiped when it goes. */
struct zet_sigchk_keys {
    uint8_t aes[sigchk::aes_record] = {};  ///< the AES key, then a zero IV
    uint8_t root_hash[32] = {};            ///< the root-key hash BL2's keymax must carry

    zet_sigchk_keys() = default;
    zet_sigchk_keys(const zet_sigchk_keys&) = delete;
    zet_sigchk_keys& operator=(const zet_sigchk_keys&) = delete;
    ~zet_sigchk_keys();
};

/**
 * The state of one check, handed to each object check: where the earlier steps left what the
 * later ones need. Each pointer is null until the step that sets it has passed.
 */
struct zet_sigchk_state {
    const uint8_t* bl2 = nullptr;        ///< the decrypted boot loader, file offset 0
    const uint8_t* fip_area = nullptr;   ///< second generation: the FIP area, decrypted by its check
    const uint8_t* fip_header = nullptr; ///< third generation: the FIP header, decrypted by its check
    const uint8_t* aes = nullptr;        ///< the 48-byte AES key record from the pattern
    const uint8_t* root_hash = nullptr;  ///< the pattern's 32-byte root-key hash (the BL30 chain needs it)
    uint64_t fip_size = 0;               ///< bytes of the FIP area or header, set once its check passed
    const char* nested = nullptr;        ///< what the last payload found to be a stage file is, or null
};

/**
 * Takes the AES key and the root-key hash from the `size` bytes of a decrypted eFuse pattern,
 * where the pattern generator puts them. Returns 0 or ZET_E_SIGCHK_PATTERN (not 512 bytes).
 */
int zet_sigchk_keys_from_pattern(const uint8_t* pattern, size_t size, zet_sigchk_keys& keys);

/**
 * "BL20 ", "BL30 ", "BL31 ", "BL32 ", "BL33 " or "BL00 " after the first word of an entry's UUID.
 */
const char* zet_sig_entry_name(uint32_t uuid_word);

/**
 * Chain check of the signed image whose header starts at `h`, with `size` bytes readable from `h`.
 * Without `keymax` the image is a signed keymax: it must be signed with a key listed in its own
 * root matrix, and the image behind it is checked against its user matrix. With `keymax` the
 * signing key must be listed there. A digest-only image (type 0) only has its digest compared.
 * `entry` (may be null) ends as the payload offset from `h` of the last image; `signer` (may be
 * null) receives the key data that verified the last image when that image carries an RSA
 * signature by a listed key, null when it is digest-only.
 * Returns 0 or a ZET_E_CHAIN_* code.
 */
int zet_sig_check_chain(const uint8_t* h, size_t size, const keymax_block* keymax, uint32_t* entry,
                        const uint8_t** signer, const zet_reporter& reporter);

/**
 * Second-generation object at `d` (`size` bytes): index -1 for the FIP area (key: the BL2 key in
 * `st.bl2`), 0 to 9 for an entry (key: the key block of `st.fip_area` with the entry's digest). The
 * sealed control block is unsealed and checked and the payload digest compared; the FIP area is
 * then decrypted in place, while an entry keeps its payload encrypted behind its unsealed block
 * and must hold no stage file (zet_sealed_payload_check(), format/bl3x_encrypted.h).
 * Prints its result line through `reporter`.
 * Returns 0 or a code (ZET_E_SECOND_GEN_*, ZET_E_SIGCHK_STATE, or the control block check's).
 */
int zet_second_generation_object_check(zet_sigchk_state& st, uint8_t* d, size_t size, int index,
                                       const zet_reporter& reporter);

/**
 * Third-generation object at `d` (`size` bytes), decrypted in place: index -1 for the FIP header
 * (AES key `st.aes`, signed with the BL2 key in its last key-length bytes), 0 to 3 for an entry
 * (AES key and key of information block `index` of `st.fip_header`): a BL3x signature block and its
 * payload, or, for the BL30 UUID, an encrypted co-processor image whose chain is checked like
 * BL2's under `st.root_hash`. Prints "zet log : R-<bits> check pass!" or "... fail!" through `reporter`.
 * Returns 0 or a code (ZET_E_THIRD_GEN_*, ZET_E_CHAIN_*, ZET_E_SIGCHK_STATE, or the keymax reader's).
 */
int zet_third_generation_object_check(zet_sigchk_state& st, uint8_t* d, size_t size, int index,
                                      const zet_reporter& reporter);

/**
 * Names what the `payload` bytes are when they begin as a file a stage signer writes (a BL3x image,
 * an encrypted BL3x file, a signed BL2/BL30/BL40 file), plain or, with `aes` (a 48-byte zero-IV
 * key record, may be null), encrypted with that key; or when their last block decrypts once more to
 * the zero padding signers add. Null when it is none of these: a payload that is such a file was
 * signed or encrypted twice.
 */
const char* zet_stage_file_kind(std::span<const uint8_t> payload, const uint8_t* aes);

/**
 * zet_stage_file_kind() as a probe for the BL3x checks: what it finds it says through `reporter`
 * and keeps for the words of the failure.
 */
zet_stage_probe zet_stage_file_probe(const zet_reporter& reporter);

/** The description of a verify, keys or image failure code without its module prefix, for a reason line. */
std::string zet_sigchk_code_words(int code);

/** True when the package header at 65536 of `image` opens with the pattern's AES key: a third-generation image. */
bool zet_sigchk_is_third_generation(const zet_sigchk_keys& keys, std::span<const uint8_t> image);

/** Where a boot loader check failed, in words a reason line can carry. */
struct zet_sigchk_fault {
    std::string part;  ///< "BL2 area", "package header", "FIP area", "BL31 entry", "size", "upgrade signature"
    std::string what;  ///< what is wrong with it ("its payload is a signed stage file, signed or encrypted twice")
    int code = 0;      ///< the part's own code (an entry's, where the check returns ZET_E_SIGCHK_ENTRY_FAILED)
};

/**
 * The whole check of the boot loader `image` (read whole, at least its BL2 area) with the keys of
 * its pattern: the BL2 area, then the FIP header and every present entry of the second generation
 * or, with `v3`, of the third. `image` is decrypted in place as the check goes. A payload that is
 * itself a stage file fails; the image must end where its header and tables say, or 512 bytes
 * later with an upgrade signature by the BL2 key that binds it, the pattern's root-key hash and
 * its AES key.
 * `image_digest`, when not null, is the SHA-256 of the image in front of its upgrade signature, taken
 * by the caller over these bytes before the check; otherwise the check takes it.
 * Returns 0 or the first failing step's code (ZET_E_SIGCHK_ENTRY_FAILED when entries failed);
 * `fault` (may be null) then says where the first failure lies and what it is. The lines of each
 * step go through `reporter`: --sigchk passes its own, a proof of an output and --info a quiet one.
 */
int zet_secure_boot_check(const zet_sigchk_keys& keys, std::span<uint8_t> image, bool v3, const uint8_t* image_digest,
                          zet_sigchk_fault* fault, const zet_reporter& reporter);

