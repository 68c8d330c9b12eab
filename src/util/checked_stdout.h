// SPDX-License-Identifier: Apache-2.0
// Standard output that remembers why a write to it failed.
//
// A report that never reached its reader is a failed command: a build script that sends --info or
// --sigchk to a file on a full disk must not take an exit status of 0 for a report it cannot read.
// The C stream only keeps an error flag, and errno is long overwritten by the time the command
// ends, so while a zet_checked_stdout lives, `stdout` is a stream of its own over descriptor 1
// that keeps the system error of the first write that failed.
#pragma once

#include <cstdio>

class zet_checked_stdout {
public:
    /**
     * Flushes the process's standard output and puts the checked stream in its place. It is
     * line-buffered, so a run that is interrupted or killed keeps every message it printed up to then.
     */
    zet_checked_stdout();
    /** finish() when it has not run. */
    ~zet_checked_stdout();
    zet_checked_stdout(const zet_checked_stdout&) = delete;
    zet_checked_stdout& operator=(const zet_checked_stdout&) = delete;

    /**
     * Flushes what is still buffered. Returns 0 when every byte written so far reached descriptor
     * 1, else the errno of the first write that failed (EIO when the system gave none). The stream
     * stays in place: what is printed after it (a fail line) is tried, and checked by the next call.
     */
    int check();

    /** check(), then the process's own standard output is back in place. Returns what check() returned. */
    int finish();

private:
    FILE* previous_ = nullptr;
    FILE* checked_ = nullptr;
};
