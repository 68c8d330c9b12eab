// The output writer: an output is written under a temporary name in its own directory and renamed
// over its final name only when it is complete, so the name holds the previous file or the whole
// new one, never a part, whatever happens to the run.
#pragma once

#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <string>

/** The mode an output is created with. */
enum class zet_output_mode {
    normal,  ///< 0666 less the umask
    secret,  ///< 0600: private keys, AES keys, key packages, plain eFuse patterns
};

/**
 * One output of a command.
 *
 * A regular file or a name that does not exist yet is written under ".zet-<pid>-<n>.tmp" in the
 * output's directory (created exclusively with the final mode, and on the run's cleanup list, so
 * a signal removes it) and renamed over the name by commit(). An output that exists and is not a
 * regular file or a directory (a character or block device, a FIFO, /dev/stdout) is written in
 * place and is never unlinked, renamed over or removed. A directory is refused.
 * Without commit() the destructor removes the temporary file: a failed run leaves the name as it
 * was.
 */
class zet_output_file {
public:
    zet_output_file() = default;
    ~zet_output_file();
    zet_output_file(const zet_output_file&) = delete;
    zet_output_file& operator=(const zet_output_file&) = delete;

    /**
     * Opens `path` for writing. The stream is positioned at 0 and can be read back and repositioned
     * (for a regular output). Returns 0, or `code` with a failure note naming `path` and the
     * system's error (a directory gives EISDIR). Later failures of write(), finish() and commit()
     * report `write_code`, or `code` when it is 0.
     */
    int open(const std::string& path, zet_output_mode mode, int code, int write_code = 0);

    /** The buffered stream over the output; null before open(). */
    FILE* stream() const { return stream_; }

    /** Writes all `len` bytes at the stream's position. Returns 0 or the write code, with a note. */
    int write(const void* data, size_t len);

    /**
     * Hands what was written so far to the kernel and lets the disk start on it, without waiting:
     * a command that still checks its output before committing it then checks while the disk
     * writes, and finish() has less to wait for. Returns 0 or the write code with a note.
     */
    int start_writeback();

    /**
     * Flushes, syncs and closes the output: everything that can fail for want of room is done.
     * Returns 0 or the write code with a note; the temporary file is gone after a failure.
     */
    int finish();

    /**
     * finish() when it has not run, then (for a regular output) renames the output over its name.
     * Returns 0 or the write code with a note; the temporary file is gone after a failure.
     */
    int commit();

    /** Gives the output up: removes the temporary file now (an in-place output is left as it is). */
    void discard();

    const std::string& path() const { return path_; }
    /** True when the output is written in place (it is not a regular file). */
    bool in_place() const { return in_place_; }

private:
    std::string path_;
    std::string temp_;
    FILE* stream_ = nullptr;
    int code_ = 0;
    bool finished_ = false;
    int cleanup_slot_ = -1;
    bool in_place_ = false;
};

/**
 * Commits the outputs of one command together, in the order given: every one is finished (written
 * out and synced) before the first is renamed, so a full disk leaves none of them behind.
 * Returns 0 or the first failing output's code; the outputs not yet renamed are then discarded.
 */
int zet_commit_outputs(std::initializer_list<zet_output_file*> outputs);

/** The directory part of `path` ("." for a bare name), as a path prefix for files beside it. */
std::string zet_directory_of(const std::string& path);

// What this run created and has not committed yet: the temporary outputs that an interrupting
// signal must remove. The signal handler walks the list with async-signal-safe calls only, so the
// list lives in fixed storage.

/** Places on the list: more are refused (the caller then fails rather than risk a leftover). */
constexpr int zet_cleanup_slots = 64;

/** Puts the file `path` on the list. Returns the slot, or -1 when the list is full or the path is too long. */
int zet_cleanup_add(const std::string& path);

/** Takes slot `slot` off the list (the file was committed or removed by its owner); -1 is ignored. */
void zet_cleanup_drop(int slot);

/** Unlinks every file on the list. Async-signal-safe. */
void zet_cleanup_run();
