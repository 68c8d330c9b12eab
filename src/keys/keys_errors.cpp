/*
 * Expands ZET_KEYS_ERRORS into a constant table and returns a view of it that stays valid for the
 * whole run.
 */
#include "keys/keys_errors.h"

namespace {
const zet_error_info keys_errors[] = {ZET_KEYS_ERRORS(ZET_ERROR_INFO)};
}

std::span<const zet_error_info> zet_keys_error_list() { return keys_errors; }
