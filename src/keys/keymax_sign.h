// Signing a keymax pair, and the checks that a key is one of a matrix's four keys.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "keys/signer.h"

/** What --keysig signs: four root and four user key files held in memory, and the signing key. */
struct zet_keysig_request {
    std::span<const uint8_t> root_keys[4];
    std::span<const uint8_t> user_keys[4];
    std::string root_names[4];            ///< the key files' names, for messages
    std::string user_names[4];
    zet_key_file* signing_key = nullptr;  ///< loaded; must be one of the root keys
    std::string output_name;              ///< the output as named on the command line
};

/**
 * Builds the root and user matrices of hash-only records from the request's key files and signs
 * them with its signing key into `signed_keymax` (2264 bytes). Returns 0 or a code.
 */
int zet_key_max_sig_v3(const zet_keysig_request& request, std::vector<uint8_t>& signed_keymax);

/**
 * Signs `in` (the unsigned pair) with the root key `key` into `out`, the signed keymax file:
 * 16 zero bytes, then the 2248-byte signed image. `output_name` is the output's name on the
 * command line (an output named bl2.encrypt asks for a fixed payload size).
 */
int zet_signature_file_fix_v3(std::span<const uint8_t> in, zet_key_file& key, const std::string& output_name,
                              std::vector<uint8_t>& out);

/**
 * 0 when the third-generation digest of the key file held in `key_file` is one of the record
 * digests of the selected matrix (keymax::root or keymax::user) of the keymax (416 or 2264
 * bytes); `position` (when given) receives the matching record's index. The key must load and
 * pass its self-check.
 */
int zet_sig_key_check_v3(std::span<const uint8_t> keymax, std::span<const uint8_t> key_file, int selector,
                         int* position);

/**
 * The second-generation twin (compares the second-generation digest). It leaves the key's
 * self-test to the third-generation check that always follows it, making only its rand() draws.
 */
int zet_sig_key_check(std::span<const uint8_t> keymax, std::span<const uint8_t> key_file, int selector);
