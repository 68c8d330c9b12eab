// SPDX-License-Identifier: Apache-2.0
// Handlers of the binary, kernel image and upgrade signature commands.
#pragma once

#include "commands/command_line.h"
#include "commands/upgrade_sig_files.h"
#include "util/reporter.h"

#include <iterator>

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
