// BL3x encryption and decryption.
#include "image/bl3_enc.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "image/ctrl_blk.h"
#include "image/image_errors.h"
#include "image/lz4c.h"
#include "keys/key_package.h"
#include "util/crypto.h"
#include "util/file_handle.h"
#include "util/file_helpers.h"
#include "util/guards.h"
#include "util/le_bytes.h"
#include "util/options.h"
#include "util/region_crypto.h"
#include "util/time_stamp.h"

namespace {

// The unit of padding equals the control block's size, so the block can take the place of the
// first payload sector without shifting the others.
constexpr size_t sector = ctrl_blk::size;
constexpr size_t aes_key_size = 32;
// The file helpers count in int; the stored file is the padded payload plus one sector.
constexpr long long max_stored = INT_MAX - 2 * (long long)sector;

// The AES key of an AES key file: its last 32 bytes, when it is a raw key or a key package.
int read_aes_key_file(const char* path, uint8_t key[aes_key_size])
{
    zet_file_ptr f = zet_open(path, "rb");
    if (!f) return ZET_E_BL3ENC_AESKEY_OPEN;
    long long size = zet_file_size(path);
    // Only these two sizes pass, so the seek offset below cannot be negative: a raw key is read
    // from 0, a 6976-byte package from 6944.
    if (size != (long long)aes_key_size && size != (long long)key_package::size) return ZET_E_BL3ENC_AESKEY_SIZE;
    if (fseek(f.get(), long(size - (long long)aes_key_size), SEEK_SET) != 0 ||
        fread(key, 1, aes_key_size, f.get()) != aes_key_size)
        return ZET_E_BL3ENC_AESKEY_OPEN;
    return 0;
}

// Fills everything except the digest and the time stamp, which the callers add once the payload is
// encrypted. All three length fields get the padded length; the true payload length is not
// recorded, so decryption returns the padding too.
void fill_ctrl_blk(uint8_t* blk, uint32_t stored, const uint8_t* aes, const uint8_t* header)
{
    memset(blk, 0, ctrl_blk::size);
    put_le16(blk + ctrl_blk::block_size, ctrl_blk::block_size_value);
    put_le16(blk + ctrl_blk::block_size_copy, ctrl_blk::block_size_value);
    put_le16(blk + ctrl_blk::encrypted_flag, 1);
    put_le16(blk + ctrl_blk::second_flag, 1);
    put_le32(blk + ctrl_blk::magic, ctrl_blk::magic_value);
    put_le32(blk + ctrl_blk::magic_copy, ctrl_blk::magic_value);
    put_le32(blk + ctrl_blk::payload_len, stored);
    put_le32(blk + ctrl_blk::block_size_word, ctrl_blk::block_size_value);
    put_le32(blk + ctrl_blk::digest_len, stored);
    put_le32(blk + ctrl_blk::encrypted_len, stored);
    if (header) memcpy(blk + ctrl_blk::header_copy, header, image_header::size);
    // The record is the 32-byte key followed by the IV. It stands here in plain; sealing the block
    // is a separate, later step.
    memcpy(blk + ctrl_blk::aes_record, aes, zet_aes_record_size);
}

}  // namespace

