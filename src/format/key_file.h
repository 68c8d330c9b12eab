// SPDX-License-Identifier: Apache-2.0
// The key file kind: the forms a key is kept in and what this program makes and tells of them.
//
// The binary forms (three numbers in 1920 or 1696 bytes, eight numbers in 4680) and the text form
// are read by format/key_file_forms.h, which holds their number slots and sizes; standard PEM and
// DER keys are turned into the eight-number form by format/standard_key_file.h; a key file held in
// memory, with the signer over its key, is format/loaded_key.h. This module holds the rest: the
// tool's own PEM form (read and written), the files --rsagen builds, telling the forms apart, and the
// description --info gives of a key file or an AES key file. Including it brings all of them.
//
// Nothing here opens a file: the readers by path are commands/key_sources.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <vector>

#include <mbedtls/rsa.h>

#include "format/description.h"
#include "format/key_file_forms.h"
#include "format/loaded_key.h"
#include "format/standard_key_file.h"
#include "keys/rsa_key.h"
#include "util/fill_source.h"

/** The size of an AES key file: the AES-256 key alone. */
constexpr size_t zet_aes_key_file_size = 32;

// The PEM key file that rsagen writes and rsacheck reads: a PKCS#1 RSAPrivateKey whose INTEGERs
// have fixed widths, optionally an AES key block, and a help block; and its Base64.
namespace pem_key {
constexpr const char* begin_rsa = "-----BEGIN RSA PRIVATE KEY-----";
constexpr const char* end_rsa = "-----END RSA PRIVATE KEY-----";
constexpr const char* begin_aes = "-----BEGIN AES KEY-----";
constexpr const char* end_aes = "-----END AES KEY-----";
constexpr size_t line_width = 64;       // Base64 characters a line
constexpr size_t read_line_max = 4094;  // longer lines are read in pieces of this many characters
constexpr size_t text_max = 16384;      // Base64 text of the RSA block
constexpr size_t file_max = 1 << 20;    // a PEM key file with its AES and help blocks is far smaller
constexpr size_t aes_block_size = 96;   // the 32 key bytes, then zero bytes
constexpr size_t e_width = 3;           // E is always written over three bytes
constexpr size_t version_end = 7;       // SEQUENCE header (4 bytes) and INTEGER 0 (3 bytes)
}  // namespace pem_key
static_assert(pem_key::aes_block_size >= zet_aes_key_file_size);

/** Base64 (standard alphabet, '=' padding, no line breaks): `len` bytes as text. */
std::string Encrypt(const uint8_t* data, size_t len);

/**
 * Decodes Base64 text without line breaks; each trailing '=' (at most two) drops one byte.
 * Returns 0, ZET_E_BASE64_LENGTH when the length is not a multiple of 4, or ZET_E_BASE64_CHAR for
 * a character outside the alphabet or padding anywhere but at the end. `out` is replaced.
 */
int Decrypt(const char* text, size_t len, std::vector<uint8_t>& out);

/**
 * Encodes the key's eight numbers as the DER bytes of the PEM file: SEQUENCE (30 82 LL LL),
 * INTEGER 0, then N, E, D, P, Q, DP, DQ, QP big-endian over fixed widths (E over 3 bytes, the
 * others over their length rounded up to 8 bytes: 64, 128, 256 or 512), a zero byte in front
 * where the top bit is set. Returns 0, or ZET_E_RSAGEN_WIDTH with the refused width in
 * `bad_width` (when given).
 */
int zet_pem_encode_rsa_key(const mbedtls_rsa_context* key, std::vector<uint8_t>& der, int* bad_width = nullptr);

/**
 * The public key N, E (big-endian, no leading zero bytes) as a PEM "PUBLIC KEY" block: the DER of
 * a SubjectPublicKeyInfo of rsaEncryption, Base64 in lines of 64 characters.
 */
std::string zet_pem_public_key(const std::vector<uint8_t>& n, const std::vector<uint8_t>& e);

/**
 * Reads the RSA private key of a PEM key file held in `text` into an initialised key, which is
 * initialised afresh (its private operation is the CRT one). Only the fixed INTEGER forms the writer
 * uses are accepted. A file with an AES block but no RSA block gives a key whose numbers are all
 * zero. Returns 0; ZET_E_RSA_NO_KEY for no key; ZET_E_PEM_NO_BLOCK, ZET_E_PEM_TOO_LONG, a Base64
 * code, ZET_E_PEM_INTEGER, ZET_E_PEM_TRUNCATED or ZET_E_KEY_ALLOC.
 */
int zet_pem_load_key_bytes(mbedtls_rsa_context* key, std::span<const uint8_t> text);

// Building the files --rsagen writes.

/**
 * One 552-byte number slot of a written key file: the number little-endian over its significant
 * bytes, zero up to whole 32-bit words (W of them), filler drawn from `fill` to byte 543, W at 544
 * and four zero bytes. Returns 0 or ZET_E_RSAGEN_SLOT when the number is longer than 544 bytes.
 */
int zet_rsa_fill_slot(const mbedtls_mpi* x, std::vector<uint8_t>& slot, zet_fill_source& fill);

/**
 * The body of the text key file from the eight number slots of a generated key (N, E, D, P, Q,
 * DP, DQ, QP): the "label = hex" lines the key reader takes, then the numbers as C arrays, each
 * part followed by the notice block.
 */
