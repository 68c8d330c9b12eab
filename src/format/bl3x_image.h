// SPDX-License-Identifier: Apache-2.0
// Signed BL3x images of both generations.
//
// Second generation (zet_bl3_seal): an encrypted BL3x file whose control block is sealed with
// the private key, behind a key record of the public key:
//   [leading image header, 80] | key record, 1168 | sealed control block | encrypted payload
//
// Third generation (zet_bl3_sign): the payload (or its LZ4C form) behind a key record and a
// 656-byte signature block; signed images are AES-256-CBC encrypted from the signature block on:
//   [BL3X header block, 256] | key record, 1168 | signature block, 656 | payload, Q
#pragma once

#include "crypto/bulk_io.h"
#include "format/bl3x_encrypted.h"
#include "format/key_record.h"
#include "util/fill_source.h"
#include "util/reporter.h"

struct zet_signer;

/** The key record both generations carry: a 48-byte "@KEY" header and the key data. */
namespace bl3_key_record {
constexpr size_t buffer_size = 8192;
constexpr size_t length = 1168;        // what every supported key builds to, and the unsigned record
constexpr int block_offset = sizeof(key_record_hdr);  // the key data block follows the record header
constexpr size_t data_tail = 1080;     // record length = data offset + this
constexpr size_t digest_at = 1048;     // from the data offset: SHA-256 of the leading key data
constexpr size_t digested = 516;       // the modulus item and the exponent
/** The verifier key data within the record: behind the record header and the key data descriptors. */
constexpr size_t key_material = block_offset + key_data::desc_block_third_generation;
static_assert(block_offset == 48 && digest_at + 32 == data_tail);
}  // namespace bl3_key_record

/**
 * Builds the full key record of the key file whose bytes are `key_file` (1696, 4680 or 6976 bytes)
 * into `buf` (bl3_key_record::buffer_size bytes, zero-filled by the caller), laid out as above;
 * `length` receives the record length. Draws one number from `fill` (the record stamp). Returns 0,
 * ZET_E_BL3_RECORD_SOURCE for a key file no record can be built from, or ZET_E_BL3_RECORD_FIT.
 */
int zet_bl3_key_record(std::span<const uint8_t> key_file, uint8_t* buf, size_t* length, zet_fill_source& fill);

/** BL3X header block, 256 bytes, in front of a third-generation image of a payload with a leading image header. */
namespace bl3x_hdr {
constexpr size_t size = 256;
constexpr size_t magic = 0;        // "BL3X-HDR", 8 bytes
constexpr size_t magic_size = 8;
constexpr size_t block_size = 12;  // u32: 256
constexpr size_t load_info = 16;   // three u64 and two u32 taken from the leading image header
constexpr size_t header_copy = 48; // the whole 80-byte leading image header
static_assert(magic + magic_size <= block_size && load_info + 3 * 8 + 2 * 4 == header_copy && header_copy + image_header::size <= size);
}  // namespace bl3x_hdr

/**
 * Where the key record of a BL3x image lies by how `file` begins: at 0 when a key record opens it,
 * behind the block when it opens with a BL3X header block's magic, behind the header when a
 * leading image header is followed by a key record. False for any other file. The recognisers of
 * --sigchk and --info and the check and description of the image all start from this.
 */
bool zet_bl3_image_front(std::span<const uint8_t> file, size_t* record_at);

/** Builds the BL3X header block from an 80-byte leading image header `h`. */
void zet_bl3x_hdr_build(const uint8_t* h, uint8_t* block);

/** True when `file` begins with a BL3X header block (magic, block size and the header copy's magic). */
bool zet_bl3x_hdr_present(std::span<const uint8_t> file);

/** An image type name and the 16-byte UUID the signature block records for it. */
struct zet_image_type {
    const char* name;
    uint8_t uuid[16];  // u32, two u16 (little-endian) and eight bytes
};

/** The image types --type accepts, in table order: bl30, bl301, bl31, bl32, bl33. */
std::span<const zet_image_type> zet_bl3_image_types();

/** The first table entry whose name equals `name` exactly, or null. */
const zet_image_type* zet_bl3_image_type(const char* name);

/** BL3x signature block layout, 656 bytes, little-endian fields. */
namespace bl3_sig_blk {
constexpr size_t size = 656;
constexpr size_t magic = 16;           // u32 "@ZET"
constexpr size_t version = 20;         // u32: 1
constexpr size_t payload_len = 32;     // u64 Q
constexpr size_t block_size = 40;      // u64: 656
constexpr size_t payload_digest = 48;  // SHA-256 of the Q payload bytes before encryption
constexpr size_t type_uuid = 80;       // signed mode only
constexpr size_t aes_key = 96;         // signed mode: the last 32 bytes of the signing key file
constexpr size_t sig_area = 144;       // 512 bytes: the signature ends the area
constexpr size_t signed_from = 16;     // signed range: from here up to the signature
constexpr size_t unsigned_digest = 624;  // unsigned mode: SHA-256 of bytes 16..623
constexpr size_t sig_area_size = 512;  // room for the signature of the longest key
static_assert(signed_from == magic && magic + 4 == version && payload_len + 8 == block_size &&
              block_size + 8 == payload_digest && payload_digest + 32 <= type_uuid && type_uuid + 16 == aes_key &&
              aes_key + 32 <= sig_area && sig_area + sig_area_size == size && unsigned_digest + 32 == size);
}  // namespace bl3_sig_blk

