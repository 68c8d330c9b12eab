// SPDX-License-Identifier: Apache-2.0
// printf-formatted text as a std::string, for the text forms the program writes into files.
#pragma once

#include <string>

/** `fmt` and its arguments formatted as printf() would print them. */
std::string zet_text_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
