// The PEM key file that rsagen writes and rsacheck reads: a PKCS#1 RSAPrivateKey whose INTEGERs
// have fixed widths, optionally an AES key block, and a help block; and its Base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <mbedtls/rsa.h>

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
 * Reads the RSA private key of a PEM key file held in `text` into an initialised key, which is
 * initialised afresh (its private operation is the CRT one). Only the fixed INTEGER forms the writer
 * uses are accepted. A file with an AES block but no RSA block gives a key whose numbers are all
 * zero. Returns 0; ZET_E_RSA_NO_KEY for no key; ZET_E_PEM_NO_BLOCK, ZET_E_PEM_TOO_LONG, a Base64
 * code, ZET_E_PEM_INTEGER, ZET_E_PEM_TRUNCATED or ZET_E_KEY_ALLOC.
 */
int zet_pem_load_key_bytes(mbedtls_rsa_context* key, std::span<const uint8_t> text);
