// SPDX-License-Identifier: Apache-2.0
// The signed stage file: the boot stages that share the signed-image form of BL2 (BL2 itself and
// the co-processor images BL30 and BL40). Its layout, the signer that builds it, the encryption
// with the device's AES key, the checks the proofs, --sigchk and --info share, and what --info
// lists of it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "format/artefact_keys.h"
#include "format/description.h"
#include "format/loaded_key.h"
#include "format/signed_image.h"
#include "keys/signer.h"
#include "util/fill_source.h"
#include "util/reporter.h"

/** Sizes of a signed stage file. */
namespace signed_stage {
constexpr uint32_t payload_room = 0xF000;  // 61440: BL2's fixed payload, the BL30/BL40 limit
constexpr uint32_t payload_at = 4096;      // file offset of the payload in every signed stage file
constexpr uint32_t bl2_file_size = payload_at + payload_room;  // 65536
constexpr uint32_t payload_unit = 512;     // BL30/BL40 payloads are whole sectors
constexpr uint32_t max_skip_sectors = 4;
constexpr uint32_t aes_unit = 2048;        // BL30/BL40 are encrypted in independent units of this size
constexpr int kind_bl2 = 0;
constexpr int kind_bl30 = 0x30;
constexpr int kind_bl40 = 0x40;
}  // namespace signed_stage

/** Where the parts of a signed stage file in the clear lie, as its headers give them. */
struct zet_stage_view {
    bool key_mode = false;    ///< an RSA-signed image behind the signed keymax; else a digest-only image
    size_t image_at = 0;      ///< file offset of the stage's own signed image header
    sig_image_hdr image{};    ///< that header
    uint64_t end = 0;         ///< file offset where the image ends by its header
    uint64_t payload_at = 0;  ///< file offset of the payload by its header
    size_t need = 0;          ///< bytes the headers need, when the file holds fewer
};

/**
 * Reads the headers of a signed stage file in the clear: the signed image header at 16 tells the
 * mode, and in key mode the stage's own header lies behind the signed keymax. False when `file`
 * ends before a header it needs (`view.need` then says how many bytes it needs). `end` and
 * `payload_at` are the header's word: they may lie beyond the file, compare them with its size.
 * Checks neither magic nor digest (the checks below do).
 */
bool zet_stage_parse(std::span<const uint8_t> file, zet_stage_view& view);

/** What a file is, judged by the layout of a signed stage file. */
enum class zet_stage_form {
    unknown,                ///< no signed image header at 16, in the clear or under the AES key given
    digest_only,            ///< a digest-only signed stage file in the clear
    key_mode,               ///< a key-mode signed stage file (the signed keymax in front) in the clear
    encrypted_digest_only,  ///< a digest-only signed stage file encrypted with the AES key given
    encrypted_key_mode,     ///< a key-mode signed stage file encrypted with the AES key given
};

/**
 * Recognises a signed stage file of `kind` (its first signed image header, in the clear or, with
 * a 32-byte `aes_key`, under the encryption of that kind). Draws nothing.
 */
zet_stage_form zet_stage_recognise(std::span<const uint8_t> file, int kind, std::span<const uint8_t> aes_key = {});

/** What a form is, in the words of a reason line. */
const char* zet_stage_form_words(zet_stage_form form);

/** What a stage signature is asked for. */
struct zet_stage_sign_request {
    /** The BL2, BL30 or BL40 binary, or a signed stage file whose payload is signed again. */
    std::span<const uint8_t> input;
    /** signed_stage::kind_bl2 (payload of 61440 bytes), kind_bl30 or kind_bl40 (the input's length in sectors). */
    int kind = signed_stage::kind_bl2;
    /**
     * Key mode: the loaded signing key (a key package or a user key file; its key record goes into
     * the image) and the name it came from, for messages. Null: digest-only.
     */
    zet_key_file* key = nullptr;
    const char* key_name = "";
    /** Key mode: the 2264-byte signed keymax that goes in front of the image. */
    std::span<const uint8_t> keymax;
    /** Digest-only mode: 512-byte sectors the second digest range leaves out (0 to 4). */
    uint32_t skip_sectors = 0;
};

/**
 * Signs a stage into the signed stage file `out`: 16 random bytes (in key mode the signed keymax
 * behind them), the signed image with the key's record, and the payload at 4096 (the first bytes
 * of the input, or of the payload of an input that is itself a signed stage file). Key mode signs
 * with PKCS#1 v1.5 over SHA-256; digest-only mode stores the SHA-256 digest in the signature slot.
 * Draws from `fill`: the 16 front bytes, then (key mode) the key record's stamp.
 * The "zet log" line of a key that makes no record, or one too large for the key area, goes to
 * `reporter`. Returns 0 or a ZET_E_STAGE_* code; `out` is left alone on failure.
 */
int zet_stage_sign(const zet_stage_sign_request& request, zet_fill_source& fill, std::vector<uint8_t>& out,
                   const zet_reporter& reporter);

