// A whole small file into memory, and the hex lines the commands print.
#pragma once

#include <cstdint>
#include <vector>

/**
 * Reads the whole file at `path` into `out`: false when it is missing, larger than `max_size`
 * bytes, cannot be read, or changes size while it is read.
 */
bool zet_file_read_whole(const char* path, std::vector<uint8_t>& out, long long max_size);

/** Prints bytes as "%02X", a newline after every 16th byte and a blank after the others. */
void zet_u8_printf(const uint8_t* bytes, int count);
