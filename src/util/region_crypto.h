// SHA-256 over file regions and AES-256-CBC encryption of file regions in place.
// A region starts at the stream's current position; every routine leaves the stream there.
#pragma once

#include <cstdint>
#include <cstdio>

/** Size of an AES key record: the 32-byte AES-256 key followed by the 16-byte CBC IV. */
constexpr int zet_aes_record_size = 48;

/** SHA-256 of `len` bytes from the current position (0: to the end); the length must be a multiple of 16. */
int zet_file_sha2(FILE* f, uint8_t digest[32], int len);

/** SHA-256 of the whole file at `path` (its size must be a multiple of 16). */
int zet_file_sha2_tqv(const char* path, uint8_t digest[32]);

/** One CBC chain over `len` bytes with the record's key and IV; `encrypt` nonzero encrypts. */
int zet_file_aes(FILE* f, int len, const uint8_t key[zet_aes_record_size], uint8_t encrypt);

/** From the position to the end, in independent 2048-byte units each with a zero IV. */
int zet_file_aes_m3(FILE* f, const uint8_t key[zet_aes_record_size], uint8_t encrypt);

/**
 * As zet_file_aes_m3 with the key SHA-256(first 16 bytes of the record). The derived key is
 * written over the record's first 32 bytes first, also when the call then fails.
 */
int zet_file_aes_m4(FILE* f, uint8_t key[zet_aes_record_size], uint8_t encrypt);
