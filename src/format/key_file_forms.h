// SPDX-License-Identifier: Apache-2.0
// The forms a key file holds its numbers in: the binary files' number slots and the sizes that tell
// the forms apart, and the readers of the binary forms (three numbers in 1920 or 1696 bytes, eight
// in 4680, a key package's key part) and of the text form into an RSA key. Below everything else
// of the key file kind: the builders and the description (format/key_file.h), the standard
// encodings' reader (format/standard_key_file.h) and the key file held in memory
// (format/loaded_key.h) all use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "keys/rsa_key.h"

/** One 552-byte number slot of the binary key files. */
namespace key_slot {
constexpr size_t number_bytes = 544;           // the number, least significant byte first
constexpr size_t words = number_bytes;         // its length in 32-bit words, little-endian signed
constexpr size_t size = words + 8;             // the count, and four zero bytes
constexpr int max_words = int(number_bytes / 4);
}  // namespace key_slot
static_assert(key_slot::size == 552 && key_slot::max_words == 136);

/** The binary key files, told apart from the text form by their exact sizes. */
namespace key_file {
constexpr size_t three_number_read = 3 * key_slot::size;
constexpr size_t eight_number_read = 8 * key_slot::size;
constexpr size_t info_block_size = 264;  // behind the slots of a written key file
constexpr size_t short_info_block_size = 40;  // the short three-number form's
constexpr long three_number_size = long(three_number_read + info_block_size);
constexpr long three_number_short_size = long(three_number_read + short_info_block_size);
constexpr long eight_number_size = long(eight_number_read + info_block_size);
constexpr long package_size = 6976;  // key package: an eight-number key at its head
// Text form: lines of this many characters (line end not counted) or more are refused.
constexpr size_t text_line_limit = 1247;
constexpr int text_numbers = 8;
// What the text reader can ever look at: eight lines below the limit and their line ends.
constexpr size_t text_read_limit = text_numbers * (text_line_limit + 2);
}  // namespace key_file
static_assert(key_file::three_number_size == 1920 && key_file::three_number_short_size == 1696 &&
              key_file::eight_number_size == 4680);
static_assert(key_file::package_size > key_file::eight_number_size);

/** True for the sizes of the binary key files; a file of any other size is read as text. */
constexpr bool zet_key_file_is_binary(long long size)
{
    return size == key_file::three_number_size || size == key_file::three_number_short_size ||
           size == key_file::eight_number_size || size == key_file::package_size;
}

/**
 * Reads the line of a text key file at `at` into X and moves `at` past it: the last run of
 * hexadecimal digits before the line end (and a carriage return), 16 digits a word; no digit at
 * the end reads as 0. Returns 0, ZET_E_KEY_TEXT_SHORT (no line left), ZET_E_KEY_TEXT_LINE (a line
 * of key_file::text_line_limit characters or more) or ZET_E_KEY_ALLOC, leaving X as it was.
 */
int zet_mpi_read_hex_line(mbedtls_mpi* X, std::span<const uint8_t> text, size_t& at);

/**
 * Loads a key file held in memory into an initialised key. The size tells the form: 1920 or 1696
 * bytes hold N, E and D; 4680 or 6976 bytes all eight numbers (lengths from N's word count); any
 * other size is text, eight lines of N, E, D, P, Q, DP, DQ, QP. Sets `len` from N; members a form
 * lacks stay as they were. `binary_form` (when given) is set only when a binary form loaded: how
 * zet_rsa_private() must compute this key. Returns 0, ZET_E_RSA_NO_KEY, ZET_E_KEY_N_WORDS or
 * ZET_E_KEY_D_WORDS (a word count outside 0..136), or the code of the first text line that fails.
 */
int zet_rsa_load_key_bytes(mbedtls_rsa_context* key, const uint8_t* data, size_t size, bool* binary_form);
