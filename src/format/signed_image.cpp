// SPDX-License-Identifier: Apache-2.0
#include "format/signed_image.h"

#include "crypto/crypto.h"

bool zet_signed_image_digest(std::span<const uint8_t> image, const sig_image_hdr& hdr, uint8_t digest[32])
{
    if (image.size() < signed_image::header_size || uint64_t(hdr.range2_start) + hdr.range2_length > image.size())
        return false;
    zet_sha256 sha;
    sha.update(image.data(), signed_image::header_size);
    sha.update(image.data() + hdr.range2_start, hdr.range2_length);
    sha.finish(digest);
    return true;
}
