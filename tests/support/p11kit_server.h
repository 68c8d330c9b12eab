// SPDX-License-Identifier: Apache-2.0
// One token shared over a socket, as several build hosts share a key host's token: `p11-kit
// server` exports a SoftHSM2 token on a unix socket in the test's scratch directory, and the
// program reaches it through p11-kit's client module. The server is stopped when the object goes.
#pragma once

#include <string>
#include <vector>

#include "support/service_process.h"
#include "support/softhsm_token.h"

namespace zt {

/** p11-kit's client module, which forwards every call to the server of P11_KIT_SERVER_ADDRESS. */
constexpr const char* p11kit_client_module = "/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-client.so";

/** Empty when p11-kit's server and client module are installed (and SoftHSM2); otherwise what is missing. */
std::string p11kit_server_missing();

class p11kit_server {
public:
    /** Starts a server that exports `token` (which must outlive it) on `dir`/p11kit.sock. */
    p11kit_server(const std::string& dir, const softhsm_token& token);

    /** True when the server answers on its socket. */
    bool ready() const { return ready_; }
    /** What the server printed, for a failure message. */
    std::string log() const;

    /** The address a client module is given: unix:path=<socket>. */
    std::string address() const { return "unix:path=" + socket_; }

    /** ZET_PKCS11_MODULE at the client module, P11_KIT_SERVER_ADDRESS and ZET_PKCS11_PIN. */
    std::vector<std::string> env() const;

private:
    std::string socket_, log_, pin_;
    bool ready_ = false;
    service_process server_;
};

}  // namespace zt
