// SPDX-License-Identifier: Apache-2.0
// Encrypted eFuse data: an encrypted BL3x file of the plain data whose control block (and with it
// the AES key and IV) is sealed with the device-data key. A 512-byte pattern becomes 1024 bytes:
// the sealed control block, then the encrypted pattern.
//
// The device-data key: the RSA-2048 key pair whose private half seals eFuse data and whose public
// half the devices and the factory's programming side use to unseal it. The key is a setting, never
// part of the program: the environment variable ZET_DEVICE_KEY names a key file in any form a
// zet_key_file loads. It must be the key the devices hold; a pattern sealed with any other key is
// refused by every device.
//
// The outputs of the eFuse commands: every one holds a secret, plain or sealed, so each is opened
// with zet_output_mode::secret; each is made whole in memory and committed at the end of the run.
#pragma once

#include <string.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <mbedtls/rsa.h>

#include "keys/signer.h"
#include "util/fill_source.h"
#include "util/run_inputs.h"

/** The environment variable that names the device-data key file (an input of every run). */
constexpr const char* zet_device_key_env = zet_device_key_variable;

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
 * that already starts with a plain control block is only sealed, and must then be a whole
 * encrypted file (at least 1024 bytes, whole 512-byte sectors). `out` is untouched on failure.
 * The seal's nonce and fill are drawn from `fill`.
 * Returns 0, ZET_E_EFENC_NOT_WHOLE, or a code of zet_bl3_encrypt() or of the sealing.
 */
int zet_efuse_encrypt_buffer(std::span<const uint8_t> plain, const zet_signer& device_key, zet_fill_source& fill,
                             std::vector<uint8_t>& out);

/**
 * Decrypts encrypted eFuse data into its padded plain data in `plain`: the control block unsealed
 * with `device_public_key` (key() of the device-data key), checked, and used. Empty data stays
 * empty; `plain` is untouched on failure. Returns 0, ZET_E_EFDEC_SHORT (under 512 bytes), an
 * unsealing code, ZET_E_EFDEC_CTRL (another key, or never sealed) or a zet_bl3_decrypt() code.
 * `ctrl_out`, when given, receives the unsealed 512-byte control block.
 */
int zet_efuse_decrypt_buffer(std::span<const uint8_t> encrypted, mbedtls_rsa_context* device_public_key,
                             std::vector<uint8_t>& plain, uint8_t* ctrl_out = nullptr);

/**
 * Loads the device-data key into `key`, once per command: seal through `key.signer()`, unseal
 * with `key.key()`. The key must load as a 2048-bit key with all eight numbers present and
 * pass the private-key self-check (a sealed block the public key undoes). On failure one
 * "zet log : " line on stdout names the reason, and the failure note names the setting (never the
 * path or any key byte: they stay out of build logs).
 * Returns 0, ZET_E_DEVKEY_NOT_SET (variable missing or empty), ZET_E_DEVKEY_LOAD,
 * ZET_E_DEVKEY_SIZE, ZET_E_DEVKEY_INCOMPLETE or ZET_E_DEVKEY_SELF_TEST. The self-check's blocks
 * are drawn from `fill`.
 */
int zet_device_key_load(zet_key_file& key, zet_fill_source& fill);
