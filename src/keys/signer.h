// SPDX-License-Identifier: Apache-2.0
// The private-key side of a command: a signer is loaded once and used for every signature and seal
// the command makes. Nothing else touches a private key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "keys/external_signer.h"
#include "keys/keys_errors.h"
#include "keys/pkcs11_signer.h"
#include "keys/rsa_key.h"
#include "util/fill_source.h"

struct zet_rsa_fast;  // the faster private operation a key file makes when its numbers allow it
class zet_pkcs11_key;  // a private key that stays in a token (keys/pkcs11_signer.h)
class zet_external_key;  // a private key behind an external signer program (keys/external_signer.h)

/**
 * A signer: the key length, the public key, and the two private-key operations the formats use.
 * A small table of functions over the state of whoever holds the key (a key file in memory today).
 *
 * sign() and seal_block() open every result again with the public key, in the arithmetic of
 * src/verify, before they hand it out: a private operation that went wrong (a glitched CRT half
 * gives a signature that leaks the key once published) or a key whose halves do not match never
 * reaches an output.
 */
struct zet_signer {
    size_t length = 0;                                ///< key length in bytes: 128, 256 or 512
    mbedtls_rsa_context* public_key = nullptr;        ///< N and E, for records, checks and unsealing
    /** N and E in the verifier's form (verifier_key::size bytes); null for a key it cannot take. */
    const uint8_t* verifier_key = nullptr;
    /** PKCS#1 v1.5 signature over a SHA-256 digest into `length` bytes. 0 or a code. */
    int (*sign_sha256)(void* state, const uint8_t hash[32], uint8_t* sig) = nullptr;
    /** The raw private-key operation on one `length`-byte big-endian block below N. 0 or a code. */
    int (*raw_private)(void* state, const uint8_t* in, uint8_t* out) = nullptr;
    void* state = nullptr;

    bool loaded() const { return state != nullptr && length != 0; }

    /**
     * The signature over `hash` into `sig` (`length` bytes), written only once rsa_verify() accepts
     * it under verifier_key. Returns 0, the operation's code, or ZET_E_RSA_UNPROVEN with a note.
     */
    int sign(const uint8_t hash[32], uint8_t* sig) const;

    /**
     * The private operation on `in` into `out` (`length` bytes each, may be the same), written only
     * once the public operation gives `in` back. Returns 0, the operation's code, or
     * ZET_E_RSA_UNPROVEN with a note.
     */
    int seal_block(const uint8_t* in, uint8_t* out) const;
};

/**
 * The code a caller reports for a failed sign() or seal_block(): an unproven result keeps its own
 * code whichever step met it; any other failure becomes the caller's `code`.
 */
int zet_signer_failure(int ret, int code);

/**
 * True for the codes of whoever holds a private key outside the key file, a token or an external
 * signer program, which callers pass on with their note (it names the URI or program and why).
 */
bool zet_is_key_holder_failure(int code);

/**
 * The code a caller reports when loading a key failed with `ret`: a token's failure and a standard
 * key file's keep their own code and note (they name the URI or file and what was wrong: a wrong
 * passphrase, a length no format holds); any other records `what` about
 * `name` under the caller's `code`.
 */
int zet_key_load_failure(int ret, int code, const std::string& what, const std::string& name);

/**
 * A key file held in memory: its bytes (what key records and AES keys are cut from), the RSA key
 * loaded from them, and the form that decides how its private operation is computed (a binary key
 * file may carry N, E and D alone).
 *
 * Or a key in a token: its bytes are then those of a public-key file (N and E, no private number)
 * whose information block holds the key's pkcs11: URI, the form a key package keeps such a key
 * in; the private operations go to the token.
 *
 * Or a key behind an external signer program: the bytes of a public-key file (or of a package whose
 * key part is one) loaded while a signer program is set; the private operations go to the program.
 */
class zet_key_file {
public:
    zet_key_file() = default;
    ~zet_key_file();
    zet_key_file(const zet_key_file&) = delete;
    zet_key_file& operator=(const zet_key_file&) = delete;

    /**
     * Loads a key file of any form from its bytes. Bytes that name a token key (see
     * zet_token_reference()) open that key when `open_token` is set, which must be the key the
     * bytes hold (else ZET_E_P11_PACKAGE_KEY); a URI there that names a module-path or a PIN is
     * refused (ZET_E_P11_PACKAGE_MODULE). Bytes of a public key alone (see zet_public_key_only())
     * go to the program of `signer` when it names one and `open_token` is set: it is asked for its
     * capabilities there. Returns 0, the key loader's, the token's or the signer's code.
     */
    int load(std::span<const uint8_t> bytes, bool open_token = true,
             const zet_external_signer_config& signer = zet_run_external_signer());

