// Control block check and sealing.
#include "image/ctrl_blk.h"

#include <cstring>
#include <vector>

#include "image/image_errors.h"
#include "keys/rsa_key.h"
#include "keys/signer.h"
#include "util/file_handle.h"
#include "util/le_bytes.h"

namespace {

// Runs `op` (0 or a failure) over each `len`-byte chunk of `block`.
template <class Op>
int transform_chunks(size_t len, uint8_t* block, size_t size, Op op, int fail_code)
{
    if (!zet_sealable_key_length(len) || size % len) return ZET_E_SEAL_KEY_LENGTH;
    // Work on a copy so a failing chunk leaves the caller's block as it was.
    std::vector<uint8_t> work(block, block + size);
    std::vector<uint8_t> out(len);
    for (size_t at = 0; at < size; at += len) {
        if (op(work.data() + at, out.data()) != 0) return fail_code;
        memcpy(work.data() + at, out.data(), len);
    }
    memcpy(block, work.data(), size);
    return 0;
}

}  // namespace

bool zet_is_image_header(const uint8_t* p) { return p && get_le32(p) == image_header::magic; }

bool zet_sealable_key_length(size_t len) { return len == 128 || len == 256 || len == 512; }

int zet_ctrl_blk_check(const uint8_t* blk)
{
    if (!blk) return ZET_E_CTRL_NULL;
    // A second flag above 1 is reported with the magic code, as it has no code of its own.
    if (get_le32(blk + ctrl_blk::magic) != ctrl_blk::magic_value ||
        get_le32(blk + ctrl_blk::magic_copy) != ctrl_blk::magic_value || get_le16(blk + ctrl_blk::second_flag) > 1)
        return ZET_E_CTRL_MAGIC;
    if (get_le16(blk + ctrl_blk::block_size) != ctrl_blk::block_size_value ||
        get_le16(blk + ctrl_blk::block_size_copy) != ctrl_blk::block_size_value)
        return ZET_E_CTRL_BLOCK_SIZE;
    if (get_le32(blk + ctrl_blk::block_size_word) != ctrl_blk::block_size_value) return ZET_E_CTRL_SIZE_WORD;
    return 0;
}

int zet_rsa_unseal_chunks(mbedtls_rsa_context* key, uint8_t* block, size_t size)
{
    if (!key || !block) return ZET_E_SEAL_ARG;
    return transform_chunks(
        key->len, block, size, [key](const uint8_t* in, uint8_t* out) { return zet_rsa_public(key, in, out); },
        ZET_E_UNSEAL_PUBLIC);
}

int zet_signer_seal_chunks(const zet_signer& signer, uint8_t* block, size_t size)
{
    if (!signer.loaded() || !block) return ZET_E_SEAL_ARG;
    return transform_chunks(
        signer.length, block, size, [&signer](const uint8_t* in, uint8_t* out) { return signer.seal_block(in, out); },
        ZET_E_SEAL_PRIVATE);
}

int zet_ctrl_blk_seal_with(uint8_t* blk, const zet_signer& signer)
{
    if (!blk || !signer.loaded()) return ZET_E_SEAL_ARG;
    const size_t len = signer.length;
    if (!zet_sealable_key_length(len)) return ZET_E_SEAL_KEY_LENGTH;
    for (size_t i = 0; i < ctrl_blk::nonce_size; ++i) blk[ctrl_blk::nonce + i] = zet_rand_byte();
    memset(blk + ctrl_blk::header_copy, 0, image_header::size);
    for (size_t i = 0; i < ctrl_blk::fill_size; ++i) blk[ctrl_blk::fill + i] = i % len == 0 ? 0 : zet_rand_byte();
    // Every chunk starts with a zero byte, so its value is below the modulus whatever the fill.
    for (size_t at = 0; at < ctrl_blk::size; at += len) blk[at] = 0;
    return zet_signer_seal_chunks(signer, blk, ctrl_blk::size);
}

int zet_ctrl_blk_unseal(uint8_t* blk, mbedtls_rsa_context* key)
{
    return zet_rsa_unseal_chunks(key, blk, ctrl_blk::size);
}
