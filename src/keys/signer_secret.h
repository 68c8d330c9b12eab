// SPDX-License-Identifier: Apache-2.0
// What a signer does beyond signing a digest: seal a block with the raw private-key operation (and
// the public key's undoing of it), and the derivation secret a reproducible run takes its keys and
// IVs from. The sealed BL3x blocks, the upgrade signature and the eFuse pattern use them.
#pragma once

#include <cstddef>
#include <cstdint>

#include <mbedtls/rsa.h>

struct zet_signer;

/** True for the key lengths that seal and sign BL3x blocks: 128, 256 and 512 bytes (each divides 512). */
bool zet_sealable_key_length(size_t len);

/** The reverse of zet_signer_seal_chunks(). Returns 0, ZET_E_SEAL_ARG, ZET_E_SEAL_KEY_LENGTH or ZET_E_UNSEAL_PUBLIC. */
int zet_rsa_unseal_chunks(mbedtls_rsa_context* key, uint8_t* block, size_t size);

/**
 * Replaces each key-length chunk of `block` (`size` bytes, a multiple of the key length) by the
 * signer's raw private-key operation on it, as a big-endian number. Every chunk must be below the
 * modulus (a chunk that starts with a zero byte always is). The block is unchanged on failure.
 * Returns 0, ZET_E_SEAL_ARG, ZET_E_SEAL_KEY_LENGTH, ZET_E_SEAL_PRIVATE or ZET_E_RSA_UNPROVEN (a
 * chunk that did not open back to itself).
 */
int zet_signer_seal_chunks(const zet_signer& signer, uint8_t* block, size_t size);

/**
 * The derivation secret of a reproducible run that holds `signer`: SHA-256 of its PKCS#1 v1.5
 * signature (deterministic, and made only where the private key is) over SHA-256 of
 * "zet derive v1", a zero byte and `purpose`. Returns 0 or ZET_E_DERIVE_SIGN (an unproven
 * signature keeps its own code).
 */
int zet_signer_derive_secret(const zet_signer& signer, const char* purpose, uint8_t secret[32]);