// Builds the whole file in memory and sets `out` only at the end, so a failure leaves it
// untouched. Input that already starts with a control block also returns 0 with `out` untouched; a
// caller must read the flag to tell this from a fresh encryption.
int zet_bl3_encrypt(std::span<const uint8_t> input, const zet_bl3_enc_request& request, std::vector<uint8_t>& out,
                    bool* already_encrypted)
{
    if (already_encrypted) *already_encrypted = false;
    uint8_t first[sector] = {};
    // Short input is zero-filled, so both format checks below can look at a full sector.
    memcpy(first, input.data(), std::min(input.size(), sizeof first));
    if (zet_ctrl_blk_check(first) == 0) {
        if (already_encrypted) *already_encrypted = true;
        return 0;
    }
    const bool has_header = zet_is_image_header(first);
    // A leading image header sector is not encrypted; the header goes into the control block
    // instead.
    const size_t skip = has_header ? image_header::sector : 0;

    uint8_t aes[zet_aes_record_size];
    if (zet_keygrade_random(aes, sizeof aes) != 0) return ZET_E_BL3ENC_RANDOM;
    // A given key replaces only the first 32 bytes. The IV stays random, so encrypting the same
    // data twice under one key still gives different output.
    if (request.aes_key) memcpy(aes, request.aes_key, aes_key_size);
    // Must come before the subtraction below, which would wrap around for input shorter than the
    // header sector.
    if (input.size() <= skip) return ZET_E_BL3ENC_EMPTY;
    if ((long long)(input.size() - skip) > max_stored) return ZET_E_BL3ENC_TOO_LARGE;

    std::span<const uint8_t> payload = input.subspan(skip);
    std::vector<uint8_t> packed;
    if (request.compress_lz4) {
        if (int ret = zet_lz4c_form(payload, packed)) return ret;
        payload = packed;
        // Checked again because compression can make data larger. From here `payload` views
        // `packed`, which has to stay alive until the copy into the file.
        if ((long long)payload.size() > max_stored) return ZET_E_BL3ENC_TOO_LARGE;
    }
    // Rounds up to whole sectors: 512 stays 512, while 513 and 700 become 1024.
    const size_t stored = (payload.size() + sector - 1) / sector * sector;

    // [control block | payload 512 .. stored-1 | payload 0 .. 511]
    std::vector<uint8_t> file(stored + sector, 0);
    uint8_t* body = file.data() + sector;
    memcpy(body, payload.data(), payload.size());
    packed.clear();

    uint8_t* blk = file.data();
    fill_ctrl_blk(blk, uint32_t(stored), aes, has_header ? first : nullptr);
    zet_aes256_cbc cipher;
    uint8_t iv[16];
    memcpy(iv, aes + aes_key_size, sizeof iv);
    if (cipher.set_key(aes, true) != 0 || cipher.crypt(iv, body, body, stored) != 0) return ZET_E_BL3ENC_AES;
    if (zet_set_blk_time_stamp(0, blk) != 0) return ZET_E_BL3ENC_STAMP;
    // The digest covers the encrypted payload in its original sector order, so it is taken before
    // the move below. To verify it, a reader must first put the moved sector back in front.
    zet_sha256_digest(body, stored, blk + ctrl_blk::digest);
    // The first payload sector moves behind the last one; the control block takes its place.
    uint8_t moved[sector];
    memcpy(moved, body, sector);
    // With 1536 stored bytes, the last 1024 go to file offset 512 and the saved first sector to
    // 1536. With 512 stored bytes this moves nothing and the sector returns to where it was.
    memmove(body, body + sector, stored - sector);
    memcpy(file.data() + stored, moved, sector);
    out = std::move(file);
    return 0;
}

// Expects the control block already unsealed, since it takes the key, IV and length straight from
// it. `payload` is set only on success and keeps the zero padding.
int zet_bl3_decrypt(std::span<const uint8_t> file, std::vector<uint8_t>& payload)
{
    if (file.size() % sector || file.size() < 2 * sector) return ZET_E_BL3DEC_SIZE;
    const uint8_t* blk = file.data();
    const size_t body = file.size() - sector;
    const uint32_t encrypted = get_le32(blk + ctrl_blk::encrypted_len);
    // CBC works on whole 16-byte blocks, and the limit keeps the cipher inside the buffer. A
    // length below the body size is accepted; the bytes after it are returned as stored.
    if (encrypted % 16 || encrypted > body) return ZET_E_BL3DEC_AES;

    std::vector<uint8_t> plain(body);
    // `body` is both the payload length and the offset of the moved sector. In a 1536-byte file,
    // bytes 1024..1535 go to the front and 512..1023 follow.
    memcpy(plain.data(), file.data() + body, sector);
    memcpy(plain.data() + sector, file.data() + sector, body - sector);
    zet_aes256_cbc cipher;
    uint8_t iv[16];
    memcpy(iv, blk + ctrl_blk::aes_record + aes_key_size, sizeof iv);
    if (encrypted && (cipher.set_key(blk + ctrl_blk::aes_record, false) != 0 ||
                      cipher.crypt(iv, plain.data(), plain.data(), encrypted) != 0))
        return ZET_E_BL3DEC_AES;
    payload = std::move(plain);
    return 0;
}