    /**
     * Reads and loads the key file at `path`, or opens the token key a pkcs11: URI names: 0, `code`
     * when the file cannot be read, the loader's code, or the token's code with its note.
     */
    int load_path(const std::string& path, int code,
                  const zet_external_signer_config& signer = zet_run_external_signer());

    /** Opens the token key `uri` names and holds it as the public-key file described above. */
    int load_token(const std::string& uri);

    /**
     * Takes over the token key `from` holds open, after load(bytes, false) of bytes that name a
     * token key: it must be the key the bytes hold. Returns 0 or ZET_E_P11_PACKAGE_KEY.
     */
    int take_token(zet_key_file& from);

    /** True when the private operations go to a token. */
    bool in_token() const { return token_ != nullptr; }
    /** True when the private operations go to an external signer program. */
    bool in_external_signer() const { return external_ != nullptr; }
    /** True when the private operations go to a token or a signer program, not to numbers held here. */
    bool private_elsewhere() const { return token_ || external_; }
    /** The token key, or null for a key file. */
    const zet_pkcs11_key* token() const { return token_.get(); }

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    mbedtls_rsa_context* key() { return key_.get(); }
    /** True when the key came from a binary form (its private operation is input^D mod N). */
    bool binary_form() const { return binary_; }
    /** The key length in bytes (that of N). */
    size_t length() const { return key_.get()->len; }

    /** True when the private operation must be input^D mod N: a binary key without consistent CRT numbers. */
    bool exponent_form() const { return binary_ && !crt_; }

    /** The faster computation of the same private operation, when the key's numbers allow it. */
    zet_rsa_fast* fast() const { return fast_; }

    /** The signer over this key; valid while this object lives. */
    zet_signer signer();

private:
    std::vector<uint8_t> bytes_;
    zet_rsa_holder key_;
    bool binary_ = false;
    bool crt_ = false;
    zet_rsa_fast* fast_ = nullptr;
    std::vector<uint8_t> verifier_;  // the public key in the verifier's form, made by the first signer()
    std::unique_ptr<zet_pkcs11_key> token_;
    std::unique_ptr<zet_external_key> external_;
};

/**
 * True when the key file (or a key package's key part) is an eight-number file that holds a public
 * key alone: the six slots behind N and E all alike, zero (a standard public key, or a token's key
 * part) or one filler block (the public-key file --rsagen writes).
 */
bool zet_public_key_only(std::span<const uint8_t> key_file);

/**
 * True when loading the key file opens whoever holds its private key: a token its key part names,
 * or the program of `signer` for a public key alone.
 */
bool zet_private_key_elsewhere(std::span<const uint8_t> key_file,
                               const zet_external_signer_config& signer = zet_run_external_signer());

/** True when the two loaded keys have the same public key (N and E). Draws nothing. */
bool zet_same_public_key(zet_key_file& a, zet_key_file& b);

/**
 * The pkcs11: URI a key file or key package names its token key by (the text at the head of the
 * key part's information block), or empty for a key whose numbers the file holds.
 */
std::string zet_token_reference(std::span<const uint8_t> key_file);

/**
 * The key part a package holds for a token key: a 4680-byte public-key file of `n` and `e`
 * (big-endian), whose information block holds `uri` without its pin-value and module-path, and
 * the tag of a public-key file. Returns 0, or ZET_E_P11_PACKAGE_URI with a note when the URI does
 * not fit.
 */
int zet_token_key_part(const std::vector<uint8_t>& n, const std::vector<uint8_t>& e, const std::string& uri,
                       std::vector<uint8_t>& part);

/**
 * The self-test before a key signs: zet_rsa_key_check() of a key file; for a token key (or one
 * behind a signer program) the same blocks drawn from `fill`, and a PKCS#1 v1.5 signature over their
 * SHA-256 made by the token and opened again with the public key (a key the token lets sign only
 * passes it).
 * Returns 0 or the failing code.
 */
int zet_key_self_test(zet_key_file& key, zet_fill_source& fill);

// The key package (user key file, signed keymax and AES key in one 6976-byte file), signing the
// keymax it carries, and the checks that a key is one of a matrix's four keys.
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
 * image (an output named bl2.encrypt asks for a fixed payload size). The signing key's two checks
 * draw their test blocks from `fill`, then the record stamp. Returns 0 or a code.
 */
int zet_keymax_sign(const zet_keysig_request& request, zet_fill_source& fill, std::vector<uint8_t>& signed_keymax);

