// SPDX-License-Identifier: Apache-2.0
// The key sources the handlers read by their path: a key file of any form (or the token key a
// pkcs11: URI names), a key package, checked whole as it is read, and the AES key of a key file or
// package.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/key_file.h"
#include "format/key_package.h"
#include "keys/external_signer.h"
#include "util/fill_source.h"

/**
 * Reads what the key loaders look at of the key file at `path`: a binary form whole, at most
 * key_file::text_read_limit bytes of a text file. Returns 0, or `code` with a failure note.
 */
int zet_key_file_read(const std::string& path, std::vector<uint8_t>& out, int code);

/**
 * zet_key_file_read() of `path`, with a standard key file turned into its binary key file by
 * zet_standard_key_file() (a passphrase may be asked for). Returns 0, `code` when the file cannot
 * be read, or the standard reader's code.
 */
int zet_key_file_read_any(const std::string& path, std::vector<uint8_t>& out, int code);

/**
 * Reads the key file at `path` (zet_key_file_read_any()) into `key` and loads it, or opens the token
 * key a pkcs11: URI names: 0, `code` when the file cannot be read, the loader's code, or the
 * token's or the signer program's code with its note.
 */
int zet_key_file_load_path(zet_key_file& key, const std::string& path, int code,
                           const zet_external_signer_config& signer = zet_run_external_signer());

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