// Does the work of zet_bl3_encrypt() inside the output file, step by step.
int zet_bl3_enc_file(const char* const path[bl3enc_slot::count])
{
    const char* in = path[bl3enc_slot::input];
    if (!in || !zet_file_exists(in)) return ZET_E_BL3ENC_INPUT;

    uint8_t first[sector] = {};
    {
        zet_file_ptr f = zet_open(in, "rb");
        if (!f) return ZET_E_BL3ENC_INPUT_OPEN;
        // A shorter file reads as zero-filled.
        if (fread(first, 1, sizeof first, f.get()) < sizeof first && ferror(f.get())) return ZET_E_BL3ENC_INPUT_OPEN;
    }
    // Already an encrypted BL3x file: nothing to do, and nothing is written.
    if (zet_ctrl_blk_check(first) == 0) return 0;
    const bool has_header = zet_is_image_header(first);
    const long long skip = has_header ? (long long)image_header::sector : 0;

    uint8_t aes[zet_aes_record_size];
    if (zet_keygrade_random(aes, sizeof aes) != 0) return ZET_E_BL3ENC_RANDOM;
    const char* key_file = path[bl3enc_slot::aeskey];
    if (key_file && zet_file_exists(key_file)) {
        if (int ret = read_aes_key_file(key_file, aes)) return ret;
    }

    std::string out_name;
    if (path[bl3enc_slot::output])
        out_name = path[bl3enc_slot::output];
    else if (int ret = zet_make_name(out_name, "%s.enc", in))
        return ret;
    // Both checks must precede the creation of the output, which truncates it and would destroy an
    // input or key file of the same name.
    if (int ret = zet_check_output_not_input(out_name.c_str(), in)) return ret;
    if (int ret = zet_check_output_not_input(out_name.c_str(), key_file)) return ret;

    const long long payload = zet_file_size(in) - skip;
    if (payload <= 0) return ZET_E_BL3ENC_EMPTY;
    if (payload > max_stored) return ZET_E_BL3ENC_TOO_LARGE;

    zet_file_ptr src = zet_open(in, "rb");
    if (!src || fseek(src.get(), long(skip), SEEK_SET) != 0) return ZET_E_BL3ENC_INPUT_OPEN;
    // The control block will carry the AES key in plain until the file is sealed.
    zet_file_ptr dst = zet_create_file(out_name.c_str(), zet_create::truncate_secret);
    if (!dst) return ZET_E_BL3ENC_OUTPUT_CREATE;
    // Every return between here and finish() is a failure that leaves an incomplete output to the
    // guard.
    zet_output_guard guard(out_name);
    // The file is closed here because the compression, size and padding steps reopen it by name
    // and need all its bytes written.
    if (zet_file_copy(src.get(), dst.get(), int(payload)) != 0 || !zet_close_checked(dst)) return ZET_E_BL3ENC_COPY;
    src.reset();

    const char* compress = path[bl3enc_slot::compress];
    if (compress && strcmp(compress, "lz4") == 0) {
        if (int ret = zet_lz4_compress_file(out_name.c_str())) return ret;
    }

    const long long n = zet_file_size(out_name.c_str());
    if (n > max_stored) return ZET_E_BL3ENC_TOO_LARGE;
    // The limit just checked keeps this within int: rounding adds at most 511 bytes and the moved
    // sector 512 more.
    const int stored = int((n + (long long)sector - 1) / (long long)sector * (long long)sector);
    if (zet_file_boom(out_name.c_str(), stored, 0) != 0) return ZET_E_BL3ENC_PAD;

    uint8_t blk[ctrl_blk::size];
    fill_ctrl_blk(blk, uint32_t(stored), aes, has_header ? first : nullptr);

    zet_file_ptr f = zet_open(out_name.c_str(), "rb+");
    if (!f) return ZET_E_BL3ENC_REOPEN;
    if (zet_file_aes(f.get(), stored, aes, 1) != 0) return ZET_E_BL3ENC_AES;
    if (zet_set_blk_time_stamp(0, blk) != 0) return ZET_E_BL3ENC_STAMP;
    // Rewinds first, then hashes the encrypted bytes before the sectors are rearranged.
    if (fseek(f.get(), 0, SEEK_SET) != 0 || zet_file_sha2(f.get(), blk + ctrl_blk::digest, stored) != 0)
        return ZET_E_BL3ENC_DIGEST;

    // The control block takes the first sector's place; that sector moves behind the last one.
    uint8_t moved[sector];
    // The first sector has to be read before the block overwrites it. The seek between reading and
    // writing is also required by C for a stream open for update.
    if (fseek(f.get(), 0, SEEK_SET) != 0 || fread(moved, 1, sizeof moved, f.get()) != sizeof moved ||
        fseek(f.get(), 0, SEEK_SET) != 0 || !zet_write_all(f.get(), blk, sizeof blk) ||
        fseek(f.get(), 0, SEEK_END) != 0 || !zet_write_all(f.get(), moved, sizeof moved) || !zet_close_checked(f))
        return ZET_E_BL3ENC_MOVE;
    guard.finish();
    return 0;
}

