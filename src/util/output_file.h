// SPDX-License-Identifier: Apache-2.0
// The output writer: an output is written under a temporary name in its own directory and renamed
// over its final name only when it is complete, so the name holds the previous file or the whole
// new one, never a part, whatever happens to the run. An output is never one of the run's inputs
// (util/run_inputs.h), and one that must not replace a file never does.
#pragma once

#include "util/file_handle.h"

#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <sys/types.h>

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
 * was. An output that is one of the run's inputs (compared by device and inode after links) is
 * refused by open() before anything is created.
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
     * system's error (a directory gives EISDIR), or ZET_E_SAME_FILE when `path` is an input of the
     * run. Later failures of write(), finish() and commit() report `write_code`, or `code` when it
     * is 0.
     */
    int open(const std::string& path, zet_output_mode mode, int code, int write_code = 0);

    /**
     * Makes commit() refuse to replace a file: the output is put in place with an atomic
     * no-replace rename (or a hard link and an unlink where the file system has no such rename),
     * and a file that took its name in the meantime stays, the commit failing with `exists_code`.
     */
    void no_replace(int exists_code) { exists_code_ = exists_code; }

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
     * finish() when it has not run, then (for a regular output) renames the output over its name,
     * with the catchable signals held back across the rename, so an interruption finds the output
     * either still temporary (and removes it) or committed. Returns 0 or the write code with a
     * note; the temporary file is gone after a failure.
     */
    int commit();

    /** Gives the output up: removes the temporary file now (an in-place output is left as it is). */
    void discard();

    const std::string& path() const { return path_; }
    /** True when the output is written in place (it is not a regular file). */
    bool in_place() const { return in_place_; }

    /** True once commit() put the output under its name. */
    bool committed() const { return committed_; }

private:
    friend int zet_commit_outputs(std::initializer_list<zet_output_file*> outputs);
    // The rename of a finished output into place; the caller holds the signals back.
    int place();
    // Removes the committed output again when it still is the file this run made (a no-replace
    // output only: it replaced nothing). True when it is gone.
    bool take_back();

    std::string path_;
    std::string temp_;
    FILE* stream_ = nullptr;
    int code_ = 0;
    int exists_code_ = 0;
    bool finished_ = false;
    bool committed_ = false;
    int cleanup_slot_ = -1;
    bool in_place_ = false;
    dev_t made_dev_ = 0;  // the temporary file, as finish() left it
    ino_t made_ino_ = 0;
};

/**
 * Commits the outputs of one command together, in the order given (the main output last): every
 * one is finished (written out and synced) before the first is renamed, so a full disk leaves
 * none of them behind. The renames run under an exclusive advisory lock (flock) on each directory
 * of the set, so sets written onto the same names by parallel runs are committed one after the
 * other and the names end up holding one run's set, and with the catchable signals held back, so
 * an interruption finds the set whole or not begun. Returns 0 or the first failing output's code;
 * the outputs not yet renamed are then discarded. When a rename fails after others succeeded, the
 * no-replace outputs already in place are taken back (the set is then absent), and the note says
 * exactly which names hold new files and which are as they were.
 */
int zet_commit_outputs(std::initializer_list<zet_output_file*> outputs);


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

// What this run committed: the names an interrupting signal's report lists as complete and kept.

/** Forgets the names an earlier run committed (the front end calls it before each command). */
void zet_committed_reset();

/** How many names this run committed; the first zet_cleanup_slots are listed. Async-signal-safe. */
int zet_committed_count();

/** The `i`th committed name (0 <= i < the count, and below zet_cleanup_slots). Async-signal-safe. */
const char* zet_committed_name(int i);
