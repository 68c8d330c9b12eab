// File handles that close themselves and the file-status queries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

struct zet_file_closer {
    void operator()(FILE* f) const
    {
        if (f) fclose(f);
    }
};

/** A stream that is closed on every path. */
using zet_file_ptr = std::unique_ptr<FILE, zet_file_closer>;

/** True when `path` names an existing file (a file-status query). */
bool zet_file_exists(const char* path);

/** Size of the file at `path` by a file-status query, or -1 when there is none. */
long long zet_file_size(const char* path);

/**
 * True when both paths name one existing file (also through links), so writing the output would
 * destroy the input it reads.
 */
bool zet_same_file(const char* a, const char* b);

/** Refuses an output that is one of the inputs, with a message. Returns 0 or ZET_E_SAME_FILE. */
int zet_check_output_not_input(const char* output, const char* input);

/** Low byte of one `rand` draw: the fill, filler and nonce bytes of the formats. */
uint8_t zet_rand_byte();
