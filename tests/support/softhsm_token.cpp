// SPDX-License-Identifier: Apache-2.0
#include "support/softhsm_token.h"

#include <unistd.h>

#include "support/test_support.h"

namespace zt {

// Makes a SoftHSM2 token and fills it with keys by running command line tools through run_shell().
// The constructor writes the configuration file first and then initialises the token; later tool
// runs get the same file through conf_env(), which ties them to this token directory. import_pem()
// finds the token by its label, so it needs one that the constructor completed. uri() and env()
// hand that label, the module and the PIN to the program.
std::string softhsm_missing()
{
    if (access(softhsm_module, R_OK) != 0) return std::string("no ") + softhsm_module;
    for (const char* tool : {"softhsm2-util", "openssl"})
        if (run_shell(std::string("command -v ") + tool).status != 0) return std::string("no ") + tool;
    return {};
}

// conf_ and tokens_ are built from dir_, which works because dir_ is declared, and so initialised,
// before them.
softhsm_token::softhsm_token(const std::string& dir, const std::string& label, const std::string& disabled)
    : dir_(dir + "/softhsm"), conf_(dir_ + "/softhsm2.conf"), tokens_(dir_ + "/tokens"), label_(label)
{
    // On this return ready_ is still false, and no configuration file has been written.
    if (run_shell("mkdir -p " + shell_quote(tokens_)).status != 0) return;
    // A list after "-" names the mechanisms to disable; SoftHSM2 2.6 skips the first name of such a
    // list, so the name is given twice, which disables it whichever way the list is read.
    const std::string mechanisms = disabled.empty() ? "ALL" : "-" + disabled + "," + disabled;
    // For "CKM_RSA_X_509" the last line reads slots.mechanisms = -CKM_RSA_X_509,CKM_RSA_X_509. The
    // file must exist before softhsm2-util runs, as SOFTHSM2_CONF names it.
    write_text(conf_, "directories.tokendir = " + tokens_ + "\nobjectstore.backend = file\nlog.level = ERROR\n" +
                          "slots.removable = false\nslots.mechanisms = " + mechanisms + "\n");
    const run_result r = run_shell("softhsm2-util --init-token --free --label " + shell_quote(label_) + " --pin " + pin_ +
                                       " --so-pin 87654321",
                                   dir_, conf_env());
    ready_ = r.status == 0;
    if (!ready_) ADD_FAILURE() << "softhsm2-util --init-token: " << r.out << r.err;
}

bool softhsm_token::import_pem(const std::string& pem, const std::string& object, const std::string& id)
{
    // The key passes through an unencrypted PKCS#8 file, the form softhsm2-util imports. The steps
    // are joined by &&, so a failed conversion stops the import and its status becomes the result.
    const std::string p8 = dir_ + "/" + object + ".p8";
    const run_result r = run_shell("openssl pkcs8 -topk8 -nocrypt -in " + shell_quote(pem) + " -out " + shell_quote(p8) +
                                       " && softhsm2-util --import " + shell_quote(p8) + " --token " +
                                       shell_quote(label_) + " --label " + shell_quote(object) + " --id " + id +
                                       " --pin " + pin_ + " && rm -f " + shell_quote(p8),
                                   dir_, conf_env());
    if (r.status != 0) ADD_FAILURE() << "importing " << pem << ": " << r.out << r.err;
    return r.status == 0;
}

std::string softhsm_token::mechanisms() const
{
    return run_shell(std::string("pkcs11-tool --module ") + softhsm_module + " --list-mechanisms", dir_, conf_env()).out;
}

std::string softhsm_token::uri(const std::string& object) const { return "pkcs11:token=" + label_ + ";object=" + object; }

std::vector<std::string> softhsm_token::env() const
{
    return {"SOFTHSM2_CONF=" + conf_, std::string("ZET_PKCS11_MODULE=") + softhsm_module, "ZET_PKCS11_PIN=" + pin_};
}

std::vector<std::string> softhsm_token::conf_env() const { return {"SOFTHSM2_CONF=" + conf_}; }

}  // namespace zt
