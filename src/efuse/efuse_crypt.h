// Encrypted eFuse data: an encrypted BL3x file of the plain data whose control block (and with it
// the AES key and IV) is sealed with the device-data key. A 512-byte pattern becomes 1024 bytes:
// the sealed control block, then the encrypted pattern.
#pragma once

#include <string.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <mbedtls/rsa.h>

struct zet_signer;

/** The most eFuse data a command reads, plain or encrypted; a pattern is 512 bytes. */
constexpr long long zet_efuse_data_max = 16LL << 20;

/** Bytes that hold an AES key or a plain pattern, cleared when they go. */
struct zet_secret_bytes : std::vector<uint8_t> {
    ~zet_secret_bytes()
    {
        if (!empty()) explicit_bzero(data(), size());
    }
};

/**
 * Encrypts `plain` into encrypted eFuse data in `out`: a fresh key-grade AES key and IV, the control
 * block sealed through `device_key` (the device-data key's signer). Empty data stays empty; data
 * that already starts with a plain control block is only sealed. `out` is untouched on failure.
 * Returns 0 or a code of zet_bl3_encrypt() or of the sealing.
 */
int zet_efuse_encrypt_buffer(std::span<const uint8_t> plain, const zet_signer& device_key, std::vector<uint8_t>& out);

/**
 * Decrypts encrypted eFuse data into its padded plain data in `plain`: the control block unsealed
 * with `device_public_key` (key() of the device-data key), checked, and used. Empty data stays
 * empty; `plain` is untouched on failure. Returns 0, ZET_E_EFDEC_SHORT (under 512 bytes), an
 * unsealing code, ZET_E_EFDEC_CTRL (another key, or never sealed) or a zet_bl3_decrypt() code.
 */
int zet_efuse_decrypt_buffer(std::span<const uint8_t> encrypted, mbedtls_rsa_context* device_public_key,
                             std::vector<uint8_t>& plain);
