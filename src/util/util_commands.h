// Handlers of the utility commands --sha, --bin2hex and --mksd.
#pragma once

#include <cstdio>

/**
 * --sha IMAGE: prints the SHA-256 of the kernel, ramdisk and second stage of an Android boot image
 * and then creates the empty marker "IMAGE.sha".
 */
int zet_sha(int argc, char** argv);

/**
 * Prints the digests of the payloads of the boot image read from `in` (named `name` in messages
 * and failure notes), streamed from its header on. Returns 0 or a ZET_E_SHA_* code.
 */
int zet_sha_digests(FILE* in, const char* name);

/** --bin2hex --input FILE --output TEXT [--size N]: writes FILE as lines of N bytes in hex. */
int zet_bin2hex(int argc, char** argv);

/** --mksd --input FILE --output FILE: writes FILE behind one 512-byte sector of random bytes. */
int zet_mk_sd(int argc, char** argv);
