// SPDX-License-Identifier: Apache-2.0
// The passphrase of an encrypted standard key file: from a file or the environment, or typed at the
// terminal, like a token's PIN. The key's decoding is format/standard_key_file.h.
#pragma once

#include <string>

/** Where an encrypted key's passphrase comes from when no terminal is asked. */
constexpr const char* zet_key_passphrase_env = "ZET_KEY_PASSPHRASE";
constexpr const char* zet_key_passphrase_file_env = "ZET_KEY_PASSPHRASE_FILE";

/**
 * The passphrase of the encrypted key file `name` (named in notes and the prompt) into `secret`:
 * from the file that ZET_KEY_PASSPHRASE_FILE names, else from ZET_KEY_PASSPHRASE, else (when
 * `may_prompt` and standard input is a terminal) typed at /dev/tty with echo off. The caller wipes
 * it after use. Returns 0, or ZET_E_STD_KEY_PASSPHRASE_FILE, ZET_E_STD_KEY_NO_PASSPHRASE or
 * ZET_E_STD_KEY_TERMINAL with a note.
 */
int zet_key_passphrase(const std::string& name, bool may_prompt, std::string& secret);
