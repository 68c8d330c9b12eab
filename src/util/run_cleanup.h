// What this run created and has not committed yet: the files and private directories that an
// interrupting signal must remove. The signal handler walks the list with async-signal-safe calls
// only, so the list lives in fixed storage.
#pragma once

#include <string>

/** Places on the list: more are refused (the caller then fails rather than risk a leftover). */
constexpr int zet_cleanup_slots = 64;

/**
 * Puts `path` on the list: a file to unlink, or with `directory` a directory to remove (after every
 * file). Returns the slot, or -1 when the list is full or the path is longer than PATH_MAX.
 */
int zet_cleanup_add(const std::string& path, bool directory = false);

/** Takes slot `slot` off the list (the file was committed or removed by its owner); -1 is ignored. */
void zet_cleanup_drop(int slot);

/** Removes everything on the list: files first, then directories. Async-signal-safe. */
void zet_cleanup_run();
