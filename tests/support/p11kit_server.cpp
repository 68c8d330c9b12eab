// SPDX-License-Identifier: Apache-2.0
#include "support/p11kit_server.h"

#include <unistd.h>

#include "support/test_support.h"

namespace zt {

std::string p11kit_server_missing()
{
    if (std::string missing = softhsm_missing(); !missing.empty()) return missing;
    if (access(p11kit_client_module, R_OK) != 0) return std::string("no ") + p11kit_client_module;
    if (run_shell("command -v p11-kit").status != 0) return "no p11-kit";
    return {};
}

p11kit_server::p11kit_server(const std::string& dir, const softhsm_token& token)
    : socket_(dir + "/p11kit.sock"), log_(dir + "/p11kit-server.log"), pin_(token.pin())
{
    // In the foreground, so the process started is the server itself and stopping it removes
    // the socket; the key host's SoftHSM2 configuration is the server's, not the client's.
    ready_ = server_.start({"p11-kit", "server", "--foreground", "--name", socket_, "--provider", softhsm_module,
                            "pkcs11:token=" + token.label()},
                           token.conf_env(), log_, [this] { return unix_socket_answers(socket_); });
    if (!ready_) ADD_FAILURE() << "p11-kit server did not start: " << log();
}

std::string p11kit_server::log() const { return read_text(log_); }

std::vector<std::string> p11kit_server::env() const
{
    return {std::string("ZET_PKCS11_MODULE=") + p11kit_client_module, "P11_KIT_SERVER_ADDRESS=" + address(),
            "ZET_PKCS11_PIN=" + pin_};
}

}  // namespace zt
