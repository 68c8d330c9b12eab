#include "main/main_errors.h"

namespace {
const zet_error_info main_errors[] = {ZET_MAIN_ERRORS(ZET_ERROR_INFO)};
}

std::span<const zet_error_info> zet_main_error_list() { return main_errors; }
