// The key package (user key file, signed keymax and AES key in one 6976-byte file), signing the
// keymax it carries, and the checks that a key is one of a matrix's four keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "keys/signer.h"

namespace key_package {
constexpr size_t size = 6976;
constexpr size_t key_offset = 0;
constexpr size_t key_size = 4680;
constexpr size_t keymax_offset = 4680;
constexpr size_t keymax_size = 2264;
constexpr size_t aes_offset = 6944;
constexpr size_t aes_size = 32;
}  // namespace key_package

/** What --keysig signs: four root and four user key files held in memory, and the signing key. */
struct zet_keysig_request {
    std::span<const uint8_t> keys[8];     ///< the four root keys, then the four user keys
    std::string names[8];                 ///< the key files' names, for messages
    zet_key_file* signing_key = nullptr;  ///< loaded; must be one of the root keys
    std::string output_name;              ///< the output as named on the command line
};

/**
 * The root and user matrices of hash-only records from the request's key files, signed with its
 * signing key into the 2264-byte signed keymax file: 16 zero bytes, then the 2248-byte signed
 * image (an output named bl2.encrypt asks for a fixed payload size). Returns 0 or a code.
 */
int zet_key_max_sig_v3(const zet_keysig_request& request, std::vector<uint8_t>& signed_keymax);

/**
 * 0 when the third-generation digest of the key file is one of the record digests of the selected
 * matrix (keymax::root or keymax::user) of the keymax (416 or 2264 bytes), its index then in
 * `position` (when given). The key must load and pass its self-check.
 */
int zet_sig_key_check_v3(std::span<const uint8_t> keymax, std::span<const uint8_t> key_file, int selector,
                         int* position);

/**
 * The second-generation twin (compares the second-generation digest). It leaves the key's
 * self-test to the third-generation check that always follows it, making only its rand() draws.
 */
int zet_sig_key_check(std::span<const uint8_t> keymax, std::span<const uint8_t> key_file, int selector);

/**
 * 0 when the package's user key is one of the user keys of its keymax by its third-generation
 * digest; a keymax of second-generation digests is refused with a message. `name` names the
 * package in messages and failure notes.
 */
int zet_key_package_check(std::span<const uint8_t> package, const std::string& name);

/**
 * A key package held in memory, read and checked once per command: the user key (loaded, with its
 * signer), the signed keymax and the AES key, each a view into the package's bytes.
 */
struct zet_key_package {
    std::vector<uint8_t> bytes;  ///< the whole package, key_package::size bytes
    zet_key_file user_key;       ///< the user key, loaded from the package's key part

    std::span<const uint8_t> keymax() const { return {bytes.data() + key_package::keymax_offset, key_package::keymax_size}; }
    std::span<const uint8_t> aes_key() const { return {bytes.data() + key_package::aes_offset, key_package::aes_size}; }
    zet_signer signer() { return user_key.signer(); }
};

/**
 * Reads the key package at `path`, checks it with zet_key_package_check() and loads its user key.
 * Returns 0, `code` with a note when it cannot be read or is not key_package::size bytes, or the
 * check's code.
 */
int zet_key_package_load(const std::string& path, zet_key_package& out, int code);

/**
 * The AES key of an AES key source: the last 32 bytes of a 32-byte key file or of a key package.
 * Returns 0; `open_code` with a note when the file cannot be opened or read (or is no regular
 * file); `size_code` with a note naming the size found when it is neither of the two sizes.
 */
int zet_aes_key_file_read(const std::string& path, uint8_t key[key_package::aes_size], int open_code, int size_code);
