// Checks of the artefacts the signing commands write, over bytes in memory, against the keys of a
// key package or a signed keymax: each signed, sealed or encrypted part is opened with the
// program's own verifier (rsa_verify.h) and public keys only, so these checks draw no random
// numbers and can run on an output before it is committed.
//
// One function per kind of artefact; zet_artefact_check() recognises the kind by its layout.
// Every function fills `result` with one entry per part it checked, in file order, and returns 0
// or the code of the first part that failed (or ZET_E_ART_* when the layout itself is wrong).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "keys/key_record.h"
#include "verify/sig_check.h"

/** What an artefact is checked against. */
struct zet_artefact_keys {
    /** The signed keymax file (2264 bytes): its root-key hash and user matrix. Required. */
    std::span<const uint8_t> keymax;
    /** The key package's user key as verifier key data (1036 bytes), or null with a keymax alone. */
    const uint8_t* user_key = nullptr;
    /** The key package's AES key as a zero-IV record (48 bytes), or null with a keymax alone. */
    const uint8_t* aes = nullptr;
    /** True for a command proving its own output: the checks print none of their lines. */
    bool quiet = false;
    /**
     * For a command proving the boot loader it made: the SHA-256 of the image in front of its
     * upgrade signature, which it took over these very bytes to make the signature; the check then
     * opens the signature against it instead of hashing the image again. Null otherwise.
     */
    const uint8_t* image_digest = nullptr;
};

/** One checked part: a name for the line that reports it, and 0 or its failure code. */
struct zet_artefact_part {
    const char* name;
    int code;
};

/**
 * The keys of a key package held in memory, in the form the checks take: its keymax, its user key
 * as verifier key data and its AES key as a zero-IV record. Made without drawing anything.
 */
struct zet_package_artefact_keys {
    uint8_t key_data[key_data::max_block] = {};
    uint8_t aes[sigchk::aes_record] = {};
    zet_artefact_keys keys;

    zet_package_artefact_keys() = default;
    zet_package_artefact_keys(const zet_package_artefact_keys&) = delete;
    zet_package_artefact_keys& operator=(const zet_package_artefact_keys&) = delete;
    ~zet_package_artefact_keys();
};

/**
 * Fills `out` from the 6976-byte `package` (which must outlive it). Returns 0, or ZET_E_ART_PACKAGE
 * when its user key is no RSA-1024, -2048 or -4096 key (no note: the caller names the file).
 */
int zet_package_artefact_keys_make(std::span<const uint8_t> package, zet_package_artefact_keys& out);

/** What was found and checked. */
struct zet_artefact_result {
    const char* kind = "unknown layout";  ///< the layout recognised, for the report line
    std::vector<zet_artefact_part> parts;

    /** The name of the first part that failed, or "" when none did. */
    const char* failed_part() const;
};

/**
 * A signed BL2, BL30 or BL40 file (16 bytes, the signed keymax, the signed image), plain or
 * encrypted as --bl2enc, --bl30enc or --bl40enc leave it (the AES key is then needed): the keymax
 * signed by its root matrix with the keys' root-key hash, the image signed by a key of its user
 * matrix (the package's user key when it is given) whose key data it carries at 2928, and its
 * payload no stage file.
 */
int zet_signed_stage_check(std::span<const uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result);

/**
 * A signed BL3x image of either generation (behind a BL3X header block or a leading image header):
 * the key record listed in the user matrix; third generation: the signature block (decrypted with
 * the AES key) signed by it and the payload's digest, the file exactly as long as its payload;
 * second generation: the sealed control block opened by it and the payload's digest.
 */
int zet_bl3_image_check(std::span<const uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result);

/**
 * A --binsig output (key digest, sealed control block and payload, upgrade signature); needs the
 * package's user key: the key digest is its own, the control block opens with it and the payload's
 * digest holds, and the upgrade signature binds the rest with the keymax's root-key hash and the
 * AES key.
 */
int zet_binsig_check(std::span<const uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result);

/**
 * A secure kernel image of --imgsig; needs the package's user key: the header page signature, each
 * stored piece opened as a sealed file of that key, and the upgrade signature behind the last one.
 */
int zet_kernel_image_check(std::span<const uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result);

/**
 * A signed boot loader; needs the AES key: the check of --sigchk --efuse with the package's AES key
 * and the keymax's root-key hash in place of a pattern's. Prints that check's lines.
 */
int zet_boot_loader_check(std::span<const uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result);

/** zet_boot_loader_check() over bytes it may change: `file` is decrypted in place as it goes. */
int zet_boot_loader_check_in_place(std::span<uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result);

/** Recognises the artefact by its layout and runs its check; ZET_E_ART_UNKNOWN when none fits. */
int zet_artefact_check(std::span<const uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result);
