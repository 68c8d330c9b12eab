// SPDX-License-Identifier: Apache-2.0
// The key sources the handlers read by their path: a key package, checked whole as it is read, and
// the AES key of a key file or package.
#pragma once

#include <cstdint>
#include <string>

#include "format/key_package.h"
#include "util/fill_source.h"

/**
 * Reads the key package at `path` and takes it with zet_key_package_take(), the check's message
 * on standard output. Returns 0, `code` with a note when it cannot be read or is not
 * key_package::size bytes, or the checks' codes. The check draws from `fill`.
 */
int zet_key_package_load(const std::string& path, zet_key_package& out, int code, zet_fill_source& fill);

/**
 * The AES key of the AES key source at `path` (see zet_aes_key_of()). Returns 0; `open_code` with a
 * note when the file cannot be opened or read (or is no regular file); `size_code` with a note
 * naming the size found when it is neither of the two sizes; or the keymax check's code.
 */
int zet_aes_key_file_read(const std::string& path, uint8_t key[key_package::aes_size], int open_code, int size_code);
