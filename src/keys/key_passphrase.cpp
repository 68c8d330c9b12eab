// SPDX-License-Identifier: Apache-2.0
#include "keys/key_passphrase.h"

#include <unistd.h>

#include <cstdlib>

#include "keys/keys_errors.h"
#include "keys/pkcs11_signer.h"
#include "util/failure.h"

namespace {

constexpr size_t passphrase_max = 1024;  // longer passphrase files are refused rather than cut

}  // namespace

// The first source that is set decides. A passphrase file that fails ends the call with its error
// instead of falling through to the variable or the terminal, so a wrong path cannot be hidden by
// another source.
int zet_key_passphrase(const std::string& name, bool may_prompt, std::string& secret)
{
    // A variable set to an empty string counts as no file here, and the next source is tried.
    if (const char* path = getenv(zet_key_passphrase_file_env); path && *path) {
        const int ret = zet_secret_file_read(path, passphrase_max, secret);
        // A positive result is handed on as the error number for the note; a negative one carries
        // none, so its note has to name both possible causes.
        if (ret > 0)
            return zet_fail_what(ZET_E_STD_KEY_PASSPHRASE_FILE,
                                 std::string("the passphrase file of ") + zet_key_passphrase_file_env +
                                     " cannot be read: " + path,
                                 name, ret);
        if (ret < 0) {
            return zet_fail_what(ZET_E_STD_KEY_PASSPHRASE_FILE,
                                 std::string("the passphrase file of ") + zet_key_passphrase_file_env +
                                     " cannot be read or is longer than " + std::to_string(passphrase_max) +
                                     " bytes: " + path,
                                 name);
        }
        return 0;
    }
    // Only presence counts: a variable set to an empty string gives an empty passphrase and no
    // prompt. The passphrase_max bound is not applied to this source.
    if (const char* value = getenv(zet_key_passphrase_env)) {
        secret = value;
        return 0;
    }
    // Standard input is what is tested, although the prompt uses /dev/tty, so a run with piped
    // input is refused here rather than left waiting for someone to type.
    if (!may_prompt || !isatty(STDIN_FILENO))
        return zet_fail_what(ZET_E_STD_KEY_NO_PASSPHRASE,
                             std::string("the key is encrypted and standard input is not a terminal to ask for its "
                                         "passphrase: set ") +
                                 zet_key_passphrase_file_env + " to a file that holds it, or " +
                                 zet_key_passphrase_env + ", or run the command at a terminal",
                             name);
    zet_terminal_outcome outcome;
    zet_terminal_secret("Passphrase for " + name + ": ", secret, passphrase_max, outcome);
    if (outcome.error)
        return zet_fail_what(ZET_E_STD_KEY_TERMINAL, "the passphrase could not be read from the terminal /dev/tty",
                             name, outcome.error);
    if (outcome.too_long)
        return zet_fail_what(ZET_E_STD_KEY_TERMINAL,
                             "the passphrase typed is longer than " + std::to_string(passphrase_max) + " bytes",
                             name);
    // An empty secret is refused only at the prompt. `ended` just picks the wording, so input that
    // ends after some characters is still accepted.
    if (secret.empty())
        return zet_fail_what(ZET_E_STD_KEY_NO_PASSPHRASE,
                             std::string(outcome.ended ? "the input ended" : "an empty line was typed") +
                                 " at the passphrase prompt",
                             name);
    return 0;
}
