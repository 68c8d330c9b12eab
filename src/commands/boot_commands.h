// SPDX-License-Identifier: Apache-2.0
// Handlers of the boot loader image commands, and the option steps the stage signers share with them.
#pragma once

#include <span>

#include "util/reporter.h"

/**
 * --bootmk / --bootmk3 --bl2 F [--bl30 F] [--bl31 F] [--bl32 F] [--bl33 F] [--userkey PKG]
 * [--bl2usb F] [--ddrfw0 F ... --ddrfw9 F] [--output F]: a boot loader image (digest-only, or
 * signed and encrypted with a key package) and its side files. --bootmk hands over to --bootmk3.
 */
int zet_boot_make(int argc, char** argv, const zet_reporter& reporter);
int zet_boot_make_v3(int argc, char** argv, const zet_reporter& reporter);

/**
 * --bootsig / --bootsig3 --input F --zetuserkey PKG [--output F]: a digest-only boot loader
 * image re-signed and encrypted with the key package. --bootsig hands over to --bootsig3.
 */
int zet_boot_sig(int argc, char** argv, const zet_reporter& reporter);
int zet_boot_sig_v3(int argc, char** argv, const zet_reporter& reporter);

// What the stage signers (commands/stage_commands.h) and the boot loader signers share.

/** The first slots of the path records of the stage and boot loader signers, the same in both. */
namespace signing_slot {
enum : int { input, zetuserkey, userkey };
}

/**
 * Parses a signer's options into `path`: `args_code` for fewer than four arguments (the command
 * word and one option with its value), `key_args_code` for a key package with fewer than six.
 * Returns 0 or a code.
 */
int zet_parse_signing(int argc, char** argv, std::span<const char* const> names, std::span<const char*> path,
                      int args_code, int key_args_code);

/**
 * The third-generation signers refuse a named input or key file that is not there (the slots up
 * to `last`; a key in a token, named by its URI, is no file) and a command without --input; the
 * "zet log" line of the refusal goes to `reporter`. Returns 0, `file_code` or `no_input_code`.
 */
int zet_check_named_files(std::span<const char* const> names, std::span<const char*> path, int last, int file_code,
                          int no_input_code, const zet_reporter& reporter);
