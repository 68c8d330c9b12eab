// SPDX-License-Identifier: Apache-2.0
// A key file held in memory (zet_key_file): its bytes, the RSA key loaded from them, and the signer
// over it, made from its own numbers or from the token or the signer program the file leads to;
// with what is told of such bytes (a token's URI, a public key alone) and the self-test before a
// key signs. Nothing here opens a file: the reader by path is commands/key_sources.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "format/key_file_forms.h"
#include "keys/external_signer.h"
#include "keys/rsa_key.h"
#include "keys/signer.h"
#include "util/fill_source.h"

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
    bool binary_form() const { return file_.binary_form(); }
    /** The key length in bytes (that of N). */
    size_t length() const { return key_.get()->len; }

    /** True when the private operation must be input^D mod N: a binary key without consistent CRT numbers. */
    bool exponent_form() const { return file_.exponent_form(); }

    /** The faster computation of the same private operation, when the key's numbers allow it. */
    zet_rsa_fast* fast() const { return file_.fast(); }

    /** The signer over this key; valid while this object lives. */
    zet_signer signer();

private:
    std::vector<uint8_t> bytes_;
    zet_rsa_holder key_;
    zet_file_signer file_{key_.get()};  // the private operations over the numbers of key_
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

/**
 * Refuses a key in a token that does not offer the raw RSA operation (CKM_RSA_X_509) for a command
 * that is to make `operation` with it (its upgrade signature's blocks, an eFuse pattern's control
 * block). Called once the key is loaded, before the command's work, so that such a key fails at
 * once where it cannot serve and still serves every command that only signs. Returns 0 (a key
 * file, or a token that offers the operation) or ZET_E_P11_RAW_NEEDED with a note naming the
 * command, the operation and the URI.
 */
int zet_key_require_raw(const zet_key_file& key, const char* operation);
