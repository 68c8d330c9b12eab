// SPDX-License-Identifier: Apache-2.0
// The kinds of token the token tests run against, behind one face: a SoftHSM2 token loaded
// directly, a TPM token (swtpm and the TPM's PKCS#11 module), and a SoftHSM2 token reached through
// `p11-kit server` and p11-kit's client module, as a build host reaches a shared key host's token.
// A test written once runs on each (TEST_P over token_kinds).
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/p11kit_server.h"
#include "support/softhsm_token.h"
#include "support/tpm_token.h"

namespace zt {

enum class token_kind { softhsm, tpm, shared };

/** Every kind, for INSTANTIATE_TEST_SUITE_P. */
inline constexpr token_kind token_kinds[] = {token_kind::softhsm, token_kind::tpm, token_kind::shared};

/** A word for test names and messages: softhsm, tpm, shared. */
std::string token_kind_name(token_kind kind);
/** How GoogleTest shows a kind in a test's parameter. */
inline void PrintTo(token_kind kind, std::ostream* out) { *out << token_kind_name(kind); }

/** Empty when the kind's packages are installed; otherwise what is missing. */
std::string token_missing(token_kind kind);

class test_token {
public:
    /** Makes the token `label` of `kind` under `dir` (a TPM or a server is started for it). */
    test_token(token_kind kind, const std::string& dir, const std::string& label = "zet");
    ~test_token();
    test_token(const test_token&) = delete;
    test_token& operator=(const test_token&) = delete;

    token_kind kind() const { return kind_; }
    /** Empty when the token's service runs; otherwise why it could not start here (a TPM only). */
    std::string not_started() const;
    /** True when the token was made and can be reached. */
    bool ready() const;

    /**
     * True when the token makes and uses RSA keys of `bits` bits, as the RSA-X-509 entry of its
     * mechanism list says (a TPM does 1024 and 2048; SoftHSM2 every length the formats take).
     */
    bool takes_bits(unsigned bits) const;

    /** Puts the private key of a PEM key file in the token as object `object` (id as hex digits). */
    bool import_pem(const std::string& pem, const std::string& object, const std::string& id);

    /** pkcs11:token=<label>;object=<object> */
    std::string uri(const std::string& object) const;

    /** Everything the program needs to reach the token: module, PIN and the module's own settings. */
    std::vector<std::string> env() const;

private:
    token_kind kind_;
    std::string dir_;
    std::unique_ptr<softhsm_token> softhsm_;  // softhsm and shared
    std::unique_ptr<p11kit_server> server_;   // shared
    std::unique_ptr<tpm_token> tpm_;          // tpm
    mutable std::string mechanisms_;          // pkcs11-tool's list, read once
};

}  // namespace zt

/**
 * Makes `var`, a test_token of `kind` in the scratch directory; skips the test, saying what to
 * install or what failed, where the kind's packages are missing or its TPM cannot start here.
 */
#define ZT_MAKE_TOKEN(var, kind)                                                                             \
    if (std::string missing = zt::token_missing(kind); !missing.empty())                                     \
        GTEST_SKIP() << zt::token_kind_name(kind) << " token test skipped: " << missing                       \
                     << " (scripts/install-deps.sh installs it)";                                            \
    zt::test_token var(kind, dir());                                                                         \
    if (std::string why = var.not_started(); !why.empty())                                                   \
        GTEST_SKIP() << zt::token_kind_name(kind) << " token test skipped: " << why;                          \
    ASSERT_TRUE(var.ready())
