// SPDX-License-Identifier: Apache-2.0
#include "util/text_printf.h"

#include <cstdarg>
#include <cstdio>

std::string zet_text_printf(const char* fmt, ...)
{
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string s(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0) vsnprintf(s.data(), s.size() + 1, fmt, again);
    va_end(again);
    return s;
}
