// SPDX-License-Identifier: Apache-2.0
// A private TPM token for one test: a software TPM (swtpm) of its own on free ports of 127.0.0.1,
// the TPM's PKCS#11 module pointed at it with a key store inside the test's scratch directory, and
// one token made in it through the module. The TPM is stopped when the object goes.
#pragma once

#include <string>
#include <vector>

#include "support/service_process.h"

namespace zt {

/** Debian's PKCS#11 module of TPM 2.0 tokens. */
constexpr const char* tpm_module = "/usr/lib/x86_64-linux-gnu/pkcs11/libtpm2_pkcs11.so";

/** Empty when swtpm, the TPM's module and its tools are installed; otherwise what is missing. */
std::string tpm_missing();

class tpm_token {
public:
    /** Starts the TPM and makes the token `label` (user PIN 1234) under `dir`/tpm. */
    tpm_token(const std::string& dir, const std::string& label = "zet");

    /** False when the TPM could not be started here (then why() says why). */
    bool started() const { return started_; }
    /** True when the token was made. */
    bool ready() const { return ready_; }
    const std::string& why() const { return why_; }

    /**
     * Imports the private key of a PEM key file as object `object` (the TPM takes a key in
     * wrapped under its own storage key, so the key is the same key as the file's).
     */
    bool import_pem(const std::string& pem, const std::string& object, const std::string& id);

    std::string uri(const std::string& object) const { return "pkcs11:token=" + label_ + ";object=" + object; }

    /** The module's settings (TCTI, store), ZET_PKCS11_MODULE and ZET_PKCS11_PIN. */
    std::vector<std::string> env() const;
    /** The module's own settings alone. */
    std::vector<std::string> module_env() const;

    const std::string& pin() const { return pin_; }
    const std::string& label() const { return label_; }
    int port() const { return port_; }

private:
    std::string dir_, state_, store_, label_, pin_ = "1234", why_;
    int port_ = 0;
    bool started_ = false, ready_ = false;
    service_process tpm_;
};

}  // namespace zt
