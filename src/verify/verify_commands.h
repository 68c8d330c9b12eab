// SPDX-License-Identifier: Apache-2.0
// Handler of --sigchk: the check before flashing.
#pragma once

#include "util/reporter.h"

/**
 * --sigchk: checks a signed boot loader against an encrypted eFuse pattern ("--level v3" or "V3":
 * third generation; without --level the image tells), or with --input any signed artefact against
 * the keys of --zetuserkey or --rootkeymax (format/artefact_check.h). Every line goes through
 * `reporter`.
 */
int zet_sig_check(int argc, char** argv, const zet_reporter& reporter);
