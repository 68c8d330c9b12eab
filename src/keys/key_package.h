// The key package: user key file, signed keymax and AES key in one 6976-byte file.
#pragma once

#include <cstddef>

namespace key_package {
constexpr size_t size = 6976;
constexpr size_t key_offset = 0;
constexpr size_t key_size = 4680;
constexpr size_t keymax_offset = 4680;
constexpr size_t keymax_size = 2264;
constexpr size_t aes_offset = 6944;
constexpr size_t aes_size = 32;
}  // namespace key_package

/**
 * 0 when the package's user key is one of the user keys of its keymax by its third-generation
 * digest; a package whose keymax holds second-generation digests is refused with a message.
 */
int zet_key_blob_check(const char* package_path);
