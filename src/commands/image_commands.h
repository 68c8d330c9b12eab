// SPDX-License-Identifier: Apache-2.0
// Handlers of the BL3x container, binary, kernel image and upgrade signature commands.
#pragma once

#include "util/reporter.h"

/** --bl3enc --input F [--aeskey F] [--output F] [--uclcompact X] [--compress lz4] */
int zet_bl3_enc(int argc, char** argv, const zet_reporter& reporter);

/**
 * --bl3sig --input F [--zetuserkey F] [--userkey F] [--output F] [--skipsector X] [--level X]
 *          [--type T] [--compress lz4]
 * Default output "<input>.sig" when a key file exists, else "<input>.pkg" (unsigned image).
 */
int zet_bl3_sig(int argc, char** argv, const zet_reporter& reporter);

/** --bl3sig3: as --bl3sig without --compress; default output "<input>.sig". */
int zet_bl3_sig_v3(int argc, char** argv, const zet_reporter& reporter);

/** --binsig --input F --zetuserkey PKG [--output F]; default output "<input>.encrypt". */
int zet_bin_sig(int argc, char** argv, const zet_reporter& reporter);

/** --imgsig --input BOOTIMG --zetuserkey PKG [--output F]; default output "<input>.encrypt". */
int zet_img_sig(int argc, char** argv, const zet_reporter& reporter);

/** --upgsig --input F --zetuserkey PKG [--option chk]: sign in place, or verify with "chk". */
int zet_upgrade_sig(int argc, char** argv, const zet_reporter& reporter);
