/*
 * Expands the image error list into one constant table and hands it out as a span.
 */
#include "image/image_errors.h"

namespace {
const zet_error_info image_errors[] = {ZET_IMAGE_ERRORS(ZET_ERROR_INFO)};
}

std::span<const zet_error_info> zet_image_error_list() { return image_errors; }
