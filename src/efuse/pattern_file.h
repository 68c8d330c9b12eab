// The outputs of the eFuse commands. Every one holds a secret, plain or sealed, so each is opened
// with zet_output_mode::secret; each is made whole in memory and committed at the end of the run.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "util/output_file.h"

/**
 * Writes `data` to the open output and commits it. The writer reports a failure under the code
 * the output was opened with; here it becomes `write_code` (a full disk is no failure to create
 * the file), with the writer's note of the file and the system error kept.
 */
int zet_commit_pattern(zet_output_file& out, std::span<const uint8_t> data, int write_code);

/** A run's only output: `data` to `path`, opened with `open_code`, then zet_commit_pattern(). */
int zet_write_pattern_file(const std::string& path, std::span<const uint8_t> data, int open_code, int write_code);

/** zet_check_output_not_input() with a failure note that names the output. */
int zet_check_pattern_output(const std::string& output, const char* input);