std::string zet_rsa_gen_txt(const std::vector<std::vector<uint8_t>>& slots);

/**
 * The 264-byte information block behind the slots of a binary key file: `name` (the file's own
 * name without its folder, cut to what the block holds beside the tag), the tag text, and filler
 * drawn from `fill`.
 */
std::vector<uint8_t> zet_key_info_block(const std::string& name, const std::string& tag_text, zet_fill_source& fill);

/** The tag of a binary key file's information block: "@@@@RSA2048#E10001@k2a@@@@", or without E. */
std::string zet_key_info_tag(unsigned bits, unsigned exponent, const std::string& suffix, bool with_exponent = true);

/** What the key files of one generated key are built from. */
struct zet_key_file_request {
    const mbedtls_rsa_context* key = nullptr;  ///< the key: all eight numbers, or N and E for a public-key file
    unsigned bits = 0;
    unsigned exponent = 0;
    struct tm time = {};               ///< the run's time, written into the text and PEM files
    std::string text_name;             ///< the text file as named, written into it
    std::string pem_name;              ///< the PEM file as named, written into its help block
    std::span<const uint8_t> aes_key;  ///< the AES key the PEM file carries in its own block, or empty
};

/** The three binary files of a key, in the order --rsagen writes them. */
enum zet_key_file_binary : int { zet_key_file_all = 0, zet_key_file_public = 1, zet_key_file_private = 2 };

/** The binary files and the text file of one key. */
struct zet_key_files {
    std::vector<uint8_t> binary[3];  ///< indexed by zet_key_file_binary
    std::string text;
};

/**
 * The three 4680-byte binary files of the request's key, behind each its information block of
 * `info` (made first, by zet_key_info_block()): the all-numbers file holds the eight slots, the
 * public-key file N and E, the private-key file all but E; a slot a file does not hold is one
 * filler block shared by all. Then the text file. Draws the filler block, then the eight slots'
 * filler, from `fill`. Returns 0 or ZET_E_RSAGEN_SLOT.
 */
int zet_key_files_build(const zet_key_file_request& request, const std::vector<uint8_t> info[3], zet_fill_source& fill,
                        zet_key_files& out);

/**
 * The 4680-byte public-key file of the request's N and E with `info` behind the slots, drawn
 * as the public file of zet_key_files_build() is: the filler block, then the slots of N and E.
 * Returns 0 or ZET_E_RSAGEN_SLOT.
 */
int zet_public_key_file_build(const zet_key_file_request& request, const std::vector<uint8_t>& info,
                              zet_fill_source& fill, std::vector<uint8_t>& out);

/** A Base64 block of a PEM file that did not decode back to the bytes it was made of. */
struct zet_pem_readback {
    bool aes = false;            ///< the AES block, else the RSA key
    std::vector<uint8_t> data;   ///< what was encoded
    std::vector<uint8_t> back;   ///< what came back, over data's length
};

/**
 * The PEM key file of the request's key: the RSA block, the AES block when the request carries an
 * AES key, and the help block. Each Base64 block is decoded again as it is made; one that does not
 * give its bytes back is listed in `readback` (the file is still made). Returns 0, or
 * ZET_E_RSAGEN_WIDTH with the refused width in `bad_width`.
 */
int zet_pem_key_file_build(const zet_key_file_request& request, std::string& pem, int& bad_width,
                           std::vector<zet_pem_readback>& readback);

// Telling the forms apart, and what --info tells of them.

/** The forms of a key file as --info tells them apart by their bytes. */
enum class zet_key_file_form {
    none,          ///< no key file
    binary,        ///< a three-number or an eight-number file
    aes,           ///< an AES key file
    standard,      ///< a standard PEM or DER key that the tool's own PEM reader does not take
    pem,           ///< the tool's own PEM form (an RSA block, an AES block or both)
    text,          ///< the text form
};

/**
 * The form of `file` by its size and first bytes. Sizes that a key package or a keymax has are
 * not looked at here: those kinds are told apart before.
 */
zet_key_file_form zet_key_file_recognise(std::span<const uint8_t> file);

/** What a form holds, and what zet_rsa_key_check() can prove of it. */
struct zet_key_form {
    const char* kind;
    bool has_e, has_private;
    int mode;
};

/**
 * The form of an eight-number file: the three files of --rsagen share one size; the public file
 * has the same filler block in the six slots behind E, the private file filler where E was (no
 * one-word exponent). `file` holds at least the eight slots.
 */
zet_key_form zet_eight_number_form(std::span<const uint8_t> file);

/**
 * Loads the key of `file` (a PEM text, or any form the key loader takes: a token key's file is
 * described from the numbers it holds, its token never opened) and records it in `r` with its
 * role, the digest a keymax lists it by (and where the keymax of `keys` lists it) and its
 * self-test in the form's mode.
 */
void zet_key_file_describe_key(std::span<const uint8_t> file, const zet_key_form& form, const char* role,
                               const zet_info_keys& keys, zet_info_report& r);

/**
 * Recognises a key file or an AES key file and fills `r` with its kind, parts, keys and checks.
 * Returns false, touching nothing, for any other file.
 */
bool zet_key_file_describe(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& r);
