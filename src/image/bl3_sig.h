// Signed BL3x images of both generations.
//
// Second generation (zet_bl3_sig_file): an encrypted BL3x file whose control block is sealed with
// the private key, behind a key record of the public key:
//   [leading image header, 80] | key record, 1168 | sealed control block | encrypted payload
//
// Third generation (zet_bl3_sig_file_v3): the payload (or its LZ4C form) behind a key record and a
// 656-byte signature block; signed images are AES-256-CBC encrypted from the signature block on:
//   [BL3X header block, 256] | key record, 1168 | signature block, 656 | payload, Q
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

/** Path record of zet_bl3_sig_file. */
namespace bl3sig2_slot {
enum : int {
    input,       ///< an encrypted BL3x file with a plain control block (required)
    record_key,  ///< key file or key package preferred for the key record (may be null)
    seal_key,    ///< key file or key package preferred for sealing (may be null)
    output,      ///< output path (required)
    count
};
}

/** Path record of zet_bl3_sig_file_v3 (the --bl3sig option table). */
namespace bl3sig_slot {
enum : int {
    input,       ///< payload file (required)
    zetuserkey,  ///< key package or key file: preferred key-record source, fallback signing key
    userkey,     ///< key file: preferred signing key, fallback key-record source
    output,      ///< output path (required)
    skipsector,  ///< accepted, not used
    level,       ///< accepted, not used
    type,        ///< image type name, required in signed mode
    compress,    ///< "lz4" stores the payload in its LZ4C form
    count
};
}

/** The key record both generations carry: a 48-byte "@KEY" header and the key data. */
namespace bl3_key_record {
constexpr size_t buffer_size = 8192;
constexpr size_t length = 1168;        // what every supported key builds to, and the unsigned record
constexpr int block_offset = 48;       // the key data block follows the record header
constexpr size_t data_tail = 1080;     // record length = data offset + this
constexpr size_t digest_at = 1048;     // from the data offset: SHA-256 of the leading key data
constexpr size_t digested = 516;       // the modulus item and the exponent
}  // namespace bl3_key_record

/**
 * Builds the full key record of the key file `source` (1696, 4680 or 6976 bytes) into `buf`
 * (bl3_key_record::buffer_size bytes, zero-filled by the caller): the record header with its
 * length as record size, the key data block at 48 and the SHA-256 of the 516 leading key-data
 * bytes at data offset + 1048. `length` receives the record length (1168).
 * Returns 0, ZET_E_BL3_RECORD_SOURCE for a key file no record can be built from, or ZET_E_BL3_RECORD_FIT.
 */
int zet_bl3_key_record(const char* source, uint8_t* buf, size_t* length);

/** BL3X header block, 256 bytes, in front of a third-generation image of a payload with a leading image header. */
namespace bl3x_hdr {
constexpr size_t size = 256;
constexpr size_t magic = 0;        // "BL3X-HDR", 8 bytes
constexpr size_t magic_size = 8;
constexpr size_t block_size = 12;  // u32: 256
constexpr size_t load_info = 16;   // three u64 and two u32 taken from the leading image header
constexpr size_t header_copy = 48; // the whole 80-byte leading image header
}  // namespace bl3x_hdr

/** Builds the BL3X header block from an 80-byte leading image header `h`. */
void zet_bl3x_hdr_build(const uint8_t* h, uint8_t* block);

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
}  // namespace bl3_sig_blk

/**
 * Second-generation signing: seals the control block of an encrypted BL3x file (slot input) and
 * puts the key record in front. The sealing key is slot seal_key when set, else record_key; the
 * key record comes from record_key when set, else seal_key; each may be a key file or a key
 * package. A leading image header kept in the control block goes in front of the key record.
 * Works through "<output>.<nine digits>.tp". Returns 0 or a code; a failure leaves neither the
 * temporary file nor an output.
 */
int zet_bl3_sig_file(const char* const path[bl3sig2_slot::count]);

/**
 * Third-generation image of the payload in slot input. The signing key file is slot userkey when
 * set, else zetuserkey; when it exists the image is signed (PKCS#1 v1.5, SHA-256) and encrypted
 * with the file's last 32 bytes and a zero IV, and slot type must name an image type; otherwise
 * the image is unsigned (a named key file that does not exist is reported first). The key record
 * comes from zetuserkey when set, else userkey. Works through "<output>.<nine digits>.tp" (and
 * its ".lz4" while compressing). Returns 0 or a code; a failure leaves neither temporary files nor
 * an output.
 */
int zet_bl3_sig_file_v3(const char* const path[bl3sig_slot::count]);
