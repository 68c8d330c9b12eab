// The outputs of the eFuse commands. Every one holds a secret, plain or sealed, so each is opened
// with zet_output_mode::secret; each is made whole in memory and committed at the end of the run.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "util/output_file.h"

/** A run's only output: `data` to `path`, opened with `open_code`, written and committed whole. */
int zet_write_pattern_file(const std::string& path, std::span<const uint8_t> data, int open_code, int write_code);

/** zet_check_output_not_input() with a failure note that names the output. */
int zet_check_pattern_output(const std::string& output, const char* input);
