// SPDX-License-Identifier: Apache-2.0
// Why a command failed, beyond its code: the file concerned and the system's error.
//
// The step that fails records a note with its code; the front end prints the note as the reason
// line on standard error when the command ends with that same code. A note whose code is not the
// command's final code (a failure a caller recovered from) is never printed.
#pragma once

#include <cstddef>
#include <string>

struct zet_failure_note {
    int code = 0;       ///< the failing step's code; 0 when no note was taken
    std::string what;   ///< what failed, in words; empty: the code's own description
    std::string path;   ///< the file concerned, or empty
    int error = 0;      ///< errno of the failed system call, or 0
};

/**
 * Records why step `code` failed: `path` is the file concerned (may be empty) and `error` the
 * errno of a failed system call (0 when none). Returns `code`, so a failure site can write
 * `return zet_fail(ZET_E_X, path, errno);`. A later note replaces an earlier one.
 */
int zet_fail(int code, const std::string& path = {}, int error = 0);

/** As zet_fail(), with the words that say what failed in place of the code's description. */
int zet_fail_what(int code, const std::string& what, const std::string& path = {}, int error = 0);

/**
 * `text` with the value of every pin-value attribute of a pkcs11: URI in it replaced by ***, so no
 * note, message or file ever repeats a token's PIN. Notes are masked by zet_fail_what() itself.
 */
std::string zet_masked_text(const std::string& text);

/** The last note taken (code 0 when none). */
const zet_failure_note& zet_failure();

/** Forgets the note (a step that recovered from a failure may call it). */
void zet_failure_clear();

/**
 * Records the size of an allocation that could not be had (the program's operator new calls it
 * before it throws), so the reason line of a run that ran out of memory can name it.
 */
void zet_allocation_failed(size_t bytes) noexcept;
/** The size recorded by the last zet_allocation_failed(), or 0. */
size_t zet_failed_allocation_size() noexcept;

/**
 * For a command whose standard output is one machine-readable document (--info --json): the front
 * end then prints the fail line on standard error, so standard output holds the document alone.
 * The front end sets it back (false) before each run.
 */
void zet_failure_line_to_stderr(bool on = true);
bool zet_failure_line_on_stderr();
