// Encrypted eFuse data: an encrypted BL3x file of the plain data whose control block (and with it
// the AES key and IV) is sealed with the device-data key. A 512-byte pattern becomes 1024 bytes:
// the sealed control block, then the encrypted pattern.
#pragma once

/**
 * Replaces the plain file at `path` by its encrypted eFuse data file (mode 0600). An empty file
 * stays as it is. The working copy "<path>.chk" is created exclusively and removed on every path;
 * on failure the file at `path` is removed as well, so no half-made or unsealed file is left.
 * Returns 0 or a code (device-key, BL3x encryptor, sealing or ZET_E_EFENC_* codes).
 */
int zet_efuse_encrypt(const char* path);

/**
 * Writes the plain data of the encrypted eFuse data file `path` to `output` (default
 * "<path>.dec"), created with mode 0600. An empty input gives an empty output. The working file
 * "<output>.out" is created exclusively and removed on every path; a failure leaves no output
 * (not even a copy with an unsealed control block, which would give the data away).
 * Returns 0 or a code (ZET_E_EFDEC_*, device-key, unsealing or BL3x decryptor codes).
 */
int zet_efuse_decrypt(const char* path, const char* output);

/**
 * Copies `src` to `dst` for a file that holds a secret: `dst` is created (or emptied) with mode
 * 0600 before a byte is copied, and removed again when the copy fails. Refuses a `dst` that is
 * `src` (ZET_E_SAME_FILE, with a message). Returns 0, ZET_E_SAME_FILE or `fail_code`.
 */
int zet_efuse_copy_secret(const char* src, const char* dst, int fail_code);
