#include "image/payload_seal.h"

#include <cstdint>
#include <cstdio>

#include "image/bl3_enc.h"
#include "image/bl3_sig.h"
#include "image/ctrl_blk.h"
#include "image/image_errors.h"
#include "util/file_handle.h"
#include "util/file_helpers.h"

int zet_seal_payload(const char* payload, const char* enc, const char* sig, const char* package, int align)
{
    uint8_t first[ctrl_blk::size] = {};
    {
        zet_file_ptr f = zet_open(payload, "rb");
        if (!f) return ZET_E_PSEAL_READ;
        if (fread(first, 1, sizeof first, f.get()) < sizeof first && ferror(f.get())) return ZET_E_PSEAL_READ;
    }
    if (zet_is_image_header(first)) {
        printf("zet log : [%s] begins with a leading image header, which cannot be stored here!\n", payload);
        return ZET_E_PSEAL_HEADER;
    }
    if (zet_ctrl_blk_check(first) == 0) {
        printf("zet log : [%s] is an encrypted BL3x file already!\n", payload);
        return ZET_E_PSEAL_ENCRYPTED;
    }

    const char* enc_path[bl3enc_slot::count] = {};
    enc_path[bl3enc_slot::input] = payload;
    enc_path[bl3enc_slot::output] = enc;
    if (int ret = zet_bl3_enc_file(enc_path)) return ret;

    const long long enc_size = zet_file_size(enc);
    if (align < int(ctrl_blk::size) || align % int(ctrl_blk::size) || enc_size <= 0) return ZET_E_PSEAL_PAD;
    const long long target = (enc_size + align - 1) / align * align;
    if (target > 0x7FFFFFFF || zet_file_boom(enc, int(target), 0) != 0) return ZET_E_PSEAL_PAD;

    const char* sig_path[bl3sig2_slot::count] = {};
    sig_path[bl3sig2_slot::input] = enc;
    sig_path[bl3sig2_slot::seal_key] = package;
    sig_path[bl3sig2_slot::output] = sig;
    if (int ret = zet_bl3_sig_file(sig_path)) return ret;

    // Anything but the encrypted file behind exactly one key record has no stored form.
    if (zet_file_size(sig) != target + (long long)sealed_payload::body) return ZET_E_PSEAL_SHAPE;
    return 0;
}