/**
 * Encrypts a signed stage file in place with the 32-byte AES key `key`. BL2 (kind 0): its first
 * 65536 bytes as one AES-256-CBC chain with a zero IV, the rest as it is. BL30 (0x30): the whole
 * file in independent 2048-byte AES-256-CBC units with zero IVs; BL40 (0x40) the same under the key
 * SHA-256(first 16 key bytes).
 * Returns 0, ZET_E_ENC_KIND, or the region encryptors' codes: ZET_E_AES_LENGTH (a BL2 file shorter
 * than 65536 bytes), ZET_E_AES_UNIT_ALIGN / ZET_E_AES_DERIVED_UNIT_ALIGN (not whole AES blocks).
 */
int zet_stage_encrypt(std::span<uint8_t> file, int kind, const uint8_t key[32]);

/** The reverse of zet_stage_encrypt(), in place, with the same key and kind. Returns 0 or its codes. */
int zet_stage_decrypt(std::span<uint8_t> file, int kind, const uint8_t key[32]);

/**
 * The proof of an encrypted stage file before it is committed: `encrypted`, decrypted again as
 * zet_stage_encrypt() encrypted it, has the SHA-256 `plain_digest` of the file it was made from.
 * Returns 0 or ZET_E_ENC_UNPROVEN with a note naming `output`. Draws nothing.
 */
int zet_stage_encrypt_proof(std::span<uint8_t> encrypted, int kind, const uint8_t key[32],
                            const uint8_t plain_digest[32], const std::string& output);

/**
 * The proof of a key-mode signed stage file before it is committed: zet_signed_stage_check() with
 * `keymax`, and `signer`'s key as the key that must have signed it. Returns 0 or
 * ZET_E_STAGE_UNPROVEN with a note naming `output` and the part that failed. Draws nothing.
 */
int zet_stage_sign_proof(std::span<uint8_t> signed_file, const zet_signer& signer, std::span<const uint8_t> keymax,
                         const std::string& output);

/**
 * The proof of a digest-only signed stage file before it is committed: the SHA-256 in its
 * signature slot recomputed over the bytes about to be written (zet_digest_only_stage_check()).
 * Returns 0 or ZET_E_STAGE_DIGEST_UNPROVEN with a note naming `output`. Draws nothing.
 */
int zet_stage_digest_proof(std::span<uint8_t> signed_file, const std::string& output);

// ---- checks: what the proofs of the signers, --sigchk --input and --info verify

/**
 * A digest-only stage file of --bl2sig, --bl30sig or --bl40sig without a key (16 bytes, then the
 * signed image whose signature slot holds its SHA-256): the digest over the image's two ranges and
 * the image ending the file. Needs no key; prints nothing.
 */
int zet_digest_only_stage_check(std::span<const uint8_t> file, zet_artefact_result& result);

/**
 * A signed stage file in the clear (BL2, or the co-processor image of BL30 or BL40) as it holds
 * together on its own: digest-only, the SHA-256 in its signature slot; key mode, the keymax signed
 * by its own root matrix and the image by a key of its user matrix (no outside key: this tells a
 * damaged file, not who signed it); then the signed image ending the file, or with `padded` only
 * zero bytes behind it. Prints nothing, draws nothing. Returns 0 or a ZET_E_CHAIN_* code,
 * ZET_E_ART_SIZE, or ZET_E_THIRD_GEN_BL30_PADDING (`padded`).
 */
int zet_clear_stage_file_check(std::span<const uint8_t> file, bool padded);


/**
 * A signed BL2, BL30 or BL40 file (16 bytes, the signed keymax, the signed image), plain or
 * encrypted as --bl2enc, --bl30enc or --bl40enc leave it (the AES key is then needed): the keymax
 * signed by its root matrix with the keys' root-key hash, the image signed by a key of its user
 * matrix (the package's user key when it is given) whose key data it carries at 2928, and its
 * payload no stage file. A digest-only file has the parts of zet_digest_only_stage_check() and its
 * payload checked, and then fails as unsigned. The chain check's lines go through `reporter`.
 */
int zet_signed_stage_check(std::span<const uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result,
                           const zet_reporter& reporter);

// ---- description: what --info lists of a signed stage file

/**
 * The size check of a layout that ends at `end`, as --info makes it of every kind: the file ends
 * there, or behind it in an upgrade signature, which is then listed and checked.
 */
using zet_stage_file_end = void (*)(std::span<const uint8_t> file, uint64_t end, const zet_info_keys& keys,
                                    zet_info_report& report, const char* what);

/**
 * Describes `file` when it is a signed stage file (BL2, BL30 or BL40), in the clear or encrypted
 * with the AES key of `keys`: its kind, parts, keys and the checks of its digest or signature,
 * its keymax, its end (through `file_end`) and its payload. False, and `report` untouched, when it
 * is none. Prints nothing, draws nothing.
 */
bool zet_stage_describe(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& report,
                        zet_stage_file_end file_end);
