// SPDX-License-Identifier: Apache-2.0
// The numbers earlier releases drew at the marked points of the commands (zet_draw_point) and
// nobody kept: the run's fill source draws them in the same places, so every fill byte, nonce and
// stamp drawn after them is the one those releases gave.
#pragma once

#include <cstddef>

#include "util/fill_source.h"

/** The two numbers of the two part files a key package check once cut. */
void zet_legacy_before_key_package_check(zet_fill_source& fill);
/** The test blocks of the second-generation key check, for a key of `key_length` bytes. */
void zet_legacy_second_generation_test(zet_fill_source& fill, size_t key_length);
/** The number of the temporary name a boot loader stage was wrapped under. */
void zet_legacy_before_bl3_stage_wrap(zet_fill_source& fill);
/** The scratch names and the stage signature of a USB BL2 a signed boot loader leaves out. */
void zet_legacy_usb_bl2_left_out(zet_fill_source& fill);
/** The 16-bit number of the BL2 scratch names of a boot loader signing. */
void zet_legacy_before_boot_loader_signing(zet_fill_source& fill);
/** The number of the temporary name a sealed BL3x payload was assembled under. */
void zet_legacy_before_bl3_seal(zet_fill_source& fill);
/** The number of the temporary name a BL3x image was assembled under. */
void zet_legacy_before_bl3_image(zet_fill_source& fill);
/** The 16-bit number the encrypted and sealed files of a binary signing shared. */
void zet_legacy_before_binary_signing(zet_fill_source& fill);

/** The hook the run's fill source is given: each point to its function above. */
void zet_legacy_draws(zet_fill_source& fill, zet_draw_point point, size_t detail);
