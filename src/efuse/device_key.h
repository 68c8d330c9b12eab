// The device-data key: the RSA-2048 key pair whose private half seals eFuse data and whose public
// half the devices and the factory's programming side use to unseal it.
//
// The key is a setting, never part of the program: the environment variable ZET_DEVICE_KEY names a
// key file in any form zet_tq_load_rsa_key_file() reads. It must be the key the devices hold; a
// pattern sealed with any other key is refused by every device.
#pragma once

#include <cstddef>

#include <mbedtls/rsa.h>

/** The environment variable that names the device-data key file. */
constexpr const char* zet_device_key_env = "ZET_DEVICE_KEY";

/** Modulus length of the device-data key in bytes. */
constexpr size_t zet_device_key_len = 256;

/**
 * Fills an initialised key (zet_rsa_init / zet_rsa_holder) with the device-data key and sets its
 * key length. The key must load as a 2048-bit key with all eight numbers present and pass the
 * private-key self-check (a sealed block the public key undoes). On failure one "zet log : " line
 * names the reason; neither the path nor any key byte is printed.
 * Returns 0, ZET_E_DEVKEY_NOT_SET (variable missing or empty), ZET_E_DEVKEY_LOAD,
 * ZET_E_DEVKEY_SIZE, ZET_E_DEVKEY_INCOMPLETE or ZET_E_DEVKEY_SELF_TEST.
 */
int zet_tq_load_key_internal(mbedtls_rsa_context* key);