/** What a file is, judged by the layout of a third-generation BL3x image. */
enum class zet_bl3_form {
    not_bl3,         ///< no key record where an image has one: a raw binary, or some other file
    unsigned_image,  ///< a bare key record, and a signature block in the clear that carries its own digest
    encrypted,       ///< a full key record and a signature block that is not in the clear (a signed image)
    signed_image,    ///< as encrypted, and the signature block opens with the AES key given
};

/** Where a recognised image keeps its parts. */
struct zet_bl3_view {
    zet_bl3_form form = zet_bl3_form::not_bl3;
    size_t record_at = 0;        ///< 0, or bl3x_hdr::size behind a BL3X header block
    uint64_t payload_len = 0;    ///< Q, when the signature block could be read
    uint64_t expected_size = 0;  ///< what the signature block describes, when it could be read
    bool whole = false;          ///< the file is as long as its signature block describes
};

/**
 * Recognises a third-generation BL3x image in `file`: where its key record lies, whether it is
 * signed (its signature block then opens with `aes_key`, 32 bytes, when one is given) and whether
 * its length is the one its signature block describes. Reads nothing beyond `file`, draws nothing.
 */
zet_bl3_view zet_bl3_recognise(std::span<const uint8_t> file, std::span<const uint8_t> aes_key = {});

/** What a form is, in the words of a reason line ("an unsigned BL3x image (--bl3sig without a key)"). */
const char* zet_bl3_form_words(zet_bl3_form form);

/**
 * The signature block and payload of an unsigned third-generation BL3x image (what --bl3sig writes
 * without a key, from its offset 1168 on, which is also a digest-only boot loader's stage entry):
 * the block's own digest at 624, exactly the payload length it records behind it, and that
 * payload's digest. Draws nothing. Returns 0, ZET_E_DIGEST_BLOCK, ZET_E_DIGEST_LENGTH or
 * ZET_E_DIGEST_PAYLOAD.
 */
int zet_unsigned_bl3_body_check(std::span<const uint8_t> body);

/**
 * A third-generation BL3x signature block and its payload at `d` (`size` bytes), decrypted in
 * place with the 48-byte zero-IV AES record `aes`: the block's last key-length bytes must be a
 * signature by `key` (verifier key data) over its bytes 16 up to them, the payload's digest the
 * one it records, and the payload no stage file itself (`nested`). Draws nothing.
 * Returns 0 or ZET_E_THIRD_GEN_SHORT, _ALIGN, _AES, _SIGNATURE, _PAYLOAD_RANGE, _DIGEST, _NESTED.
 */
int zet_bl3_signature_block_check(uint8_t* d, size_t size, const uint8_t* key, const uint8_t* aes, zet_stage_probe& nested);

struct zet_artefact_keys;
struct zet_artefact_result;

/**
 * A signed BL3x image of either generation (behind a BL3X header block or a leading image header):
 * the key record listed in the user matrix; third generation: the signature block (decrypted with
 * the AES key) signed by it and the payload's digest, the file exactly as long as its payload;
 * second generation: the sealed control block opened by it and the payload's digest. A payload
 * that is itself a stage file (`nested`) fails. Fills `result` with one entry per part, in file
 * order; returns 0 or the code of the first part that failed. Draws nothing; prints only what
 * `nested` says it found.
 */
int zet_bl3_image_check(std::span<const uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result,
                        zet_stage_probe& nested);

/**
 * What --info lists for a BL3x image of either generation whose key record starts at `at` (0,
 * behind a BL3X header block or behind a leading image header): its parts, its signer, what its
 * signature or control block records, the checks the keys given allow (a payload that is a stage
 * file itself told by `nested`), and the file's end (`file_end`).
 */
void zet_bl3_image_describe(std::span<const uint8_t> file, size_t at, const zet_info_keys& keys, zet_info_report& r,
                            zet_stage_probe& nested, zet_describe_end file_end);

/** What a second-generation sealing, of an encrypted file or of a payload, is asked to do. */
struct zet_bl3_seal_request {
    const zet_signer* signer = nullptr;          ///< the sealing key (128, 256 or 512 bytes)
    std::span<const uint8_t> key_record_source;  ///< key file bytes the key record is built from
    size_t align = 512;                          ///< payloads: the stored form's length is a multiple of this
    const char* name = "";                       ///< payloads: how the refusal messages name the payload
};

