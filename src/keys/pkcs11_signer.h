// SPDX-License-Identifier: Apache-2.0
// A private key that stays in a PKCS#11 token, named by a pkcs11: URI: the session that reaches it
// (module, token, login, the one key object) and the two private-key operations the formats use.
// The module is called through p11-kit; no key number but N and E ever leaves the token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

/** The environment settings a token key reads when its URI does not say. */
constexpr const char* zet_pkcs11_module_env = "ZET_PKCS11_MODULE";
constexpr const char* zet_pkcs11_pin_env = "ZET_PKCS11_PIN";
/** Whole seconds one stretch of calls into a token's module may take (30 when unset). */
constexpr const char* zet_pkcs11_timeout_env = "ZET_PKCS11_TIMEOUT";
/** The exit status of a run ended because a token did not answer in time. */
constexpr int zet_pkcs11_timeout_status = 124;

/**
 * The program name and command word of the running command, for the fail line written when a
 * token does not answer in time (the run ends from a signal handler, which cannot format it).
 */
void zet_pkcs11_set_run(const char* program, const char* word);

/** True when `name` names a key in a token (a pkcs11: URI) and not a file. */
bool zet_is_pkcs11_uri(const std::string& name);

/** `name` as every message shows it: the value of a pin-value attribute becomes ***. */
std::string zet_pkcs11_shown(const std::string& name);

/** The command word of the running command (see zet_pkcs11_set_run()), for reasons that name it. */
const char* zet_pkcs11_run_word();

/** True for the codes a token key fails with, which callers pass on with their note. */
bool zet_is_pkcs11_failure(int code);

/** How a line asked for at the terminal ended (see zet_terminal_secret()). */
struct zet_terminal_outcome {
    bool no_terminal = false;  ///< /dev/tty could not be opened
    bool ended = false;        ///< the input ended before a newline
    bool too_long = false;     ///< more than `max` bytes were typed (nothing is kept)
    int error = 0;             ///< errno of a failed read or terminal setting; EINTR after a signal
};

/**
 * Writes `prompt` to /dev/tty and reads one line there with echo off (the terminal's settings
 * are put back on every way out, a signal included). The line goes to `secret` unless it is
 * longer than `max`; the read buffer is wiped. Returns 0 or the errno in `outcome.error`.
 */
int zet_terminal_secret(const std::string& prompt, std::string& secret, size_t max, zet_terminal_outcome& outcome);

/**
 * Reads a secret (a PIN, a passphrase) from the file at `path`, of at most `max` bytes, without
 * the line end an editor adds; the read buffer is wiped. Returns 0; the errno when the file cannot
 * be opened; -1 when it cannot be read or holds more than `max` bytes (`secret` is then empty).
 */
int zet_secret_file_read(const char* path, size_t max, std::string& secret);

struct zet_pkcs11_session;

/**
 * One key in a token, open for the life of the object: the module loaded and initialised, a
 * session on the one token the URI names, logged in with the PIN of the URI's pin-source (a
 * file), its pin-value or ZET_PKCS11_PIN; failing those, through the token's own PIN entry when it
 * has one, else with a PIN typed at the terminal (asked on /dev/tty, echo off, only when standard
 * input is a terminal); and the one RSA private key object the URI names. Closed, logged out and
 * unloaded on every path.
 */
class zet_pkcs11_key {
public:
    zet_pkcs11_key();
    ~zet_pkcs11_key();
    zet_pkcs11_key(const zet_pkcs11_key&) = delete;
    zet_pkcs11_key& operator=(const zet_pkcs11_key&) = delete;

    /**
     * Opens the key `uri` names and reads its modulus and public exponent. The token must offer a
     * signature: CKM_RSA_PKCS, or the raw RSA operation (CKM_RSA_X_509) that makes one too. A token
     * without the raw operation still opens, for the commands that only sign: those that seal ask
     * offers_raw() first (see zet_key_require_raw()). Returns 0 or a ZET_E_P11_* code with a note
     * naming the URI (PIN masked).
     */
    int open(const std::string& uri);

    /** True when the token lists the raw RSA operation (CKM_RSA_X_509) among its mechanisms. */
    bool offers_raw() const;
    /** The URI as messages show it (PIN masked). */
    const std::string& shown() const;

    /** N and E big-endian, without leading zero bytes; the key length in bytes. */
    const std::vector<uint8_t>& modulus() const { return n_; }
    const std::vector<uint8_t>& exponent() const { return e_; }
    size_t length() const { return n_.size(); }

    /**
     * The PKCS#1 v1.5 signature over a SHA-256 digest (CKM_RSA_PKCS over its DigestInfo, or the
     * raw operation over the whole encoded block when the token has no CKM_RSA_PKCS), `length()`
     * bytes. Returns 0 or a ZET_E_P11_* code with a note.
     */
    int sign_digest(const uint8_t hash[32], uint8_t* sig);

    /** The raw private operation (CKM_RSA_X_509) on one `length()`-byte block. 0 or a code. */
    int raw_private(const uint8_t* in, uint8_t* out);

private:
    std::unique_ptr<zet_pkcs11_session> s_;
    std::vector<uint8_t> n_, e_;
};

/**
 * Generates an RSA key pair of `bits` bits and public exponent `exponent` in the token `uri` names,
 * under the URI's object label (and id, when given): the private key sensitive and never
 * extractable. Refuses a label that any object of the token has already. The public numbers
 * come back big-endian in `n` and `e`. Returns 0 or a ZET_E_P11_* code with a note.
 */
int zet_pkcs11_generate(const std::string& uri, unsigned bits, uint32_t exponent, std::vector<uint8_t>& n,
                        std::vector<uint8_t>& e);
