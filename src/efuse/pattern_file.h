// The outputs of the eFuse commands. Every one holds a secret, plain or sealed, so each is created
// with mode 0600; each is written whole in memory first and committed at the end of the run.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "util/output_file.h"

/**
 * One output of an eFuse command. The writer reports every failure under the code it was opened
 * with; here a failure once the output is open (a full disk, say) is reported as `write_code`,
 * with the writer's note (the file and the system error) kept.
 */
class zet_pattern_output {
public:
    /** Opens `path` (mode 0600). Returns 0 or `open_code` with a note. */
    int open(const std::string& path, int open_code, int write_code);
    /** Writes all of `data` and commits the output. Returns 0 or the write code with a note. */
    int commit(std::span<const uint8_t> data);

private:
    zet_output_file file_;
    int write_code_ = 0;
};

/** A run's only output: `data` written to `path` (mode 0600) and committed. Returns 0 or a code. */
int zet_write_pattern_file(const std::string& path, std::span<const uint8_t> data, int open_code, int write_code);
