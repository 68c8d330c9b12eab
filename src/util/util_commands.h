// Handlers of the utility commands --sha, --bin2hex and --mksd.
#pragma once

/** --sha IMAGE: prints the SHA-256 of the kernel, ramdisk and second stage of an Android boot image. */
int zet_sha(int argc, char** argv);

/** --bin2hex --input FILE --output TEXT [--size N]: writes FILE as lines of N bytes in hex. */
int zet_bin2hex(int argc, char** argv);

/** --mksd --input FILE --output FILE: writes FILE behind one 512-byte sector of random bytes. */
int zet_mk_sd(int argc, char** argv);
