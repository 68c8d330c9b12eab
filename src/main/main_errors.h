// Failure codes of the command front end (range 1000-1999).
#pragma once

#include "util/error_codes.h"

#define ZET_MAIN_ERRORS(X)                                                                   \
    X(ZET_E_MAIN_EPOCH, 1002, "SOURCE_DATE_EPOCH is set but is not a decimal number of seconds")

enum zet_main_error : int { ZET_MAIN_ERRORS(ZET_ERROR_ENUM) };

/** The front end's failure codes with their names and descriptions. */
std::span<const zet_error_info> zet_main_error_list();
