// eFuse data encryption and decryption under the device-data key.
#include "efuse/efuse_crypt.h"

#include <cstring>

#include "efuse/efuse_errors.h"
#include "image/ctrl_blk.h"
#include "keys/signer.h"

int zet_efuse_encrypt_buffer(std::span<const uint8_t> plain, const zet_signer& device_key, std::vector<uint8_t>& out)
{
    if (plain.empty()) {
        out.clear();
        return 0;
    }
    // No key given: the encryptor draws a fresh AES key and IV.
    zet_secret_bytes file;
    bool already_encrypted = false;
    if (int ret = zet_bl3_encrypt(plain, zet_bl3_enc_request{}, file, &already_encrypted)) return ret;
    if (already_encrypted) file.assign(plain.begin(), plain.end());
    if (int ret = zet_ctrl_blk_seal_with(file.data(), device_key)) return ret;
    out = std::move(file);
    return 0;
}

int zet_efuse_decrypt_buffer(std::span<const uint8_t> encrypted, mbedtls_rsa_context* device_public_key,
                             std::vector<uint8_t>& plain)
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
    return ret == 0 ? zet_bl3_decrypt(file, plain) : ret;
}
