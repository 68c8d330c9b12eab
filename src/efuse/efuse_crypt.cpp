// eFuse data encryption and decryption under the device-data key.
#include "efuse/efuse_crypt.h"

#include <cstring>
#include <string>

#include "efuse/device_key.h"
#include "efuse/efuse_errors.h"
#include "image/bl3_enc.h"
#include "image/ctrl_blk.h"
#include "keys/signer.h"
#include "util/file_handle.h"
#include "util/input_file.h"
#include "util/options.h"
#include "util/output_file.h"
#include "keys/rsa_key.h"
#include "util/file_helpers.h"
#include "util/guards.h"

namespace {

// Buffers that held an AES key or a plain pattern are cleared before they are given back.
void wipe(std::vector<uint8_t>& v)
{
    if (!v.empty()) explicit_bzero(v.data(), v.size());
    v.clear();
}

}  // namespace

int zet_efuse_copy_secret(const char* src, const char* dst, int fail_code)
{
    if (!src || !dst || zet_file_size(src) < 0) return fail_code;
    if (int ret = zet_check_output_not_input(dst, src)) return ret;
    // Created private first, so the secret never sits in a file others can read.
    zet_file_ptr f = zet_create_file(dst, zet_create::truncate_secret);
    if (!f) return fail_code;
    zet_output_guard guard(dst);
    if (!zet_close_checked(f) || zet_file_duplicate(src, dst, nullptr) != 0) return fail_code;
    guard.finish();
    return 0;
}

int zet_efuse_encrypt(const char* path)
{
    if (!path) return ZET_E_EFENC_ARG;
    // Whatever goes wrong, neither the plain data nor an unsealed block (its AES key in plain)
    // may stay behind at the path.
    zet_output_guard guard(path);

    std::string chk_name;
    if (int ret = zet_make_name(chk_name, "%s.chk", path)) return ret;
    zet_temp_file chk;
    if (zet_temp_create_named(chk, chk_name) != 0) return ZET_E_EFENC_WORK_COPY;
    if (zet_file_duplicate(path, chk.c_str(), nullptr) != 0) return ZET_E_EFENC_WORK_COPY;
    if (zet_file_size(chk.c_str()) == 0) {
        guard.finish();
        return 0;
    }

    zet_rsa_holder key;
    if (int ret = zet_tq_load_key_internal(key.get())) return ret;

    // No key file: the encryptor draws a fresh AES key and IV.
    const char* enc[bl3enc_slot::count] = {};
    enc[bl3enc_slot::input] = chk.c_str();
    enc[bl3enc_slot::output] = path;
    if (int ret = zet_bl3_enc_file(enc)) return ret;

    zet_file_ptr f = zet_open(path, "rb+");
    uint8_t blk[ctrl_blk::size];
    if (!f || fread(blk, 1, sizeof blk, f.get()) != sizeof blk) return ZET_E_EFENC_OPEN;
    if (zet_ctrl_blk_check(blk) != 0) return ZET_E_EFENC_CTRL;
    if (int ret = zet_ctrl_blk_seal(blk, key.get())) return ret;
    if (fseek(f.get(), 0, SEEK_SET) != 0 || !zet_write_all(f.get(), blk, sizeof blk) || !zet_close_checked(f))
        return ZET_E_EFENC_WRITE;
    guard.finish();
    return 0;
}

static int zet_efuse_decrypt_file_old(const char* path, const char* output)
{
    if (!path || !zet_file_exists(path)) return ZET_E_EFDEC_ARG;
    std::string out_name;
    if (output)
        out_name = output;
    else if (int ret = zet_make_name(out_name, "%s.dec", path))
        return ret;

    if (int ret = zet_efuse_copy_secret(path, out_name.c_str(), ZET_E_EFDEC_COPY)) return ret;
    // Once unsealed, the copy carries the AES key in plain: on failure it goes.
    zet_output_guard guard(out_name);
    if (zet_file_size(out_name.c_str()) == 0) {
        guard.finish();
        return 0;
    }

    zet_rsa_holder key;
    if (int ret = zet_tq_load_key_internal(key.get())) return ret;
    {
        zet_file_ptr f = zet_open(out_name.c_str(), "rb+");
        uint8_t blk[ctrl_blk::size];
        if (!f || fread(blk, 1, sizeof blk, f.get()) != sizeof blk) return ZET_E_EFDEC_OPEN;
        if (int ret = zet_ctrl_blk_unseal(blk, key.get())) return ret;
        // A block sealed with another key, or never sealed, comes out as noise here.
        if (zet_ctrl_blk_check(blk) != 0) return ZET_E_EFDEC_CTRL;
        if (fseek(f.get(), 0, SEEK_SET) != 0 || !zet_write_all(f.get(), blk, sizeof blk) || !zet_close_checked(f))
            return ZET_E_EFDEC_WRITE;
    }

    std::string work_name;
    if (int ret = zet_make_name(work_name, "%s.out", out_name.c_str())) return ret;
    zet_temp_file work;
    if (int ret = zet_temp_create_named(work, work_name)) return ret;
    const char* dec[bl3dec_slot::count] = {out_name.c_str(), work.c_str()};
    if (int ret = zet_dec_bl3_file(dec)) return ret;
    if (zet_file_duplicate(work.c_str(), out_name.c_str(), nullptr) != 0) return ZET_E_EFDEC_COPY_BACK;
    guard.finish();
    return 0;
}

int zet_efuse_encrypt_buffer(std::span<const uint8_t> plain, const zet_signer& device_key, std::vector<uint8_t>& out)
{
    if (plain.empty()) {
        out.clear();
        return 0;
    }
    // No key given: the encryptor draws a fresh AES key and IV.
    std::vector<uint8_t> file;
    bool already_encrypted = false;
    if (int ret = zet_bl3_encrypt(plain, zet_bl3_enc_request{}, file, &already_encrypted)) return ret;
    if (already_encrypted) file.assign(plain.begin(), plain.end());
    if (int ret = zet_ctrl_blk_seal_with(file.data(), device_key)) {
        wipe(file);
        return ret;
    }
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
    std::vector<uint8_t> file(encrypted.begin(), encrypted.end());
    int ret = zet_ctrl_blk_unseal(file.data(), device_public_key);
    // A block sealed with another key, or never sealed, comes out as noise here.
    if (ret == 0 && zet_ctrl_blk_check(file.data()) != 0) ret = ZET_E_EFDEC_CTRL;
    if (ret == 0) ret = zet_bl3_decrypt(file, plain);
    wipe(file);
    return ret;
}

int zet_efuse_decrypt(const char* path, const char* output) { return zet_efuse_decrypt_file_old(path, output); }
