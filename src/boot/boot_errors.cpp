#include "boot/boot_errors.h"

namespace {
const zet_error_info boot_errors[] = {ZET_BOOT_ERRORS(ZET_ERROR_INFO)};
}

std::span<const zet_error_info> zet_boot_error_list() { return boot_errors; }
