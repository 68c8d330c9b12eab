// SPDX-License-Identifier: Apache-2.0
// The signed image: the 64-byte header, the signature slot and the key area that the signed keymax,
// the signed BL2 and the BL30/BL40 images share, and the digest its signature is made over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

constexpr uint32_t signed_image_magic = 0x54455A40;  // "@ZET"

/** Signed image header, 64 bytes. */
struct sig_image_hdr {
    uint32_t magic;
    uint32_t total_length;
    uint8_t header_length;
    uint8_t key_index;
    uint8_t fixed10;  // always 1
    uint8_t fixed11;  // always 1
    uint32_t reserved12;
    uint32_t sig_type;  // 1: RSA PKCS#1 v1.5 over SHA-256; 0: bare SHA-256 digest
    uint32_t sig_offset;
    uint32_t sig_length;
    uint32_t range2_start;  // the second hashed range: from here to the end of the image
    uint32_t key_type;
    uint32_t key_offset;
    uint32_t key_length;
    uint32_t range2_length;
    uint32_t reserved48;
    uint32_t payload_offset;
    uint32_t payload_length;
    uint32_t reserved60;
};
static_assert(sizeof(sig_image_hdr) == 64);

namespace signed_image {
constexpr uint32_t header_size = sizeof(sig_image_hdr);   // 64
constexpr uint32_t sig_slot = 512;                        // signature slot behind the header
constexpr uint32_t key_area_offset = header_size + sig_slot;  // 576
constexpr uint32_t key_data_offset = key_area_offset + 48;   // 624: key data behind its record header
constexpr uint32_t key_data_room = 1208;                     // key data area in key mode
constexpr uint32_t key_area_size = 48 + key_data_room;       // 1256
constexpr size_t front_size = 16;                            // random front bytes of a signed file
}  // namespace signed_image

/** True when `hdr` is a signed image header whose second range reaches exactly its end. */
inline bool zet_is_signed_image_hdr(const sig_image_hdr& hdr)
{
    return hdr.magic == signed_image_magic && uint64_t(hdr.total_length) == uint64_t(hdr.range2_start) + hdr.range2_length;
}

/**
 * The SHA-256 a signed image's signature is made over: its header, then its second range, of the
 * image that starts at `image` with header `hdr`. False, and `digest` untouched, when the second
 * range does not lie inside `image`.
 */
[[nodiscard]] bool zet_signed_image_digest(std::span<const uint8_t> image, const sig_image_hdr& hdr, uint8_t digest[32]);
