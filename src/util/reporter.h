// SPDX-License-Identifier: Apache-2.0
// The one channel of a command's messages on standard output.
//
// Every "zet log" line and every other line a command prints on standard output goes through the
// reporter its handler is given, and on to whatever step the handler passes it. A proof of an
// output runs the same checks as --sigchk and must leave the command's output as it was: it passes
// them a quiet reporter, which prints nothing. The fail line and the reason line are the front
// end's (src/main), printed from the failure note (util/failure.h).
#pragma once

#include <cstddef>
#include <cstdint>

class zet_reporter {
public:
    zet_reporter() = default;

    /** A reporter that prints nothing. */
    static zet_reporter quiet() { return zet_reporter(true); }

    /** A reporter that prints nothing when `silent` is set, and is this one otherwise. */
    zet_reporter quiet_if(bool silent) const { return silent ? quiet() : *this; }

    bool is_quiet() const { return quiet_; }

    /** printf-formats a message onto standard output, unless quiet. */
    void say(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    /** `count` bytes as the log shows them: two upper-case hex digits each, 16 to a line. */
    void bytes(const uint8_t* bytes, size_t count) const;

private:
    explicit zet_reporter(bool quiet) : quiet_(quiet) {}
    bool quiet_ = false;
};