// Undoes the sector move while copying, then decrypts the output in place. The control block must
// already be unsealed.
int zet_dec_bl3_file(const char* const path[bl3dec_slot::count])
{
    const char* in = path[bl3dec_slot::input];
    if (!in || !zet_file_exists(in)) return ZET_E_BL3DEC_INPUT;
    const long long size = zet_file_size(in);
    if (size % (long long)sector) return ZET_E_BL3DEC_SIZE;

    std::string out_name;
    if (path[bl3dec_slot::output])
        out_name = path[bl3dec_slot::output];
    else if (int ret = zet_make_name(out_name, "%s.dec", in))
        return ret;
    if (int ret = zet_check_output_not_input(out_name.c_str(), in)) return ret;

    zet_file_ptr src = zet_open(in, "rb");
    if (!src) return ZET_E_BL3DEC_OPEN;
    // The plain payload may be a secret (an eFuse pattern, say).
    zet_file_ptr dst = zet_create_file(out_name.c_str(), zet_create::truncate_secret);
    if (!dst) return ZET_E_BL3DEC_OPEN;
    zet_output_guard guard(out_name);
    {
        const long long body = size - (long long)sector;
        // Copies all but the last sector, control block included; the last sector then overwrites
        // that block at the front. The output must be closed before it is reopened for decryption.
        if (body > INT_MAX || zet_file_copy(src.get(), dst.get(), int(body)) != 0) return ZET_E_BL3DEC_COPY;

        uint8_t moved[sector];
        if (fseek(src.get(), long(body), SEEK_SET) != 0 || fread(moved, 1, sizeof moved, src.get()) != sizeof moved ||
            fseek(dst.get(), 0, SEEK_SET) != 0 || !zet_write_all(dst.get(), moved, sizeof moved) ||
            !zet_close_checked(dst))
            return ZET_E_BL3DEC_SECTOR;
    }

    // Read from the source, because the copy in the output has just been overwritten.
    uint8_t blk[ctrl_blk::size];
    if (fseek(src.get(), 0, SEEK_SET) != 0 || fread(blk, 1, sizeof blk, src.get()) != sizeof blk)
        return ZET_E_BL3DEC_CTRL_READ;
    src.reset();

    const uint32_t encrypted = get_le32(blk + ctrl_blk::encrypted_len);
    zet_file_ptr f = zet_open(out_name.c_str(), "rb+");
    if (!f) return ZET_E_BL3DEC_OPEN;
    if (encrypted > INT_MAX || zet_file_aes(f.get(), int(encrypted), blk + ctrl_blk::aes_record, 0) != 0 ||
        !zet_close_checked(f))
        return ZET_E_BL3DEC_AES;
    guard.finish();
    return 0;
}
