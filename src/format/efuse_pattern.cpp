// SPDX-License-Identifier: Apache-2.0
// eFuse data encryption and decryption under the device-data key.
#include "format/efuse_pattern.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "format/efuse_errors.h"
#include "format/bl3x_encrypted.h"
#include "keys/rsa_key.h"
#include "crypto/crypto.h"
#include "util/failure.h"

namespace {

/** Modulus length of the device-data key in bytes. */
constexpr size_t device_key_len = 256;

// The note names the setting, never the file: the key's path stays out of build logs.
int refuse(int code, const char* why, int error = 0)
{
    printf("zet log : device-data key %s (%s)\n", why, zet_device_key_env);
    return zet_fail(code, code == ZET_E_DEVKEY_NOT_SET ? "" : zet_device_key_env, error);
}

}  // namespace

int zet_efuse_encrypt_buffer(std::span<const uint8_t> plain, const zet_signer& device_key, zet_fill_source& fill,
                             std::vector<uint8_t>& out)
{
    if (plain.empty()) {
        out.clear();
        return 0;
    }
    // No key given: the encryptor draws a fresh AES key and IV, or in a reproducible run derives
    // them from the pattern and a secret only the holder of the device-data key can make.
    zet_secret_bytes file;
    bool already_encrypted = false;
    zet_bl3_enc_request request;
    uint8_t secret[32];
    if (zet_reproducible_run()) {
        if (int ret = zet_signer_derive_secret(device_key, "efuse pattern", secret)) return ret;
        request.derive_secret = secret;
    }
    if (int ret = zet_bl3_encrypt(plain, request, fill, file, &already_encrypted)) return ret;
    if (already_encrypted) {
        // A ready file has its own block sealed, so it must hold that block and whole sectors of
        // payload behind it, as the decryption takes them: cut short, the block ran past the data
        // (a plain check reads a short input as zero-filled), and no device could open the result.
        if (plain.size() < 2 * ctrl_blk::size || plain.size() % ctrl_blk::size) return ZET_E_EFENC_NOT_WHOLE;
        file.assign(plain.begin(), plain.end());
    }
    if (int ret = zet_ctrl_blk_seal_file(file, device_key, fill)) return ret;
    out = std::move(file);
    return 0;
}

int zet_efuse_decrypt_buffer(std::span<const uint8_t> encrypted, mbedtls_rsa_context* device_public_key,
                             std::vector<uint8_t>& plain, uint8_t* ctrl_out)
{
    if (encrypted.empty()) {
        plain.clear();
        return 0;
    }
    if (encrypted.size() < ctrl_blk::size) return ZET_E_EFDEC_SHORT;
    zet_secret_bytes file;
    file.assign(encrypted.begin(), encrypted.end());
    int ret = zet_ctrl_blk_unseal(file.data(), device_public_key);
    // A block sealed with another key, or never sealed, comes out as noise here.
    if (ret == 0 && zet_ctrl_blk_check(file.data()) != 0) ret = ZET_E_EFDEC_CTRL;
    if (ret == 0 && ctrl_out) std::copy_n(file.begin(), ctrl_blk::size, ctrl_out);
    return ret == 0 ? zet_bl3_decrypt(file, plain) : ret;
}

int zet_device_key_load(zet_key_file& file, zet_fill_source& fill)
{
    const char* setting = getenv(zet_device_key_env);
    if (!setting || !*setting) return refuse(ZET_E_DEVKEY_NOT_SET, "not set");
    zet_failure_clear();
    if (int ret = file.load_path(setting, ZET_E_DEVKEY_LOAD)) {
        if (zet_is_pkcs11_failure(ret)) return ret;
        // The reader's note of an unreadable file carries the system's reason; keep that.
        const zet_failure_note& note = zet_failure();
        return refuse(ZET_E_DEVKEY_LOAD, "cannot be loaded", note.code == ZET_E_DEVKEY_LOAD ? note.error : 0);
    }
    mbedtls_rsa_context* key = file.key();
    if (key->len != device_key_len) return refuse(ZET_E_DEVKEY_SIZE, "is not a 2048-bit RSA key");
    // A key in a token holds its private numbers there; its self-test seals through it.
    if (file.in_token()) {
        const int ret = zet_key_self_test(file, fill);
        return ret == 0 || zet_is_pkcs11_failure(ret) ? ret : refuse(ZET_E_DEVKEY_SELF_TEST, "fails its self-check");
    }
    // The binary forms compute with N and D alone, so a three-number file would seal too; the
    // setting asks for the complete pair so one file serves every tool that reads it.
    for (const mbedtls_mpi* x : {&key->D, &key->P, &key->Q, &key->DP, &key->DQ, &key->QP}) {
        if (zet_mpi_size(x) == 0) return refuse(ZET_E_DEVKEY_INCOMPLETE, "lacks private components");
    }
    // All eight numbers are there, so the self-check runs the CRT computation and checks them all.
    if (zet_rsa_key_check(key, false, zet_check_private, fill) != 0)
        return refuse(ZET_E_DEVKEY_SELF_TEST, "fails its self-check");
    return 0;
}
