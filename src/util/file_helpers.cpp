/*
 * Prints bytes as uppercase hex, leaving a short last line unterminated.
 */
#include "util/file_helpers.h"

#include <cstdio>

void zet_u8_printf(const uint8_t* bytes, int count)
{
    for (int i = 0; i < count; ++i) printf("%02X%s", bytes[i], (i + 1) % 16 == 0 ? "\n" : " ");
}
