// SPDX-License-Identifier: Apache-2.0
// Handlers of the BL3x container, binary, kernel image and upgrade signature commands.
#pragma once

#include "commands/command_line.h"
#include "commands/upgrade_sig_files.h"
#include "format/bl3x_encrypted.h"
#include "format/bl3x_image.h"
#include "util/reporter.h"

#include <iterator>

/** --bl3enc --input F [--aeskey F] [--output F] [--uclcompact X] [--compress lz4] */
int zet_bl3_enc(const zet_command_line& line, const zet_reporter& reporter);

/** The options of --bl3enc, in the order of bl3enc_slot. */
inline constexpr zet_option bl3enc_options[] = {{"input", 1}, {"aeskey"}, {"output"}, {"uclcompact"}, {"compress"}};
static_assert(std::size(bl3enc_options) == bl3enc_slot::count);

/**
 * --bl3sig --input F [--zetuserkey F] [--userkey F] [--output F] [--skipsector X] [--level X]
 *          [--type T] [--compress lz4]
 * Default output "<input>.sig" when a key file exists, else "<input>.pkg" (unsigned image).
 */
int zet_bl3_sig(const zet_command_line& line, const zet_reporter& reporter);

/** --bl3sig3: as --bl3sig without --compress; default output "<input>.sig". */
int zet_bl3_sig_v3(const zet_command_line& line, const zet_reporter& reporter);

/** The options of --bl3sig, in the order of bl3sig_slot. */
inline constexpr zet_option bl3sig_options[] = {{"input", 1}, {"zetuserkey"}, {"userkey"}, {"output"},
                                                {"skipsector"}, {"level"},    {"type"},    {"compress"}};
static_assert(std::size(bl3sig_options) == bl3sig_slot::count);
/** The options of --bl3sig3: every one of --bl3sig but --compress, so it never compresses. */
inline constexpr zet_option bl3sig3_options[] = {{"input", 1}, {"zetuserkey"}, {"userkey"},
                                                 {"output"},   {"skipsector"}, {"level"}, {"type"}};
static_assert(std::size(bl3sig3_options) == bl3sig_slot::compress);

/**
 * Path record slots of --binsig and --imgsig. --zetuserkey names a whole key package: a bare key
 * file could seal the payload, but the upgrade signature needs a package.
 */
namespace sign_slot {
enum : int { input, zetuserkey, output, count };
}
inline constexpr zet_option sign_options[] = {{"input", 1}, {"zetuserkey"}, {"output"}};
static_assert(std::size(sign_options) == sign_slot::count);

/** --binsig --input F --zetuserkey PKG [--output F]; default output "<input>.encrypt". */
int zet_bin_sig(const zet_command_line& line, const zet_reporter& reporter);

/** --imgsig --input BOOTIMG --zetuserkey PKG [--output F]; default output "<input>.encrypt". */
int zet_img_sig(const zet_command_line& line, const zet_reporter& reporter);

/** The options of --upgsig, in the order of upgsig_slot (slot file is --input). */
inline constexpr zet_option upgsig_options[] = {{"input", 1}, {"zetuserkey", 2}, {"option"}};
static_assert(std::size(upgsig_options) == upgsig_slot::count);

/** --upgsig --input F --zetuserkey PKG [--option chk]: sign in place, or verify with "chk". */
int zet_upgrade_sig(const zet_command_line& line, const zet_reporter& reporter);
