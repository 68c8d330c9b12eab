// SPDX-License-Identifier: Apache-2.0
// What the commands that hold their output whole in memory share for its proof: before committing,
// each checks the bytes it is about to write with the program's own verifier, against the keys the
// output or its keymax carries, and fails with its own code and this reason when they do not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "util/failure.h"

/**
 * Notes an output that failed its proof: "the output made does not verify: <part>", naming the
 * output. Returns `code`.
 */
inline int zet_output_unproven(int code, const std::string& part, const std::string& output)
{
    return zet_fail_what(code, "the output made does not verify: " + part + " (nothing was written)", output);
}
