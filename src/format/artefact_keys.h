// SPDX-License-Identifier: Apache-2.0
// What the checks of every artefact kind share: the keys an artefact is checked against, the parts
// a check reports, and the small steps several kinds' checks take alike. Each kind's check lives in
// the module of its kind; zet_artefact_check() (artefact_check.h) recognises the kind by its layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "format/description.h"
#include "format/key_record.h"
#include "format/bl3x_encrypted.h"

/** What an artefact is checked against. */
struct zet_artefact_keys {
    /** The signed keymax file (2264 bytes): its root-key hash and user matrix. Required. */
    std::span<const uint8_t> keymax;
    /** The key package's user key as verifier key data (1036 bytes), or null with a keymax alone. */
    const uint8_t* user_key = nullptr;
    /** The key package's AES key as a zero-IV record (48 bytes), or null with a keymax alone. */
    const uint8_t* aes = nullptr;
    /** The digest a keymax of second-generation digests lists the user key by (32 bytes), or null. */
    const uint8_t* user_key_v2_digest = nullptr;
    /**
     * For a command proving the boot loader it made: the SHA-256 of the image in front of its
     * upgrade signature, which it took over these very bytes to make the signature; the check then
     * opens the signature against it instead of hashing the image again. Null otherwise.
     */
    const uint8_t* image_digest = nullptr;
};

/** One checked part: a name for the line that reports it, and 0 or its failure code. */
struct zet_artefact_part {
    std::string name;
    int code;
};

/**
 * The keys of a key package held in memory, in the form the checks take: its keymax, its user key
 * as verifier key data and its AES key as a zero-IV record. Made without drawing anything.
 */
struct zet_package_artefact_keys {
    uint8_t key_data[key_data::max_block] = {};
    uint8_t v2_digest[32] = {};
    uint8_t aes[ctrl_blk::aes_record_size] = {};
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
    /** The code of the first part that failed, or 0. */
    int first_failure() const;
    /** Records a part; true when it passed, so the caller goes on. */
    bool add(std::string name, int code);
};

/** True when the verifier key data `key` is that of an RSA-1024, -2048 or -4096 key. */
bool zet_verifier_key_whole(const uint8_t* key);

/** True when the `n` bytes at `p` hold a signed image header's magic at `at`. */
bool zet_signed_image_at(const uint8_t* p, size_t n, size_t at);

/** The user matrix of a keymax file that passed zet_keymax_check(). */
keymax_block zet_keymax_user_matrix(std::span<const uint8_t> keymax);

/** 0 when the verifier key data `key` is listed in the user matrix of `keymax`, else ZET_E_ART_KEY_NOT_LISTED. */
int zet_artefact_key_listed(std::span<const uint8_t> keymax, const uint8_t* key);

/** The part "keymax": the given keymax passes zet_keymax_check(). True when it did. */
bool zet_artefact_keymax_part(zet_artefact_result& result, const zet_artefact_keys& keys);

/**
 * The parts every artefact sealed with the package's user key starts with: "keymax"
 * (zet_artefact_keymax_part()), then "package key": the keys give the user key and the AES key
 * (else ZET_E_ART_NEEDS_PACKAGE). True when both passed.
 */
bool zet_artefact_package_parts(zet_artefact_result& result, const zet_artefact_keys& keys);

/** AES-256-CBC decryption in place of `n` bytes in independent `unit`-byte chains with zero IVs. 0 or ZET_E_ART_DECRYPT. */
int zet_artefact_decrypt(const uint8_t* key, uint8_t* d, size_t n, size_t unit);

/** The keys --info was given, as the checks take them (its checks run with a quiet reporter). */
zet_artefact_keys zet_artefact_keys_of(const zet_info_keys& keys);
/** The parts a check went through, as checks of the report, each name behind `prefix`. */
void zet_info_artefact_checks(zet_info_report& r, const zet_artefact_result& result, const char* prefix);
/** The package's user key as the signer, once the check's part `part` proved it signed. */
void zet_info_signer_if_passed(zet_info_report& r, const zet_artefact_result& result, const char* part,
                               const zet_info_keys& keys);
