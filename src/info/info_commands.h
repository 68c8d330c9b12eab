// SPDX-License-Identifier: Apache-2.0
// --info: recognises an artefact by its layout and size, prints what it holds (as text, or as one
// JSON object with --json) and checks every signature, seal and digest that the file itself or
// the given key package, keymax or eFuse pattern allows. Writes nothing.
#pragma once

#include "commands/command_line.h"
#include "util/reporter.h"

#include <iterator>

/** Path record slots of --info. */
namespace info_slot {
enum slot : int { input, zetuserkey, rootkeymax, efuse, slot_count };
}
/** The options of --info that take a value; --json, which takes none, is taken out before they are parsed. */
inline constexpr zet_option info_options[] = {{"input", 1}, {"zetuserkey"}, {"rootkeymax"}, {"efuse"}};
static_assert(std::size(info_options) == info_slot::slot_count);

/** --info --input file [--json] [--zetuserkey package | --rootkeymax keymax | --efuse pattern] */
int zet_info(const zet_command_line& line, const zet_reporter& reporter);
