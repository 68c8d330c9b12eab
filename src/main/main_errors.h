// SPDX-License-Identifier: Apache-2.0
// Failure codes of the command front end (range 1000-1999).
#pragma once

#include "util/error_codes.h"

#define ZET_MAIN_ERRORS(X)                                                                        \
    X(ZET_E_MAIN_EPOCH, 1002, "SOURCE_DATE_EPOCH is set but is not a decimal number of seconds") \
    X(ZET_E_MAIN_UNKNOWN_COMMAND, 1003, "unknown command")                                        \
    X(ZET_E_MAIN_AMBIGUOUS_COMMAND, 1004, "ambiguous command")                                    \
    X(ZET_E_MAIN_BARE_WORD, 1005, "command words are written as options, with two dashes")        \
    X(ZET_E_MAIN_STRAY, 1006, "stray argument")                                                   \
    X(ZET_E_MAIN_INTERRUPTED, 1007, "interrupted by a signal")                                    \
    X(ZET_E_MAIN_STDOUT, 1020, "writing standard output failed")                                  \
    X(ZET_E_MAIN_NO_MEMORY, 1021, "out of memory")

/** The front end's failure codes with their names and descriptions. */
ZET_ERROR_LIST(main, ZET_MAIN_ERRORS)

/** The entry of `code` in the error list of any module, or null for a code no list has. */
const zet_error_info* zet_error_find(int code);
