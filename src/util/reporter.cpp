// SPDX-License-Identifier: Apache-2.0
#include "util/reporter.h"

#include <cstdarg>
#include <cstdio>

void zet_reporter::say(const char* format, ...) const
{
    if (quiet_) return;
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

void zet_reporter::bytes(const uint8_t* bytes, size_t count) const
{
    if (quiet_) return;
    for (size_t i = 0; i < count; ++i) printf("%02X%s", bytes[i], (i + 1) % 16 == 0 ? "\n" : " ");
}
