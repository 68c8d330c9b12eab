// SPDX-License-Identifier: Apache-2.0
// Bytes as lower-case hexadecimal text, two digits a byte: the form digests and numbers take in
// reports and in the files people read and paste (signing requests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline std::string zet_hex_lower(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
