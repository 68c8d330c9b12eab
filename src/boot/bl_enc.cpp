// Encryption of signed BL2, BL30 and BL40 files.
#include "boot/bl_enc.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "boot/bl2_sig.h"
#include "boot/boot_errors.h"
#include "keys/key_package.h"
#include "util/crypto.h"
#include "util/failure.h"
#include "util/file_handle.h"
#include "util/input_file.h"
#include "util/options.h"
#include "util/output_file.h"
#include "util/util_errors.h"

namespace {

// A multiple of the 16-byte block, so only the last unit can be shorter than 2048 bytes, and a
// check of the whole length is enough to keep that one on a block boundary too.
constexpr size_t aes_unit = 2048;
constexpr size_t aes_block = 16;
// The largest file the encryptors ever took: their offsets counted in int.
constexpr long long max_file = INT_MAX - 4096LL;

// Walks the buffer in 2048-byte steps and encrypts each in place under one key set up once. A file
// of 4608 bytes gives units at 0, 2048 and 4096, the last of 512 bytes. The two codes come from
// the caller, so BL30 and BL40 report their failures apart.
int encrypt_units(std::span<uint8_t> file, const uint8_t key[32], int align_code, int io_code)
{
    // Tested before a byte is changed, so a refused file is still in the clear. An empty span
    // passes, skips the loop and returns 0.
    if (file.size() % aes_block) return align_code;
    zet_aes256_cbc aes;
    if (aes.set_key(key, true) != 0) return io_code;
    // Every unit starts its own chain from a zero IV.
    for (size_t u = 0; u < file.size(); u += aes_unit) {
        uint8_t iv[16] = {};
        // A failure here leaves the units before this one encrypted already, so the buffer is of
        // no use to the caller after an error.
        if (aes.crypt(iv, file.data() + u, file.data() + u, std::min(file.size() - u, aes_unit)) != 0) return io_code;
    }
    return 0;
}

}  // namespace

int zet_stage_encrypt(std::span<uint8_t> file, int kind, const uint8_t key[32])
{
    switch (kind) {
    case signed_stage::kind_bl2: {
        // The fixed length below would run past the end of a shorter span. A longer file passes,
        // and its bytes from 65536 on stay as they are.
        if (file.size() < signed_stage::bl2_file_size) return ZET_E_AES_LENGTH;
        zet_aes256_cbc aes;
        uint8_t iv[16] = {};
        if (aes.set_key(key, true) != 0 || aes.crypt(iv, file.data(), file.data(), signed_stage::bl2_file_size) != 0)
            return ZET_E_AES_IO;
        return 0;
    }
    case signed_stage::kind_bl30: return encrypt_units(file, key, ZET_E_AES_M3_ALIGN, ZET_E_AES_M3_IO);
    case signed_stage::kind_bl40: {
        uint8_t derived[32];
        // Only key bytes 0 to 15 enter the digest, so two keys that differ just in their second
        // half give the same BL40 result.
        zet_sha256_digest(key, 16, derived);
        return encrypt_units(file, derived, ZET_E_AES_M4_ALIGN, ZET_E_AES_M4_IO);
    }
    default: return ZET_E_ENC_KIND;
    }
}

// Works on a copy in memory and opens the output only when the encryption has succeeded, so no
// earlier failure reaches the output name.
int zet_stage_encrypt_files(const char* const path[blenc_slot::count], int kind)
{
    // Refused here, before a file is looked at, although zet_stage_encrypt would return the same
    // code for such a kind.
    if (kind != signed_stage::kind_bl2 && kind != signed_stage::kind_bl30 && kind != signed_stage::kind_bl40)
        return ZET_E_ENC_KIND;
    const char* input = path[blenc_slot::input];
    const char* key_source = path[blenc_slot::aeskey];
    if (!input) return zet_fail_what(ZET_E_ENC_NO_INPUT, "no --input given");
    if (!zet_file_exists(input)) return zet_fail(ZET_E_ENC_NO_INPUT, input, ENOENT);
    if (!key_source) return zet_fail_what(ZET_E_ENC_NO_KEY, "no --aeskey given");
    if (!zet_file_exists(key_source)) return zet_fail(ZET_E_ENC_NO_KEY, key_source, ENOENT);

    uint8_t key[key_package::aes_size];
    if (int ret = zet_aes_key_file_read(key_source, key, ZET_E_ENC_KEY_OPEN, ZET_E_ENC_KEY_SIZE)) return ret;

    std::string out_name;
    if (path[blenc_slot::output])
        out_name = path[blenc_slot::output];
    else if (int ret = zet_make_name(out_name, "%s.enc", input))
        return ret;
    // Both sources are compared with the final name, whether given or made from the input's, so
    // the command cannot replace its own input or key file.
    if (int ret = zet_check_output_not_input(out_name.c_str(), input)) return ret;
    if (int ret = zet_check_output_not_input(out_name.c_str(), key_source)) return ret;

    std::vector<uint8_t> file;
    if (int ret = zet_read_file(input, file, max_file, ZET_E_ENC_INPUT_READ)) return ret;
    if (int ret = zet_stage_encrypt(file, kind, key)) {
        // Only the length failures get a message with the file's size here; other codes go back as
        // they are.
        if (ret == ZET_E_AES_LENGTH)
            return zet_boot_fail_size(ret, "not a signed BL2 file", signed_stage::bl2_file_size, file.size(), true,
                                      input);
        if (ret == ZET_E_AES_M3_ALIGN || ret == ZET_E_AES_M4_ALIGN)
            return zet_fail_what(ret, "not a signed stage file: expected whole 16-byte AES blocks, found " +
                                          std::to_string(file.size()) + " bytes", input);
        return ret;
    }
    zet_output_file out;
    if (int ret = out.open(out_name, zet_output_mode::normal, ZET_E_ENC_OUTPUT_CREATE, ZET_E_ENC_WRITE)) return ret;
    if (int ret = out.write(file.data(), file.size())) return ret;
    // The commit's own result is the command's result: a write that went well is not yet success.
    return out.commit();
}
