/*
 * Expands the verification error list into one constant table and returns a view of it.
 */
#include "verify/verify_errors.h"

namespace {
const zet_error_info verify_errors[] = {ZET_VERIFY_ERRORS(ZET_ERROR_INFO)};
}

std::span<const zet_error_info> zet_verify_error_list() { return verify_errors; }
