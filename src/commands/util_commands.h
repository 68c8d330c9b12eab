// SPDX-License-Identifier: Apache-2.0
// Handlers of the utility commands --sha, --bin2hex and --mksd.
#pragma once

#include "util/reporter.h"

#include <cstdio>

/** --sha: prints the SHA-256 of a boot image's kernel, ramdisk and second stage, then creates "<image>.sha". */
int zet_sha(int argc, char** argv, const zet_reporter& reporter);

/**
 * Says the digests of the payloads of the boot image read from `in` (named `name` in messages
 * and failure notes) on `reporter`, streamed from its header on. Returns 0 or a ZET_E_SHA_* code.
 */
int zet_sha_digests(FILE* in, const char* name, const zet_reporter& reporter);

/** --bin2hex: writes the input as lines of --size bytes (default 1) in hex. */
int zet_bin2hex(int argc, char** argv, const zet_reporter& reporter);

/** --mksd: writes the input behind one 512-byte sector of random bytes. */
int zet_mk_sd(int argc, char** argv, const zet_reporter& reporter);
