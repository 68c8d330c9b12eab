// The encrypted BL3x file: a plain control block, then the payload zero-padded to a multiple of 512
// and AES-256-CBC encrypted in one chain, with its first sector moved behind the last one.
//
//   0        512                      P        P + 512
//   | ctrl   | payload 512 .. P - 1   | payload 0 .. 511 |
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "image/bulk_io.h"

/** Path record of zet_bl3_enc_file (the --bl3enc option table). */
namespace bl3enc_slot {
enum : int {
    input,       ///< payload file (required)
    aeskey,      ///< AES key file, 32 bytes or a 6976-byte key package (optional; ignored when absent)
    output,      ///< output path; default "<input>.enc"
    uclcompact,  ///< accepted, not used
    compress,    ///< "lz4" stores the payload in its LZ4C form
    count
};
}

/**
 * Encrypts the payload file into an encrypted BL3x file. A payload that starts with the leading
 * image header loses its first 512 bytes and keeps the 80 header bytes in the control block.
 * The AES key and IV are key-grade random; an existing AES key file replaces the key (its last 32
 * bytes). An input that already starts with a valid control block is left alone: 0 is returned
 * and no output is written. The output holds the AES key in plain and is created with mode 0600.
 * Callers that only need an encrypted file pass slots input and output and leave the others null.
 * The payload streams through in pieces (LZ4 compression holds it whole). Returns 0 or a code;
 * the output is committed whole or not at all.
 */
int zet_bl3_enc_file(const char* const path[bl3enc_slot::count]);

/** What an in-memory BL3x encryption is asked to do. */
struct zet_bl3_enc_request {
    const uint8_t* aes_key = nullptr;  ///< 32 bytes replacing the random key, or null
    bool compress_lz4 = false;         ///< store the payload in its LZ4C form
};

/**
 * Encrypts `input` into an encrypted BL3x file in `out`, as zet_bl3_enc_file() does for a file:
 * a leading image header costs the input its first sector and goes into the control block, the
 * key and IV are key-grade random (the key replaced by `request.aes_key` when given), the same
 * `rand` draws in the same order. An input that already starts with a valid control block sets
 * `*already_encrypted` and leaves `out` alone. Returns 0 or a ZET_E_BL3ENC_* / LZ4 code.
 */
int zet_bl3_encrypt(std::span<const uint8_t> input, const zet_bl3_enc_request& request, std::vector<uint8_t>& out,
                    bool* already_encrypted);

/**
 * zet_bl3_encrypt() reading the input in pieces and writing to `out`; nothing is written when the
 * input is encrypted already. Memory stays bounded by one piece, except that LZ4 compression holds
 * the payload whole. The control block is known only at the end: it goes in by `out.patch()`,
 * or, when `ctrl_out` (512 bytes) is given, into `ctrl_out` alone, and the output keeps zero bytes
 * in its place (for a caller that seals it first: the plain key never reaches the output).
 */
int zet_bl3_encrypt_stream(const zet_bulk_source& input, const zet_bl3_enc_request& request, zet_bulk_sink& out,
                           bool* already_encrypted, uint8_t* ctrl_out = nullptr);

/**
 * Decrypts an encrypted BL3x file whose control block is plain into its padded payload (the LZ4C
 * form stays compressed, a leading image header is not restored). The control block is not
 * validated; unseal it first. Returns 0, ZET_E_BL3DEC_SIZE or ZET_E_BL3DEC_AES.
 */
int zet_bl3_decrypt(std::span<const uint8_t> file, std::vector<uint8_t>& payload);