/**
 * Second-generation signing of an encrypted BL3x file `encrypted` (a plain control block, then the
 * payload) into `out`, laid out as above with the leading image header the control block kept.
 * Draws from `fill`: the seal's bytes, then the record stamp. Returns 0, ZET_E_BL3SIG2_NO_KEY,
 * ZET_E_BL3_KEY_LENGTH, a control block check code, or a sealing or key record code.
 */
int zet_bl3_seal(std::span<const uint8_t> encrypted, const zet_bl3_seal_request& request, zet_fill_source& fill,
                 std::vector<uint8_t>& out);

/**
 * The digest the sealed payloads of --binsig and --imgsig carry for their key: over the modulus
 * item and the exponent.
 */
void zet_sealed_key_digest(const uint8_t* key, uint8_t digest[32]);

// The stored form binary and kernel image signing keep of a payload: a second-generation signed
// image without a leading image header, sealed with a key package. Where its parts lie:
namespace sealed_payload {
constexpr size_t body = bl3_key_record::length;  // sealed control block, then the encrypted payload
constexpr size_t key_digest_size = 32;
constexpr size_t key_digest = body - key_digest_size;  // SHA-256 of the sealing key's leading key data
}  // namespace sealed_payload

/**
 * Encrypts `payload` (random AES key and IV) and writes its stored form to `out`, zero-padded to a
 * multiple of `request.align`; the plain control block never reaches `out`. `key_digest` receives
 * the last 32 bytes of the key record built from `request.key_record_source`, `stored` the stored
 * form's length. Draws from `fill`: the LZ4C header's bytes when compressing, the point
 * zet_draw_point::bl3_seal, the seal's bytes, then the record stamp.
 *
 * A payload whose first word is the leading image header's is refused: the encryptor would drop
 * its first sector and the signed image would carry the header in front of the key record, where
 * no stored form has room for it. So is a payload that is already an encrypted BL3x file. Each
 * refusal says so on `reporter`, naming the payload.
 * The sealed control block is opened again with the public key before it goes in.
 * Returns 0, a code of the encryptor or the sealing, ZET_E_PROOF_CTRL_BLK or a ZET_E_PAYLOAD_SEAL_* code.
 */
int zet_seal_payload_stream(const zet_bulk_source& payload, const zet_bl3_seal_request& request,
                            zet_fill_source& fill, zet_bulk_sink& out, uint8_t key_digest[sealed_payload::key_digest_size],
                            long long* stored, const zet_reporter& reporter);

/** What a third-generation image is made of. */
struct zet_bl3_sign_request {
    std::span<const uint8_t> payload;            ///< the input of zet_bl3_sign (a leading image header sector included)
    const zet_signer* signer = nullptr;          ///< null: an unsigned image
    std::span<const uint8_t> key_record_source;  ///< signed mode: key file bytes the key record is built from
    std::span<const uint8_t> aes_key;            ///< signed mode: 32 bytes (the signing key file's last 32)
    const zet_image_type* type = nullptr;        ///< signed mode: the image type
    bool compress_lz4 = false;                   ///< store the payload in its LZ4C form
    const char* name = "";                       ///< what the proof's reason line calls the payload
};

/**
 * Third-generation image of `request.payload` into `out`; a payload that starts with the leading
 * image header loses its first sector and gets the BL3X header block in front. Signed mode signs
 * the signature block (PKCS#1 v1.5, SHA-256) and encrypts with `aes_key` and a zero IV; unsigned,
 * the block carries its own digest and the key record is a bare header. Draws from `fill`: the
 * LZ4C header's bytes, then the record stamp.
 * Returns 0, ZET_E_BL3SIG3_EMPTY, ZET_E_BL3SIG3_TOO_LARGE, ZET_E_BL3_KEY_LENGTH,
 * ZET_E_BL3SIG3_KEY_AES, ZET_E_BL3SIG3_NO_TYPE, ZET_E_BL3SIG3_SIGN, an LZ4 or key record code.
 * Signed, the signature block and every encrypted piece are proven as they are written:
 * ZET_E_PROOF_SIG_BLK, ZET_E_PROOF_PAYLOAD.
 */
int zet_bl3_sign(const zet_bl3_sign_request& request, zet_fill_source& fill, std::vector<uint8_t>& out);

/**
 * zet_bl3_sign() reading the payload from `input` in pieces (twice: digest, then encryption)
 * rather than from the request, and writing to `out`, which the caller opened; memory stays
 * bounded by one piece unless LZ4 holds the payload whole.
 */
int zet_bl3_sign_stream(const zet_bulk_source& input, const zet_bl3_sign_request& request, zet_fill_source& fill,
                        zet_bulk_sink& out);
