// SPDX-License-Identifier: Apache-2.0
// Key files in the standard encodings other tools write (PEM or DER; PKCS#8, encrypted PKCS#8,
// PKCS#1 and SubjectPublicKeyInfo), read through libcrypto and turned into the binary key file
// this program's own forms load from, so that every command signs with them exactly as with the
// tool's own file of the same key.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "keys/key_passphrase.h"


/**
 * True when the bytes look like a standard key file: a PEM block of a PRIVATE KEY, ENCRYPTED
 * PRIVATE KEY, RSA PRIVATE KEY, PUBLIC KEY or RSA PUBLIC KEY (leading blank space allowed), or one
 * DER SEQUENCE whose length fills the bytes exactly. Decides nothing about whether it loads.
 */
bool zet_is_standard_key(std::span<const uint8_t> bytes);

/** True for the codes zet_standard_key_file() fails with, which callers pass on with their note. */
bool zet_is_standard_key_failure(int code);

/** What zet_standard_key_file() found. */
struct zet_standard_key_about {
    bool is_private = false;  ///< D and the CRT numbers were there
    bool encrypted = false;   ///< a passphrase was asked for
    unsigned bits = 0;        ///< the modulus length (also set when the length is refused)
    uint64_t exponent = 0;    ///< E when it fits 64 bits
};

/**
 * Decodes the standard key file `bytes` (`name` in notes) and writes the same key as a 4680-byte
 * binary key file into `file`: all eight numbers for a private key, N and E with zero slots for a
 * public one, and a zero information block. An encrypted key's passphrase is had from
 * zet_key_passphrase() (`may_prompt` lets it ask at the terminal); it is wiped after use and never
 * shown. Lengths other than 1024, 2048 and 4096 bits and exponents outside 3..2^31-1 or even are
 * refused. Returns 0 or a ZET_E_STD_KEY_* code with a note; `file` is empty on failure.
 */
int zet_standard_key_file(std::span<const uint8_t> bytes, const std::string& name, bool may_prompt,
                          std::vector<uint8_t>& file, zet_standard_key_about* about = nullptr);
