// SPDX-License-Identifier: Apache-2.0
// Handlers of the stage commands: the signers and encryptors of BL2, BL30 and BL40 files.
#pragma once

#include "commands/command_line.h"
#include "util/reporter.h"

#include <iterator>

/**
 * --bl2sig / --bl2sig3 / --bl30sig / --bl40sig --input F [--zetuserkey PKG | --userkey KEY --keymax KMX]
 * [--skipsector S] [--output F]: a signed BL2, BL30 or BL40 file. --bl2sig3 also checks that the named
 * files exist and defaults the output to "<input>.sig".
 */
int zet_bl2_sig(const zet_command_line& line, const zet_reporter& reporter);
int zet_bl2_sig_v3(const zet_command_line& line, const zet_reporter& reporter);
int zet_bl30_sig(const zet_command_line& line, const zet_reporter& reporter);
int zet_bl40_sig(const zet_command_line& line, const zet_reporter& reporter);

/**
 * --bl2enc and --bl2enc3 (one handler), --bl30enc, --bl40enc --input F --aeskey F [--output F]: an
 * encrypted BL2, BL30 or BL40 file.
 */
int zet_bl2_enc(const zet_command_line& line, const zet_reporter& reporter);
int zet_bl30_enc(const zet_command_line& line, const zet_reporter& reporter);
int zet_bl40_enc(const zet_command_line& line, const zet_reporter& reporter);

// The command edges the handlers hand over to, with the path record their options fill.

/** Path record slots of the stage signers (--bl2sig, --bl2sig3, --bl30sig, --bl40sig). */
namespace bl2sig_slot {
enum : int { input, zetuserkey, userkey, keymax, aeskey, output, efuse, skipsector, level, count };
}
inline constexpr zet_option stage_sign_options[] = {{"input", 1}, {"zetuserkey"}, {"userkey"},
                                                    {"keymax"},   {"aeskey"},     {"output"},
                                                    {"efuse"},    {"skipsector"}, {"level"}};
static_assert(std::size(stage_sign_options) == bl2sig_slot::count);

/** Path record slots of the stage encryptors (--bl2enc, --bl2enc3, --bl30enc, --bl40enc). */
namespace blenc_slot {
enum : int { input, aeskey, output, level, count };
}
inline constexpr zet_option stage_encrypt_options[] = {{"input", 1}, {"aeskey"}, {"output"}, {"level"}};
static_assert(std::size(stage_encrypt_options) == blenc_slot::count);

/**
 * Reads the files of the path record, signs, proves and commits the output (slot output, or the
 * input name followed by ".encrypt" in key mode, ".pkg" else). Key mode: slot zetuserkey (a key
 * package, which also gives the keymax), or slots userkey and keymax together. `kind` is
 * signed_stage::kind_bl2, kind_bl30 or kind_bl40. The "zet log" lines of a refusal go to
 * `reporter`. Returns 0 or a code; a failure leaves the output name as it was.
 */
int zet_stage_sign_files(const char* const path[bl2sig_slot::count], int kind,
                         const zet_reporter& reporter = zet_reporter());

/**
 * Reads the signed stage file of slot input and the key of slot aeskey (the last 32 bytes of a
 * 32-byte key file or of a 6976-byte key package), encrypts, proves and commits the output (slot
 * output, default: the input name followed by ".enc"). The "zet log" lines of a refusal go to
 * `reporter`. Returns 0 or a code; a failure leaves the output name as it was.
 */
int zet_stage_encrypt_files(const char* const path[blenc_slot::count], int kind,
                            const zet_reporter& reporter = zet_reporter());
