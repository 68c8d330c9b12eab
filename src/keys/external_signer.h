// SPDX-License-Identifier: Apache-2.0
// A private key kept behind a signing service (a KMS, a signing server, a vault) that a small
// program of the user's reaches. The program is run directly, never through a shell, once per
// private-key operation:
//
//   PROGRAM capabilities <key digest>   stdout: one line of words, "sign" or "sign raw"
//   PROGRAM sign <key digest>           stdin: the 51-byte SHA-256 DigestInfo;
//                                       stdout: the PKCS#1 v1.5 signature, key length bytes
//   PROGRAM raw <key digest>            stdin: one key-length block below N;
//                                       stdout: the raw private operation on it, key length bytes
//
// The key digest is the SHA-256 a keymax lists the key by, in lower-case hexadecimal, so that one
// program can serve several keys. Every call is bounded in time and output; every result is
// opened again with the public key before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

/** The environment settings of an external signer. */
constexpr const char* zet_signer_env = "ZET_SIGNER";
constexpr const char* zet_signer_timeout_env = "ZET_SIGNER_TIMEOUT";
/** Seconds one call may take when ZET_SIGNER_TIMEOUT is not set, and the most it may say. */
constexpr unsigned zet_signer_default_timeout = 60;
constexpr unsigned zet_signer_max_timeout = 86400;

/**
 * Where a run's external signer comes from: the program (an absolute path; empty for none) and the
 * bound of one call as the setting gave it (empty: the default). `raw_needed_for` names what the
 * command seals with the key when it needs the raw private operation, so that a signer without it
 * is refused as the key loads, before the command reads its inputs.
 */
struct zet_external_signer_config {
    std::string program;
    std::string timeout_text;
    const char* raw_needed_for = nullptr;

    bool set() const { return !program.empty(); }
};

/** The settings from ZET_SIGNER and ZET_SIGNER_TIMEOUT (checked when the signer starts). */
zet_external_signer_config zet_external_signer_from_env();

/**
 * The run's settings, filled from the environment on first use; a command-line option that names
 * the program overrides `program` here. Commands that seal mark `raw_needed_for`.
 */
zet_external_signer_config& zet_run_external_signer();

/** Marks the running command as one that seals `what` (e.g. "the upgrade signature") with its key. */
void zet_external_signer_needs_raw(const char* what);

/** True for the codes an external signer fails with, which callers pass on with their note. */
bool zet_is_external_signer_failure(int code);

/**
 * One key behind an external signer program, for the life of the object. Nothing of the program's
 * stderr but its first line reaches a message, and never the bytes it was given.
 */
class zet_external_key {
public:
    /**
     * Checks the settings (an absolute program path, a timeout of 1 to 86400 whole seconds), then
     * asks the program for its capabilities for the key whose verifier form is `verifier`
     * (verifier_key::size bytes: the digest is its SHA-256) and `length` bytes long. A signer that
     * offers neither operation, or that lacks raw when `config.raw_needed_for` is set, is refused.
     * Returns 0 or a ZET_E_SIGNER_* code with a note.
     */
    int open(const zet_external_signer_config& config, std::span<const uint8_t> verifier, size_t length);

    size_t length() const { return length_; }
    bool can_raw() const { return raw_; }
    /** The key digest the program is called with, lower-case hexadecimal. */
    const std::string& digest() const { return digest_hex_; }

    /** The PKCS#1 v1.5 signature over a SHA-256 digest, `length()` bytes, proven. 0 or a code. */
    int sign_digest(const uint8_t hash[32], uint8_t* sig);

    /** The raw private operation on one `length()`-byte block, proven. 0 or a code. */
    int raw_private(const uint8_t* in, uint8_t* out);

private:
    int call(const char* operation, std::span<const uint8_t> in, size_t expect, size_t max_out,
             std::vector<uint8_t>& out);

    std::string program_;
    unsigned timeout_ = zet_signer_default_timeout;
    std::vector<uint8_t> verifier_;
    std::string digest_hex_;
    size_t length_ = 0;
    bool sign_ = false;
    bool raw_ = false;
};
