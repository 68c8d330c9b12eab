// eFuse data encryption and decryption under the device-data key.
#include "efuse/efuse_crypt.h"

#include <cstring>
#include <string>

#include "efuse/device_key.h"
#include "efuse/efuse_errors.h"
#include "efuse/pattern_file.h"
#include "image/bl3_enc.h"
#include "image/ctrl_blk.h"
#include "keys/signer.h"
#include "util/input_file.h"
#include "util/options.h"
#include "util/output_file.h"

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

int zet_efuse_decrypt(const char* path, const char* output)
{
    if (!path) return ZET_E_EFDEC_ARG;
    std::vector<uint8_t> encrypted;
    if (int ret = zet_read_file(path, encrypted, zet_efuse_data_max, ZET_E_EFDEC_ARG)) return ret;
    std::string out_name;
    if (output)
        out_name = output;
    else if (int ret = zet_make_name(out_name, "%s.dec", path))
        return ret;
    if (int ret = zet_check_pattern_output(out_name, path)) return ret;

    zet_output_file out;
    if (int ret = out.open(out_name, zet_output_mode::secret, ZET_E_EFDEC_OUTPUT)) return ret;
    zet_secret_bytes plain;
    if (!encrypted.empty()) {
        zet_key_file key;
        if (int ret = zet_device_key_load(key)) return ret;
        if (int ret = zet_efuse_decrypt_buffer(encrypted, key.key(), plain)) return ret;
    }
    return zet_commit_pattern(out, plain, ZET_E_EFDEC_OUTPUT);
}
