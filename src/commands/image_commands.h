// SPDX-License-Identifier: Apache-2.0
// Handlers of the binary, kernel image and upgrade signature commands.
#pragma once

#include "util/reporter.h"

/** --binsig --input F --zetuserkey PKG [--output F]; default output "<input>.encrypt". */
int zet_bin_sig(int argc, char** argv, const zet_reporter& reporter);

/** --imgsig --input BOOTIMG --zetuserkey PKG [--output F]; default output "<input>.encrypt". */
int zet_img_sig(int argc, char** argv, const zet_reporter& reporter);

/** --upgsig --input F --zetuserkey PKG [--option chk]: sign in place, or verify with "chk". */
int zet_upgrade_sig(int argc, char** argv, const zet_reporter& reporter);
