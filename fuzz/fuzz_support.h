// SPDX-License-Identifier: Apache-2.0
// What every fuzz target shares: a private work directory for the files the code under test reads
// and writes, the input as a file, and a way to report a broken promise as a finding.
//
// The harness (fuzz_support.cpp) also provides LLVMFuzzerInitialize: it creates the work directory
// and sends the program's stdout to /dev/null (set ZET_FUZZ_VERBOSE=1 to keep it, e.g. when
// replaying one crashing input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace zet_fuzz {

/** The directory of this fuzzer process, made with mkdtemp under $TMPDIR; removed at exit. */
const std::string& work_dir();

/** Removes work_dir() and everything in it (registered with atexit by the harness). */
void remove_work_dir();

/** `name` inside work_dir(). */
std::string work_path(const std::string& name);

/** Writes the bytes to `name` inside work_dir() (replacing it) and returns its path. */
std::string write_input(const uint8_t* data, size_t size, const std::string& name = "input");
inline std::string write_input(const std::vector<uint8_t>& data, const std::string& name = "input")
{
    return write_input(data.data(), data.size(), name);
}

/** Names of the entries of work_dir(), sorted. */
std::vector<std::string> entries();

/** Removes every entry of work_dir(), so no run sees what an earlier one left. */
void clean();

/** True when work_dir() holds exactly these names. */
bool holds_only(std::initializer_list<std::string> names);

/**
 * Reports a promise the code broke (a file left behind, a result out of range) and aborts, which
 * libFuzzer records as a crash with the input that caused it.
 */
[[noreturn]] void finding(const char* what);

/** Path of a committed test fixture (tests/fixtures/<name>). */
std::string fixture(const std::string& name);

/**
 * A second private directory for what a target makes once and keeps for every run (a copy of the
 * key package, a signed BL2, an eFuse pattern): clean() leaves it alone. Removed at exit.
 */
const std::string& fixed_dir();

/** `name` inside fixed_dir(). */
std::string fixed_path(const std::string& name);

/** Copies the fixture `name` into fixed_dir() as `as` (once per process) and returns its path. */
std::string fixed_copy(const std::string& name, const std::string& as);

/**
 * A third private directory, on a memory file system (under $ZET_FUZZ_MEMORY when set, else
 * /dev/shm where it can be written, else under $TMPDIR), for the targets that run a whole command:
 * the output writer syncs every file it commits, which on a disk would cost more than the command.
 * Removed at exit.
 */
const std::string& memory_dir();

/** `name` inside memory_dir(). */
std::string memory_path(const std::string& name);

/** Writes the bytes to `name` inside memory_dir() (replacing it) and returns its path. */
std::string write_memory_file(const std::vector<uint8_t>& data, const std::string& name);

/** Names of the entries of memory_dir(), sorted. */
std::vector<std::string> memory_entries();

/** Removes every entry of memory_dir(). */
void memory_clean();

/**
 * Runs the program's front end on the words (the program name is put in front), as a shell would:
 * the command word, then its options. The option parser is reset first, so runs do not depend on
 * each other. Returns what the command returned.
 */
int run_main(std::vector<std::string> words);

/** The contents of a file, or an empty vector when it cannot be read. */
std::vector<uint8_t> read_bytes(const std::string& path);

/**
 * Inputs whose meaning depends on their exact size (key files are told apart by size) would lose
 * that size at nearly every mutation. So the first byte picks the form: its low three bits select
 * one of `sizes` (the rest of the input cut or zero-padded to that size), or, past the list, the
 * rest as it is. The high five bits are left to the target (`flags`).
 */
struct shaped_input {
    std::vector<uint8_t> body;
    unsigned flags = 0;
};
shaped_input shape(const uint8_t* data, size_t size, std::initializer_list<size_t> sizes);

}  // namespace zet_fuzz
