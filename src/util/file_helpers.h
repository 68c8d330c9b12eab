// The hex lines the commands print.
#pragma once

#include <cstdint>

/** Prints bytes as "%02X", a newline after every 16th byte and a blank after the others. */
void zet_u8_printf(const uint8_t* bytes, int count);
