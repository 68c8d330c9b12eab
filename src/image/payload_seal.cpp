#include "image/payload_seal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "image/bl3_enc.h"
#include "image/ctrl_blk.h"
#include "image/image_errors.h"
#include "keys/signer.h"
#include "util/guards.h"
#include "util/le_bytes.h"

int zet_seal_payload_stream(const zet_bulk_source& payload, const zet_payload_seal_request& request,
                            zet_bulk_sink& out, uint8_t key_digest[sealed_payload::key_digest_size],
                            long long* stored)
{
    uint8_t first[ctrl_blk::size];
    if (int ret = payload.read(0, first, sizeof first)) return ret;
    if (zet_is_image_header(first)) {
        printf("zet log : [%s] begins with a leading image header, which cannot be stored here!\n", request.name);
        return ZET_E_PSEAL_HEADER;
    }
    if (zet_ctrl_blk_check(first) == 0) {
        printf("zet log : [%s] is an encrypted BL3x file already!\n", request.name);
        return ZET_E_PSEAL_ENCRYPTED;
    }
    if (request.align < ctrl_blk::size || request.align % ctrl_blk::size) return ZET_E_PSEAL_PAD;
    if (!request.signer || !request.signer->loaded()) return ZET_E_BL3SIG2_NO_KEY;
    if (!zet_sealable_key_length(request.signer->length)) return ZET_E_BL3_KEY_LENGTH;

    // The encrypted file, with zero bytes in place of its control block until it is sealed.
    uint8_t blk[ctrl_blk::size];
    const long long start = out.position();
    if (int ret = zet_bl3_encrypt_stream(payload, {}, out, nullptr, blk)) return ret;
    const long long enc_size = (long long)ctrl_blk::size + (long long)get_le32(blk + ctrl_blk::payload_len);
    const long long align = (long long)request.align;
    const long long target = (enc_size + align - 1) / align * align;
    if (target > 0x7FFFFFFF) return ZET_E_PSEAL_PAD;
    static const uint8_t zeros[ctrl_blk::size] = {};
    for (long long left = target - enc_size; left > 0; left -= (long long)sizeof zeros)
        if (int ret = out.write(zeros, size_t(std::min(left, (long long)sizeof zeros)))) return ret;

    // The sealed file was once assembled under a temporary name that drew a number; the draw stays
    // so the bytes that follow come out the same.
    zet_temp_draw_rand();
    if (int ret = zet_ctrl_blk_check(blk)) return ret;
    if (int ret = zet_ctrl_blk_seal_with(blk, *request.signer)) return ret;
    std::vector<uint8_t> record(bl3_key_record::buffer_size, 0);
    size_t record_len = 0;
    if (int ret = zet_bl3_key_record(request.key_record_source, record.data(), &record_len)) return ret;
    // Anything but the encrypted file behind exactly one key record has no stored form.
    if (record_len != sealed_payload::body) return ZET_E_PSEAL_SHAPE;
    memcpy(key_digest, record.data() + sealed_payload::key_digest, sealed_payload::key_digest_size);
    if (int ret = out.patch(start, blk, sizeof blk)) return ret;
    if (stored) *stored = target;
    return 0;
}
