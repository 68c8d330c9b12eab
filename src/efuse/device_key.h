// The device-data key: the RSA-2048 key pair whose private half seals eFuse data and whose public
// half the devices and the factory's programming side use to unseal it.
//
// The key is a setting, never part of the program: the environment variable ZET_DEVICE_KEY names a
// key file in any form a zet_key_file loads. It must be the key the devices hold; a pattern sealed
// with any other key is refused by every device.
#pragma once

#include <cstddef>

#include "keys/signer.h"

/** The environment variable that names the device-data key file. */
constexpr const char* zet_device_key_env = "ZET_DEVICE_KEY";

/** Modulus length of the device-data key in bytes. */
constexpr size_t zet_device_key_len = 256;

/**
 * Loads the device-data key into `key`, once per command: seal through `key.signer()`, unseal
 * with `key.key()`. The key must load as a 2048-bit key with all eight numbers present and
 * pass the private-key self-check (a sealed block the public key undoes). On failure one
 * "zet log : " line on stdout names the reason, and the failure note names the setting (never the
 * path or any key byte: they stay out of build logs).
 * Returns 0, ZET_E_DEVKEY_NOT_SET (variable missing or empty), ZET_E_DEVKEY_LOAD,
 * ZET_E_DEVKEY_SIZE, ZET_E_DEVKEY_INCOMPLETE or ZET_E_DEVKEY_SELF_TEST.
 */
int zet_device_key_load(zet_key_file& key);

