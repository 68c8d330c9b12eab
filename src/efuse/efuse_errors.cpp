/*
 * Turns the eFuse error list into a table and returns it.
 */
#include "efuse/efuse_errors.h"

namespace {
const zet_error_info efuse_errors[] = {ZET_EFUSE_ERRORS(ZET_ERROR_INFO)};
}

std::span<const zet_error_info> zet_efuse_error_list() { return efuse_errors; }
