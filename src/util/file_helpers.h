// Moving bytes between files: copy a counted run, pad, duplicate, print hex.
// Every routine returns 0 or its own code; write errors (a full disk) are failures.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

/** Copies exactly `count` bytes from the source's position to the destination's position. */
int zet_file_copy(FILE* src, FILE* dst, int count);

/** Appends `count` copies of `fill` at the end of the stream (a count below 1 writes nothing). */
int zet_file_pad(FILE* f, int count, uint8_t fill);

/**
 * Writes a byte-for-byte copy of the source to the destination (created or emptied).
 * `size_out`, when given, receives the source size even when the copy fails later.
 */
int zet_file_duplicate(const char* src_path, const char* dst_path, int* size_out);

/**
 * Reads the whole file at `path` into `out`: false when it is missing, larger than `max_size`
 * bytes, cannot be read, or changes size while it is read.
 */
bool zet_file_read_whole(const char* path, std::vector<uint8_t>& out, long long max_size);

/** Prints bytes as "%02X", a newline after every 16th byte and a blank after the others. */
void zet_u8_printf(const uint8_t* bytes, int count);
