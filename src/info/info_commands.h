// SPDX-License-Identifier: Apache-2.0
// --info: recognises an artefact by its layout and size, prints what it holds (as text, or as one
// JSON object with --json) and checks every signature, seal and digest that the file itself or
// the given key package, keymax or eFuse pattern allows. Writes nothing.
#pragma once

#include "util/reporter.h"

/** --info --input file [--json] [--zetuserkey package | --rootkeymax keymax | --efuse pattern] */
int zet_info(int argc, char** argv, const zet_reporter& reporter);
