// SPDX-License-Identifier: Apache-2.0
// Handlers of the utility commands --sha, --bin2hex and --mksd.
#pragma once

#include "commands/command_line.h"
#include "util/reporter.h"

#include <cstdio>
#include <iterator>

/** --sha: prints the SHA-256 of a boot image's kernel, ramdisk and second stage, then creates "<image>.sha". */
int zet_sha(const zet_command_line& line, const zet_reporter& reporter);

/**
 * Says the digests of the payloads of the boot image read from `in` (named `name` in messages
 * and failure notes) on `reporter`, streamed from its header on. Returns 0 or a ZET_E_SHA_* code.
 */
int zet_sha_digests(FILE* in, const char* name, const zet_reporter& reporter);

/** Path record slots and options of --bin2hex. */
namespace bin2hex_slot {
enum slot { input, output, size, slot_count };
}
inline constexpr zet_option bin2hex_options[] = {{"input", 1}, {"output", 2}, {"size"}};
static_assert(std::size(bin2hex_options) == bin2hex_slot::slot_count);

/** --bin2hex: writes the input as lines of --size bytes (default 1) in hex. */
int zet_bin2hex(const zet_command_line& line, const zet_reporter& reporter);

/** Path record slots and options of --mksd. */
namespace mksd_slot {
enum slot { input, output, slot_count };
}
inline constexpr zet_option mksd_options[] = {{"input", 1}, {"output", 2}};
static_assert(std::size(mksd_options) == mksd_slot::slot_count);

/** --mksd: writes the input behind one 512-byte sector of random bytes. */
int zet_mk_sd(const zet_command_line& line, const zet_reporter& reporter);
