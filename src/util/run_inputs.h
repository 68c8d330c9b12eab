// SPDX-License-Identifier: Apache-2.0
// The files a run reads, so that no output of the run replaces one of them: every file option the
// command was given (used or only accepted), and the device-data key that ZET_DEVICE_KEY names.
// The output writer compares each output with them, by device and inode, before it creates it.
#pragma once

#include <string>

/** The environment variable that names the device-data key file. */
constexpr const char* zet_device_key_variable = "ZET_DEVICE_KEY";

/**
 * Forgets the inputs of an earlier run and takes the device-data key (when ZET_DEVICE_KEY is set)
 * as the first input of this one. The option parser and the front end call it.
 */
void zet_run_inputs_reset();

/** Adds `path`, named by `source` ("--skey", or the variable's name) for messages. */
void zet_run_input_add(const std::string& source, const char* path);

/**
 * Refuses `output` when it is one of the run's existing inputs, compared by device and inode after
 * every symbolic link (also where `output` itself is a link to the input), leaving out the input named by
 * `own_source` (an input the command changes in place on purpose). Prints the "zet log" line and
 * takes a note naming both. Returns 0 or ZET_E_SAME_FILE.
 */
int zet_refuse_input_clash(const std::string& output, const char* own_source = nullptr);

/**
 * Refuses `output` when an output another writer of the run holds is the same file: the same name
 * in the same directory, or, through links, the same existing file. A command holds the writers of
 * a set until it commits them together, so two outputs of one set are always compared. On success
 * `output` is taken as held by `owner` until zet_run_output_drop(owner). Prints the "zet log" line
 * and takes a note naming both. Returns 0 or ZET_E_SAME_OUTPUT.
 */
int zet_refuse_output_clash(const std::string& output, const void* owner);

/** Forgets the output that `owner` holds (its writer is gone). */
void zet_run_output_drop(const void* owner);
