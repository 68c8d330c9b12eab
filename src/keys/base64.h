// Base64 (standard alphabet, '=' padding, no line breaks) for the PEM key file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/** The 64 characters of the standard alphabet, in value order. */
extern const char base64_map[65];

/** Encodes `len` bytes as Base64 text without line breaks. */
std::string Encrypt(const uint8_t* data, size_t len);

/**
 * Decodes Base64 text without line breaks; each trailing '=' (at most two) drops one byte.
 * Returns 0, ZET_E_BASE64_LENGTH when the length is not a multiple of 4, or ZET_E_BASE64_CHAR for
 * a character outside the alphabet or padding anywhere but at the end. `out` is replaced.
 */
int Decrypt(const char* text, size_t len, std::vector<uint8_t>& out);
