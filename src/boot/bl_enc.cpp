// Encryption of signed BL2, BL30 and BL40 files. The input stays as it is: the encryption runs on
// a copy under the output name.
#include "boot/bl_enc.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "boot/bl2_sig.h"
#include "boot/boot_errors.h"
#include "keys/key_package.h"
#include "util/file_handle.h"
#include "util/file_helpers.h"
#include "util/guards.h"
#include "util/options.h"
#include "util/region_crypto.h"

namespace {

enum class cipher { bl2_chain, units, derived_key_units };

// The key material of the region encryptors: the last 32 bytes of a 32-byte key file or of a key
// package, followed by a zero IV.
int read_aes_key(const char* path, uint8_t key[zet_aes_record_size])
{
    memset(key, 0, zet_aes_record_size);
    long long size = zet_file_size(path);
    zet_file_ptr f = zet_open(path, "rb");
    if (!f || size < 0) return ZET_E_ENC_KEY_OPEN;
    if (size != (long long)key_package::aes_size && size != (long long)key_package::size) return ZET_E_ENC_KEY_SIZE;
    if (fseek(f.get(), long(size - (long long)key_package::aes_size), SEEK_SET) != 0 ||
        fread(key, 1, key_package::aes_size, f.get()) != key_package::aes_size)
        return ZET_E_ENC_KEY_OPEN;
    return 0;
}

int encrypt_stage(const char* const path[blenc_slot::count], cipher how)
{
    const char* input = path[blenc_slot::input];
    const char* key_source = path[blenc_slot::aeskey];
    if (!zet_file_exists(input)) return ZET_E_ENC_NO_INPUT;
    if (!zet_file_exists(key_source)) return ZET_E_ENC_NO_KEY;

    uint8_t key[zet_aes_record_size];
    if (int ret = read_aes_key(key_source, key)) return ret;

    std::string out_name;
    if (path[blenc_slot::output])
        out_name = path[blenc_slot::output];
    else if (int ret = zet_make_name(out_name, "%s.enc", input))
        return ret;
    // Copying onto the input or the key source would destroy it.
    if (int ret = zet_check_output_not_input(out_name.c_str(), input)) return ret;
    if (int ret = zet_check_output_not_input(out_name.c_str(), key_source)) return ret;

    // From here on a failure must not leave the plain copy behind under the encrypted file's name.
    zet_output_guard guard(out_name);
    if (int ret = zet_file_duplicate(input, out_name.c_str(), nullptr)) return ret;

    zet_file_ptr f = zet_open(out_name.c_str(), "rb+");
    if (!f) return ZET_E_ENC_REOPEN;
    int ret = 0;
    switch (how) {
    case cipher::bl2_chain: ret = zet_file_aes(f.get(), int(signed_stage::bl2_file_size), key, 1); break;
    case cipher::units: ret = zet_file_aes_m3(f.get(), key, 1); break;
    case cipher::derived_key_units: ret = zet_file_aes_m4(f.get(), key, 1); break;
    }
    if (ret != 0) return ret;
    if (!zet_close_checked(f)) return ZET_E_ENC_WRITE;
    guard.finish();
    return 0;
}

}  // namespace

int zet_bl2_enc_file(const char* const path[blenc_slot::count]) { return encrypt_stage(path, cipher::bl2_chain); }

int zet_bl30_bl40_enc_file(const char* const path[blenc_slot::count], int kind)
{
    if (kind == signed_stage::kind_bl30) return encrypt_stage(path, cipher::units);
    if (kind == signed_stage::kind_bl40) return encrypt_stage(path, cipher::derived_key_units);
    return ZET_E_ENC_KIND;
}
