// SPDX-License-Identifier: Apache-2.0
// Reading inputs: whole into a buffer, or opened for streaming. Inputs are opened without blocking
// and must be regular files, so a FIFO or a device never stalls or misleads a run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

/**
 * An input opened for reading. A path that is not a regular file is refused at once, with the
 * note "<path>: not a regular file".
 */
class zet_input_file {
public:
    zet_input_file() = default;
    ~zet_input_file() { close(); }
    zet_input_file(const zet_input_file&) = delete;
    zet_input_file& operator=(const zet_input_file&) = delete;

    /** Opens `path`. Returns 0, or `code` with a failure note naming the path and the system error. */
    int open(const std::string& path, int code);

    /** The buffered stream over the input; null before open(). */
    FILE* stream() const { return stream_; }
    /** The file's size when it was opened. */
    long long size() const { return size_; }
    const std::string& path() const { return path_; }
    void close();

private:
    std::string path_;
    FILE* stream_ = nullptr;
    long long size_ = 0;
};

/**
 * Opens the regular file at `path` with `flags` (O_RDONLY, or O_RDWR for a file changed in place)
 * without blocking, so a FIFO never stalls the run. Returns the descriptor (and the size in
 * `*size`), or minus `code` with a failure note: the system error, or "not a regular file".
 */
int zet_open_regular(const std::string& path, int flags, int code, long long* size = nullptr);

/**
 * The largest file a check reads whole (--sigchk, --info): what the program writes, it can check.
 * Every payload a command stores stays below 2 GiB; control blocks, signature blocks, header pages
 * and upgrade signatures add far less than the 64 KiB on top.
 */
constexpr long long zet_artefact_max_size = (1LL << 31) + (1LL << 16);

/**
 * Reads the whole regular file at `path` into `out`. Refused with `code` and a note: a missing or
 * unreadable file (the system error), one that is not a regular file, one larger than `max_size`
 * bytes (it cannot be what the caller reads), one that changes size while it is read, one for
 * which there is not memory enough (the note names its size).
 */
int zet_read_file(const std::string& path, std::vector<uint8_t>& out, long long max_size, int code);
