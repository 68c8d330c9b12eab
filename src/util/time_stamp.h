// SPDX-License-Identifier: Apache-2.0
// The time the program writes into its outputs, and the two header time stamps.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

/**
 * Reads SOURCE_DATE_EPOCH. Returns 1 and sets `out` when it is set to a decimal number of seconds,
 * 0 when it is not set, -1 when it is set to anything else.
 */
int zet_source_date_epoch(time_t* out);

/**
 * Broken-down time for every date the program writes: local time of the clock, or UTC of
 * SOURCE_DATE_EPOCH when that is set (so reproducible builds get the same text everywhere).
 */
struct tm zet_time_now();

/** The six fields of `t` (year, month, day, hour, minute, second) in the layout `fmt` gives them. */
std::string zet_time_text(const struct tm& t, const char* fmt);

namespace blk_time_stamp {
constexpr int enc_offset = 136;  // "AES-CBC" stamp, 40-byte field
constexpr int sig_offset = 176;  // "RSA-SIG" stamp, 40-byte field
constexpr int text_size = 27;    // tag, date and time, terminator
}  // namespace blk_time_stamp

/** Writes the encryption stamp (kind 0) or the signature stamp (kind 1) into a header block. */
int zet_set_blk_time_stamp(int kind, uint8_t* block);
