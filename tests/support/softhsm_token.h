// SPDX-License-Identifier: Apache-2.0
// A private SoftHSM2 token for one test: its own configuration file and token directory inside
// the test's scratch directory, so tests never see each other's keys, and the environment that
// points the program at it.
#pragma once

#include <string>
#include <vector>

namespace zt {

/** Debian's SoftHSM2 module, which the token tests load. */
constexpr const char* softhsm_module = "/usr/lib/softhsm/libsofthsm2.so";

/** Empty when SoftHSM2, its tools and openssl are installed; otherwise what is missing. */
std::string softhsm_missing();

class softhsm_token {
public:
    /**
     * Makes the token `label` (user PIN `pin`) under `dir`/softhsm, offering every mechanism but
     * `disabled` (a name such as "CKM_RSA_X_509"; none when empty).
     */
    softhsm_token(const std::string& dir, const std::string& label = "zet", const std::string& disabled = "");

    /** The names pkcs11-tool lists for the token's mechanisms ("RSA-PKCS, ...", one a line). */
    std::string mechanisms() const;

    /** True when the token was made. */
    bool ready() const { return ready_; }

    /** Imports the private key of a PEM key file (converted to PKCS#8) as object `object`. */
    bool import_pem(const std::string& pem, const std::string& object, const std::string& id);

    /** pkcs11:token=<label>;object=<object> */
    std::string uri(const std::string& object) const;

    /** SOFTHSM2_CONF, ZET_PKCS11_MODULE and ZET_PKCS11_PIN for the program. */
    std::vector<std::string> env() const;
    /** SOFTHSM2_CONF alone (the URI then names the module and the PIN). */
    std::vector<std::string> conf_env() const;

    const std::string& conf() const { return conf_; }
    const std::string& token_dir() const { return tokens_; }
    const std::string& pin() const { return pin_; }
    const std::string& label() const { return label_; }

private:
    std::string dir_, conf_, tokens_, label_, pin_ = "1234";
    bool ready_ = false;
};

}  // namespace zt

/** Skips the test with a message that says what to install when SoftHSM2 is missing. */
#define ZT_NEED_SOFTHSM()                                                                                    \
    do {                                                                                                     \
        if (std::string missing = zt::softhsm_missing(); !missing.empty())                                   \
            GTEST_SKIP() << "token test skipped: " << missing << " (scripts/install-deps.sh installs softhsm2)"; \
    } while (0)
