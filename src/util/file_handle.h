// SPDX-License-Identifier: Apache-2.0
// File handles that close themselves, the file-status queries and the hex lines the commands print.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/types.h>

struct zet_file_closer {
    void operator()(FILE* f) const
    {
        if (f) fclose(f);
    }
};

/** A stream that is closed on every path. */
using zet_file_ptr = std::unique_ptr<FILE, zet_file_closer>;

/** True when `path` names an existing file (a file-status query). */
bool zet_file_exists(const char* path);

/** Size of the file at `path` by a file-status query, or -1 when there is none. */
long long zet_file_size(const char* path);

/**
 * Which file a path names, once every symbolic link is followed: an existing file by its device and
 * inode; a name that is not there (yet) by the device and inode of the directory it would be made
 * in and its last component (a dangling link is followed to the name it points at), so "k",
 * "./k" and a link to either are one name before any of them exists.
 */
struct zet_file_identity {
    bool known = false;   ///< false: neither the file nor its directory can be found
    bool exists = false;  ///< the file is there; dev and ino are its own, else its directory's
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;  ///< the last component, for a name that is not there
};

/** The identity of `path` (unknown for a null or empty path). */
zet_file_identity zet_identity_of(const char* path);

/** True when both identities are known and name one file, or one name in one directory. */
bool zet_same_identity(const zet_file_identity& a, const zet_file_identity& b);

/**
 * True when both paths name one file (also through links), or one name in one directory where
 * neither exists yet, so writing one would destroy or take the other.
 */
bool zet_same_file(const char* a, const char* b);

/**
 * Refuses an output that is one of the inputs, with a message and a note naming both. Returns 0
 * or ZET_E_SAME_FILE.
 */
int zet_check_output_not_input(const char* output, const char* input);

/** The directory part of `path` ("." for a bare name), as a path prefix for files beside it. */
std::string zet_directory_of(const std::string& path);
