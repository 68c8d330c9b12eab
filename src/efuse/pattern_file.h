// Writing a finished plain eFuse pattern.
#pragma once

#include <cstdint>

#include "efuse/pattern_commands.h"

/**
 * Writes the 512-byte pattern to `path`, created or emptied with mode 0600 since the pattern
 * holds secrets in the clear. A failed write removes the file again. Returns 0, `open_code` when
 * the file cannot be created, or `write_code` when its bytes do not all reach the disk.
 */
int zet_write_pattern_file(const char* path, const uint8_t (&pattern)[efuse_pattern::size], int open_code,
                           int write_code);
