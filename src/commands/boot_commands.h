// SPDX-License-Identifier: Apache-2.0
// Handlers of the boot loader image commands, and the option steps the stage signers share with them.
#pragma once

#include <span>

#include "commands/command_line.h"
#include "commands/boot_loader_output.h"
#include "format/boot_loader.h"
#include "util/reporter.h"

#include <iterator>

/**
 * --bootmk / --bootmk3 --bl2 F [--bl30 F] [--bl31 F] [--bl32 F] [--bl33 F] [--userkey PKG]
 * [--bl2usb F] [--ddrfw0 F ... --ddrfw9 F] [--output F]: a boot loader image (digest-only, or
 * signed and encrypted with a key package) and its side files. --bootmk hands over to --bootmk3.
 */
int zet_boot_make(const zet_command_line& line, const zet_reporter& reporter);
int zet_boot_make_v3(const zet_command_line& line, const zet_reporter& reporter);

/** The options of --bootmk and --bootmk3, in the order of bootmk_slot. */
inline constexpr zet_option boot_make_options[] = {
    {"bl2"},    {"bl30"},   {"bl31"},   {"bl32"},   {"bl33"},   {"bl3x"},   {"output"}, {"userkey"}, {"input"}, {"level"}, {"bl2usb"},
    {"ddrfw0"}, {"ddrfw1"}, {"ddrfw2"}, {"ddrfw3"}, {"ddrfw4"}, {"ddrfw5"}, {"ddrfw6"}, {"ddrfw7"}, {"ddrfw8"}, {"ddrfw9"}};
static_assert(std::size(boot_make_options) == bootmk_slot::count);

/**
 * --bootsig / --bootsig3 --input F --zetuserkey PKG [--output F]: a digest-only boot loader
 * image re-signed and encrypted with the key package. --bootsig hands over to --bootsig3.
 */
int zet_boot_sig(const zet_command_line& line, const zet_reporter& reporter);
int zet_boot_sig_v3(const zet_command_line& line, const zet_reporter& reporter);

/** The options of --bootsig and --bootsig3, in the order of bootsig_slot. */
inline constexpr zet_option boot_sign_options[] = {{"input", 1}, {"zetuserkey"}, {"userkey"},
                                                   {"rootkeymax"}, {"aeskey"},   {"output"},
                                                   {"efuse"},    {"skipsector"}, {"level"}};
static_assert(std::size(boot_sign_options) == bootsig_slot::count);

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
int zet_parse_signing(const zet_command_line& line, std::span<const char*> path, int args_code, int key_args_code);

/**
 * The third-generation signers refuse a named input or key file that is not there (the slots up
 * to `last`; a key in a token, named by its URI, is no file) and a command without --input; the
 * "zet log" line of the refusal goes to `reporter`. Returns 0, `file_code` or `no_input_code`.
 */
int zet_check_named_files(std::span<const zet_option> options, std::span<const char*> path, int last, int file_code,
                          int no_input_code, const zet_reporter& reporter);
