/*
 * Expands the utility error list into one table behind a span.
 */
#include "util/util_errors.h"

namespace {
const zet_error_info util_errors[] = {ZET_UTIL_ERRORS(ZET_ERROR_INFO)};
}

std::span<const zet_error_info> zet_util_error_list() { return util_errors; }
