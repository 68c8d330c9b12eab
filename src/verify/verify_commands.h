// SPDX-License-Identifier: Apache-2.0
// The handler of --sigchk, with its path record and options.
#pragma once

#include <iterator>

#include "commands/command_line.h"
#include "util/reporter.h"

/** Path record slots of --sigchk. */
namespace sigchk_slot {
enum slot : int {
    efuse,       // encrypted eFuse pattern (required)
    uboot,       // boot loader image (required)
    kernel,      // accepted, not used
    level,       // "v3" or "V3": third generation; any other word the second; none: told by the image
    input,       // the second form: any signed artefact, checked against
    zetuserkey,  //   a key package
    rootkeymax,  //   or, without one, a signed keymax
    slot_count
};
}
inline constexpr zet_option sigchk_options[] = {{"efuse", 1}, {"uboot", 2},      {"kernel"},    {"level"},
                                                {"input"},    {"zetuserkey"}, {"rootkeymax"}};
static_assert(std::size(sigchk_options) == sigchk_slot::slot_count);

/**
 * --sigchk: checks a signed boot loader against an encrypted eFuse pattern ("--level v3" or "V3":
 * third generation; without --level the image tells), or with --input any signed artefact against
 * the keys of --zetuserkey or --rootkeymax (format/artefact_check.h). Every line goes through
 * `reporter`.
 */
int zet_sig_check(const zet_command_line& line, const zet_reporter& reporter);
