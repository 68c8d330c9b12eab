// SPDX-License-Identifier: Apache-2.0
#include "support/tpm_token.h"

#include <unistd.h>

#include "support/test_support.h"

namespace zt {

namespace {

constexpr const char* so_pin = "87654321";
constexpr int start_attempts = 5;  // a port taken between the choice and swtpm's bind is chosen again

}  // namespace

std::string tpm_missing()
{
    if (access(tpm_module, R_OK) != 0) return std::string("no ") + tpm_module;
    for (const char* tool : {"swtpm", "pkcs11-tool", "tpm2_ptool", "tpm2_flushcontext", "openssl"})
        if (run_shell(std::string("command -v ") + tool).status != 0) return std::string("no ") + tool;
    return {};
}

tpm_token::tpm_token(const std::string& dir, const std::string& label)
    : dir_(dir + "/tpm"), state_(dir_ + "/state"), store_(dir_ + "/store"), label_(label)
{
    if (run_shell("mkdir -p " + shell_quote(state_) + " " + shell_quote(store_)).status != 0) {
        why_ = "cannot make " + dir_;
        return;
    }
    // not-need-init and startup-clear: the TPM is powered on and started as a board's firmware
    // would leave it, so the module can talk to it at once. The module's swtpm transport finds the
    // control channel on the port after the TPM's own.
    for (int attempt = 0; attempt < start_attempts && !started_; ++attempt) {
        const int server = free_tcp_port_pair(), control = server + 1;
        if (server == 0) continue;
        started_ = tpm_.start({"swtpm", "socket", "--tpm2", "--server",
                               "type=tcp,port=" + std::to_string(server) + ",bindaddr=127.0.0.1", "--ctrl",
                               "type=tcp,port=" + std::to_string(control) + ",bindaddr=127.0.0.1", "--tpmstate",
                               "dir=" + state_, "--flags", "not-need-init,startup-clear"},
                              {}, dir_ + "/swtpm.log", [server] { return tcp_port_answers(server); });
        if (started_) port_ = server;
    }
    if (!started_) {
        why_ = "swtpm did not start: " + read_text(dir_ + "/swtpm.log");
        return;
    }
    // The token is made through the module (C_InitToken on its free slot, then C_InitPIN), which
    // also makes the store and the TPM's primary key.
    const std::string tool = std::string("pkcs11-tool --module ") + tpm_module;
    const run_result made = run_shell(tool + " --init-token --label " + shell_quote(label_) + " --so-pin " + so_pin +
                                          " && " + tool + " --token-label " + shell_quote(label_) +
                                          " --login --login-type so --so-pin " + so_pin + " --init-pin --pin " + pin_,
                                      dir_, module_env());
    ready_ = made.status == 0;
    if (!ready_) ADD_FAILURE() << "making the TPM token: " << made.out << made.err;
}

bool tpm_token::import_pem(const std::string& pem, const std::string& object, const std::string& id)
{
    // tpm2_ptool talks to the TPM directly, without a resource manager, and leaves its objects
    // loaded; the software TPM holds only three, so they are flushed before and after.
    const std::string tcti = "TPM2TOOLS_TCTI=swtpm:host=127.0.0.1,port=" + std::to_string(port_);
    std::vector<std::string> env = module_env();
    env.push_back(tcti);
    const run_result r = run_shell("tpm2_flushcontext -t && tpm2_ptool import --label " + shell_quote(label_) +
                                       " --key-label " + shell_quote(object) + " --id " + shell_quote(id) +
                                       " --userpin " + pin_ + " --privkey " + shell_quote(pem) +
                                       " --algorithm rsa --path " + shell_quote(store_) + " && tpm2_flushcontext -t",
                                   dir_, env);
    if (r.status != 0) ADD_FAILURE() << "importing " << pem << " into the TPM: " << r.out << r.err;
    return r.status == 0;
}

std::vector<std::string> tpm_token::module_env() const
{
    return {"TPM2_PKCS11_TCTI=swtpm:host=127.0.0.1,port=" + std::to_string(port_), "TPM2_PKCS11_STORE=" + store_};
}

std::vector<std::string> tpm_token::env() const
{
    std::vector<std::string> env = module_env();
    env.push_back(std::string("ZET_PKCS11_MODULE=") + tpm_module);
    env.push_back("ZET_PKCS11_PIN=" + pin_);
    return env;
}

}  // namespace zt