/**
 * The keymax zet_keymax_sign() makes of the same request and draws, with its signature slot
 * left zero: only the signing key's public half is used (it need not hold a private key, and is
 * not self-tested), but the numbers its self-tests would draw are drawn, so that the record stamp
 * is the one the signing run gives. Signed elsewhere, it is byte for byte that run's keymax.
 */
int zet_keymax_build_unsigned(const zet_keysig_request& request, zet_fill_source& fill,
                              std::vector<uint8_t>& unsigned_keymax);

/**
 * 0 when the third-generation digest of the key file is one of the record digests of the selected
 * matrix (keymax::root or keymax::user) of the keymax (416 or 2264 bytes), its index then in
 * `position` (when given). The key must load and pass its self-check, whose blocks `fill` draws.
 */
int zet_keymax_lists_key(std::span<const uint8_t> keymax, std::span<const uint8_t> key_file, int selector,
                         int* position, zet_fill_source& fill, zet_key_file* loaded = nullptr);

/** As zet_keymax_lists_key() with the key's second-generation digest and no position. The key's
 *  self-test is left to the third-generation check, which every caller also runs; a key that loads
 *  marks zet_draw_point::second_generation_test on `fill`. */
int zet_keymax_lists_second_generation_key(std::span<const uint8_t> keymax, std::span<const uint8_t> key_file,
                                           int selector, zet_fill_source& fill);

/**
 * 0 when the package's user key is one of the user keys of its keymax by its third-generation
 * digest; a keymax of second-generation digests is refused with a message. `name` names the
 * package in messages and failure notes. The self-test of a package whose user key is in a token
 * runs through `user_key`, loaded from the package. Marks zet_draw_point::key_package_check on
 * `fill` first, then draws the checks' test blocks from it.
 */
int zet_key_package_check(std::span<const uint8_t> package, const std::string& name, zet_fill_source& fill,
                          zet_key_file* user_key = nullptr);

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
 * Whole check of a signed keymax file (`name` in notes): 2264 bytes; a signed image header whose
 * sizes fill the 2248-byte image, with the key data and the matrix pair inside the signed range;
 * both matrices well formed; the signature verifies (the verifier of src/verify) under the key
 * data the image carries; that key is the root key the header's key index names. Draws nothing.
 * Returns 0 or a ZET_E_KMX_* code with a note.
 */
int zet_keymax_check(std::span<const uint8_t> signed_keymax, const std::string& name);

/**
 * 0 when the loaded key's private numbers belong to its public key: its CRT numbers passed the
 * library's consistency check as it loaded, or its private operation undoes its public one on a
 * fixed block. So a public-key file, or a key whose numbers belong to different keys, is refused
 * before it signs. Draws nothing. Otherwise ZET_E_KEY_NOT_PRIVATE with a note naming `name`.
 */
int zet_key_private_check(zet_key_file& key, const std::string& name);

/**
 * The keys a signing command uses: `keymax` passes zet_keymax_check(), lists the loaded `key`
 * in its user matrix, and the key passes zet_key_private_check(). Draws nothing. `key_name` and
 * `keymax_name` (the same file for a package) name them in notes. Returns 0 or the failing code.
 */
int zet_signing_keys_check(zet_key_file& key, const std::string& key_name, std::span<const uint8_t> keymax,
                           const std::string& keymax_name);

/** zet_signing_keys_check() of a package whose user key is loaded, and of its own keymax. */
int zet_key_package_verify(zet_key_package& package, const std::string& name);

/**
 * A key file loaded for a private-key operation: a key package (by its size) is checked with its
 * keymax by zet_signing_keys_check(), any other key file with zet_key_private_check().
 */
int zet_signing_key_file_check(zet_key_file& key, const std::string& name);

/**
 * A key file held in memory that gives only its public key (a key record's source): a key package
 * (by its size) must pass zet_key_package_verify(); any other key file passes. Draws nothing.
 */
int zet_key_source_check(std::span<const uint8_t> key_file, const std::string& name);

/**
 * Reads the key package at `path`, checks it with zet_key_package_check(), loads its user key and
 * checks it whole with zet_key_package_verify(). Returns 0, `code` with a note when it cannot be
 * read or is not key_package::size bytes, or the checks' codes. The check draws from `fill`.
 */
int zet_key_package_load(const std::string& path, zet_key_package& out, int code, zet_fill_source& fill);

/**
 * The AES key of an AES key source: the last 32 bytes of a 32-byte key file or of a key package,
 * whose keymax must then pass zet_keymax_check(). Returns 0; `open_code` with a note when the
 * file cannot be opened or read (or is no regular file); `size_code` with a note naming the size
 * found when it is neither of the two sizes; or the keymax check's code.
 */
int zet_aes_key_file_read(const std::string& path, uint8_t key[key_package::aes_size], int open_code, int size_code);
