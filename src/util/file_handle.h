// File handles that close themselves, checked writes and careful file creation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

struct zet_file_closer {
    void operator()(FILE* f) const
    {
        if (f) fclose(f);
    }
};

/** A stream that is closed on every path. Use zet_close_checked() where the data must be on disk. */
using zet_file_ptr = std::unique_ptr<FILE, zet_file_closer>;

/** fopen() that accepts a null path (and then yields no stream). */
zet_file_ptr zet_open(const char* path, const char* mode);

/** How zet_create_file() creates its file. */
enum class zet_create {
    truncate,        ///< create or empty, like "wb"; keeps the mode of an existing file
    truncate_secret, ///< as truncate, but the file ends up with mode 0600
    exclusive,       ///< fail when the name exists (also as a symlink), like "wbx"
    exclusive_secret ///< exclusive, created with mode 0600
};

/**
 * Opens `path` for binary writing in the given way. Returns no stream when it cannot; errno tells
 * why (EEXIST for a taken name in the exclusive forms). Text mode makes no difference on this
 * platform, so the same call serves "wt" files.
 */
zet_file_ptr zet_create_file(const char* path, zet_create how);

/** Writes all `len` bytes; false when the stream took fewer. */
bool zet_write_all(FILE* f, const void* data, size_t len);

/**
 * Flushes and closes the stream and reports whether everything written reached the file (a full
 * disk shows up here at the latest). The handle is empty afterwards.
 */
bool zet_close_checked(zet_file_ptr& f);

/** True when `path` names an existing file (a file-status query). */
bool zet_file_exists(const char* path);

/** Size of the file at `path` by a file-status query, or -1 when there is none. */
long long zet_file_size(const char* path);

/**
 * True when both paths name one existing file (also through links), so writing the output would
 * destroy the input it reads.
 */
bool zet_same_file(const char* a, const char* b);

/** Refuses an output that is one of the inputs, with a message. Returns 0 or ZET_E_SAME_FILE. */
int zet_check_output_not_input(const char* output, const char* input);

/** Low byte of one `rand` draw: the fill, filler and nonce bytes of the formats. */
uint8_t zet_rand_byte();
