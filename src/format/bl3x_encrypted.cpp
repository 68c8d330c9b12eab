// SPDX-License-Identifier: Apache-2.0
// Control block check and sealing, BL3x encryption and decryption, and the LZ4C form.
#include "format/bl3x_encrypted.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include <lz4.h>
#include <lz4hc.h>

#include "format/bl3x_image.h"
#include "format/image_errors.h"
#include "crypto/stream_proof.h"
#include "keys/rsa_key.h"
#include "keys/signer.h"
#include "crypto/crypto.h"
#include "util/failure.h"
#include "util/file_handle.h"
#include "util/input_file.h"
#include "util/le_bytes.h"
#include "util/options.h"
#include "util/output_file.h"
#include "util/time_stamp.h"
#include "crypto/rsa_verify.h"
#include "format/boot_loader_check.h"
#include "format/key_package.h"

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
        if (int ret = op(work.data() + at, out.data())) return zet_signer_failure(ret, fail_code);
        memcpy(work.data() + at, out.data(), len);
    }
    memcpy(block, work.data(), size);
    return 0;
}

constexpr size_t sector = ctrl_blk::size;
constexpr size_t aes_key_size = 32;
constexpr size_t aes_record_size = aes_key_size + 16;  // the key, then the CBC IV
// The file helpers count in int; the stored file is the padded payload plus one sector.
constexpr long long max_stored = INT_MAX - 2 * (long long)sector;

}  // namespace

bool zet_is_image_header(const uint8_t* p) { return p && get_le32(p) == image_header::magic; }

bool zet_sealable_key_length(size_t len) { return len == 128 || len == 256 || len == 512; }

int zet_ctrl_blk_check(const uint8_t* blk)
{
    if (!blk) return ZET_E_CTRL_NULL;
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

int zet_ctrl_blk_prove(const uint8_t* sealed, const uint8_t* meant, const zet_signer& signer, const char* name)
{
    const size_t len = signer.length;
    uint8_t opened[ctrl_blk::size];
    memcpy(opened, sealed, sizeof opened);
    uint32_t ws[verifier_key::max_workspace_words];
    bool ok = signer.verifier_key && zet_sealable_key_length(len) && rsa_key_words(signer.verifier_key) * 4 == len;
    for (size_t at = 0; ok && at < sizeof opened; at += len) ok = mod_pow_F4(signer.verifier_key, opened + at, ws) == 0;
    if (ok && memcmp(opened, meant, sizeof opened) == 0) return 0;
    return zet_fail_what(ZET_E_PROOF_CTRL_BLK,
                         "the sealed control block made for it does not open with the public key to the block meant "
                         "(nothing was written)",
                         name);
}

int zet_ctrl_blk_seal_with(uint8_t* blk, const zet_signer& signer, zet_fill_source& fill, uint8_t* meant)
{
    if (!blk || !signer.loaded()) return ZET_E_SEAL_ARG;
    const size_t len = signer.length;
    if (!zet_sealable_key_length(len)) return ZET_E_SEAL_KEY_LENGTH;
    for (size_t i = 0; i < ctrl_blk::nonce_size; ++i) blk[ctrl_blk::nonce + i] = fill.next_byte();
    memset(blk + ctrl_blk::header_copy, 0, image_header::size);
    for (size_t i = 0; i < ctrl_blk::fill_size; ++i) blk[ctrl_blk::fill + i] = i % len == 0 ? 0 : fill.next_byte();
    // Every chunk starts with a zero byte, so its value is below the modulus whatever the fill.
    for (size_t at = 0; at < ctrl_blk::size; at += len) blk[at] = 0;
    if (meant) memcpy(meant, blk, ctrl_blk::size);
    return zet_signer_seal_chunks(signer, blk, ctrl_blk::size);
}

int zet_ctrl_blk_seal_file(std::span<uint8_t> file, const zet_signer& signer, zet_fill_source& fill, uint8_t* meant)
{
    if (file.size() < ctrl_blk::size) return ZET_E_SEAL_SHORT;
    return zet_ctrl_blk_seal_with(file.data(), signer, fill, meant);
}

int zet_ctrl_blk_unseal(uint8_t* blk, mbedtls_rsa_context* key)
{
    return zet_rsa_unseal_chunks(key, blk, ctrl_blk::size);
}

namespace {

// Everything of the input that reaches the output goes into the digest, so any changed byte gives
// another key and IV; the stored payload is read a second time for it.
int derive_key_and_iv(const zet_bl3_enc_request& request, const uint8_t first[sector], const zet_bulk_source& payload,
                      uint8_t aes[aes_record_size])
{
    zet_sha256 sha;
    const uint8_t compress = request.compress_lz4 ? 1 : 0;
    sha.update(&compress, 1);
    sha.update(first, sector);
    if (int ret = zet_bulk_each(payload, payload.size(), [&](uint8_t* p, size_t n) {
            sha.update(p, n);
            return 0;
        }))
        return ret;
    uint8_t digest[32];
    sha.finish(digest);
    if (int ret = zet_derive_bytes(request.derive_secret, 32, "bl3 payload aes key", digest, aes, aes_key_size))
        return ret;
    return zet_derive_bytes(request.derive_secret, 32, "bl3 payload aes iv", digest, aes + aes_key_size,
                            aes_record_size - aes_key_size);
}

}  // namespace

int zet_signer_derive_secret(const zet_signer& signer, const char* purpose, uint8_t secret[32])
{
    static const char tag[] = "zet derive v1";
    zet_sha256 sha;
    sha.update(reinterpret_cast<const uint8_t*>(tag), sizeof tag);
    sha.update(reinterpret_cast<const uint8_t*>(purpose), strlen(purpose));
    uint8_t hash[32];
    sha.finish(hash);
    std::vector<uint8_t> sig(signer.length);
    if (int ret = signer.sign(hash, sig.data())) return zet_signer_failure(ret, ZET_E_DERIVE_SIGN);
    zet_sha256_digest(sig.data(), sig.size(), secret);
    std::fill(sig.begin(), sig.end(), uint8_t(0));
    return 0;
}

int zet_bl3_encrypt_stream(const zet_bulk_source& input, const zet_bl3_enc_request& request, zet_fill_source& fill,
                           zet_bulk_sink& out, bool* already_encrypted, uint8_t* ctrl_out)
{
    if (already_encrypted) *already_encrypted = false;
    uint8_t first[sector];
    if (int ret = input.read(0, first, sizeof first)) return ret;  // a shorter input reads as zero-filled
    if (zet_ctrl_blk_check(first) == 0) {
        if (already_encrypted) *already_encrypted = true;
        return 0;
    }
    const bool has_header = zet_is_image_header(first);

    std::vector<uint8_t> packed;
    zet_bulk_source payload;
    if (int ret = zet_stored_payload(input, has_header ? (long long)image_header::sector : 0, request.compress_lz4,
                                     {max_stored, ZET_E_BL3ENC_EMPTY, ZET_E_BL3ENC_TOO_LARGE}, fill, packed, payload))
        return ret;
    uint8_t aes[aes_record_size];
    if (request.derive_secret) {
        if (int ret = derive_key_and_iv(request, first, payload, aes)) return ret;
    } else if (zet_keygrade_random(aes, sizeof aes) != 0) {
        return ZET_E_BL3ENC_RANDOM;
    }
    if (request.aes_key) memcpy(aes, request.aes_key, aes_key_size);
    const long long stored = (payload.size() + (long long)sector - 1) / (long long)sector * (long long)sector;

    // [control block | payload 512 .. stored-1 | payload 0 .. 511]: the block is written last, once
    // the digest of the encrypted payload is known, and the first sector waits for the end.
    uint8_t blk[ctrl_blk::size] = {};
    put_le16(blk + ctrl_blk::block_size, ctrl_blk::block_size_value);
    put_le16(blk + ctrl_blk::block_size_copy, ctrl_blk::block_size_value);
    put_le16(blk + ctrl_blk::encrypted_flag, 1);
    put_le16(blk + ctrl_blk::second_flag, 1);
    put_le32(blk + ctrl_blk::magic, ctrl_blk::magic_value);
    put_le32(blk + ctrl_blk::magic_copy, ctrl_blk::magic_value);
    for (size_t field : {ctrl_blk::payload_len, ctrl_blk::digest_len, ctrl_blk::encrypted_len})
        put_le32(blk + field, uint32_t(stored));
    put_le32(blk + ctrl_blk::block_size_word, ctrl_blk::block_size_value);
    if (has_header) memcpy(blk + ctrl_blk::header_copy, first, image_header::size);
    memcpy(blk + ctrl_blk::aes_record, aes, aes_record_size);
    const uint8_t placeholder[ctrl_blk::size] = {};
    const long long start = out.position();
    if (int ret = out.write(placeholder, sizeof placeholder)) return ret;
    zet_cbc_proof cbc;
    if (int ret = cbc.start(aes, aes + aes_key_size, ZET_E_BL3ENC_AES, request.name)) return ret;
    zet_sha256 sha;
    uint8_t moved[sector];
    if (int ret = zet_bulk_each(payload, stored, [&](uint8_t* p, size_t n) {
            return cbc.encrypt(p, n, [&](const uint8_t* made, size_t m, long long at) {
                sha.update(made, m);
                // The first sector goes behind the last one; a piece is never shorter than it.
                const size_t skip = at == 0 ? sector : 0;
                if (at == 0) memcpy(moved, made, sector);
                return out.write(made + skip, m - skip);
            });
        }))
        return ret;
    if (int ret = out.write(moved, sizeof moved)) return ret;
    if (zet_set_blk_time_stamp(0, blk) != 0) return ZET_E_BL3ENC_STAMP;
    sha.finish(blk + ctrl_blk::digest);
    if (ctrl_out) {
        memcpy(ctrl_out, blk, sizeof blk);
        return 0;
    }
    return out.patch(start, blk, sizeof blk);
}

int zet_bl3_encrypt(std::span<const uint8_t> input, const zet_bl3_enc_request& request, zet_fill_source& fill,
                    std::vector<uint8_t>& out, bool* already_encrypted)
{
    std::vector<uint8_t> file;
    zet_bulk_sink sink(file);
    if (int ret = zet_bl3_encrypt_stream(zet_bulk_source(input), request, fill, sink, already_encrypted)) return ret;
    if (!already_encrypted || !*already_encrypted) out = std::move(file);
    return 0;
}

int zet_bl3_decrypt(std::span<const uint8_t> file, std::vector<uint8_t>& payload)
{
    if (file.size() % sector || file.size() < 2 * sector) return ZET_E_BL3DEC_SIZE;
    const uint8_t* blk = file.data();
    const size_t body = file.size() - sector;
    const uint32_t encrypted = get_le32(blk + ctrl_blk::encrypted_len);
    if (encrypted % 16 || encrypted > body) return ZET_E_BL3DEC_AES;

    std::vector<uint8_t> plain(body);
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

// What --bl3enc encrypts is a stage binary. One of the program's own outputs encrypted again would
// boot as its own payload: the stage inside would never run. With an AES key, stage files
// encrypted under it are told too.
int zet_bl3_enc_check_input(const zet_bulk_source& input, const uint8_t* aes_key, const char* name)
{
    uint8_t head[bl3x_hdr::size + bl3_key_record::length + bl3_sig_blk::size];
    if (int ret = input.read(0, head, sizeof head)) return ret;  // a shorter input reads as zero-filled
    const std::span<const uint8_t> file(head, size_t(std::min<long long>(input.size(), sizeof head)));
    const std::string expected = "not a stage binary to encrypt: expected a plain BL3x payload, found ";
    auto refuse = [&](int code, const std::string& found) {
        printf("zet log : [%s] is signed or encrypted already!\n", name);
        return zet_fail_what(code, expected + found, name);
    };
    if (zet_ctrl_blk_check(head) == 0) return refuse(ZET_E_BL3ENC_ENCRYPTED, "an encrypted BL3x file (--bl3enc)");
    const std::span<const uint8_t> key = aes_key ? std::span<const uint8_t>(aes_key, aes_key_size) : std::span<const uint8_t>{};
    const zet_bl3_view bl3 = zet_bl3_recognise(file, key);
    if (bl3.form != zet_bl3_form::not_bl3) return refuse(ZET_E_BL3ENC_BL3_IMAGE, zet_bl3_form_words(bl3.form));
    uint8_t record[aes_record_size] = {};
    if (aes_key) memcpy(record, aes_key, aes_key_size);
    if (const char* kind = zet_stage_file_kind(file, aes_key ? record : nullptr)) {
        explicit_bzero(record, sizeof record);
        return refuse(ZET_E_BL3ENC_STAGE_FILE, kind);
    }
    explicit_bzero(record, sizeof record);
    // An LZ4C form carries its own digests and lengths: a damaged one is refused here rather than
    // encrypted for a stage loader that would fail to unpack it on the board.
    if (input.size() >= (long long)lz4c::header_size && input.size() <= max_stored && zet_is_lz4c_header(head)) {
        std::vector<uint8_t> form(size_t(input.size()));
        if (int ret = input.read(0, form.data(), form.size())) return ret;
        if (int ret = zet_lz4c_check(form.data(), form.size())) {
            printf("zet log : [%s] is a damaged LZ4C form!\n", name);
            return zet_fail_what(ZET_E_BL3ENC_LZ4C,
                                 "an LZ4C form that does not hold together (code " + std::to_string(ret) +
                                     "): " + zet_sigchk_code_words(ret) +
                                     "; compress the stage binary again (--compress lz4 takes it as it is)",
                                 name);
        }
    }
    return 0;
}


int zet_bl3_enc_file(const char* const path[bl3enc_slot::count])
{
    const char* in = path[bl3enc_slot::input];
    if (!in || !zet_file_exists(in)) return zet_fail(ZET_E_BL3ENC_INPUT, in ? in : "", ENOENT);
    zet_input_file src;
    if (int ret = src.open(in, ZET_E_BL3ENC_INPUT_OPEN)) return ret;
    const zet_bulk_source input(src.stream(), 0, src.size(), in, ZET_E_BL3ENC_INPUT_OPEN);
    uint8_t first[sector];
    if (int ret = input.read(0, first, sizeof first)) return ret;

    uint8_t aes[aes_key_size];
    zet_bl3_enc_request request;
    request.name = in;
    const char* key_file = path[bl3enc_slot::aeskey];
    if (key_file && zet_file_exists(key_file)) {
        if (int ret = zet_aes_key_file_read(key_file, aes, ZET_E_BL3ENC_AESKEY_OPEN, ZET_E_BL3ENC_AESKEY_SIZE))
            return ret;
        request.aes_key = aes;
    }
    if (int ret = zet_bl3_enc_check_input(input, request.aes_key, in)) return ret;
    const char* compress = path[bl3enc_slot::compress];
    request.compress_lz4 = compress && strcmp(compress, "lz4") == 0;

    std::string out_name;
    if (path[bl3enc_slot::output])
        out_name = path[bl3enc_slot::output];
    else if (int ret = zet_make_name(out_name, "%s.enc", in))
        return ret;
    if (int ret = zet_check_output_not_input(out_name.c_str(), in)) return ret;
    if (int ret = zet_check_output_not_input(out_name.c_str(), key_file)) return ret;
    const long long skip = zet_is_image_header(first) ? (long long)image_header::sector : 0;
    if (src.size() <= skip) return ZET_E_BL3ENC_EMPTY;
    if (src.size() - skip > max_stored) return ZET_E_BL3ENC_TOO_LARGE;

    // The control block carries the AES key in plain until the file is sealed.
    zet_output_file dst;
    if (int ret = dst.open(out_name, zet_output_mode::secret, ZET_E_BL3ENC_OUTPUT_CREATE)) return ret;
    zet_bulk_sink sink(dst, ZET_E_BL3ENC_OUTPUT_CREATE);
    // A reproducible run derives the IV from the key it was given; with no key given there is no
    // secret to derive from (a key from the content alone would open the file to anyone holding
    // the content once it is sealed), so key and IV stay drawn.
    if (request.aes_key && zet_reproducible_run()) request.derive_secret = request.aes_key;
    if (int ret = zet_bl3_encrypt_stream(input, request, zet_run_fill_source(), sink, nullptr)) return ret;
    return dst.commit();
}

int zet_lz4c_form(std::span<const uint8_t> plain, zet_fill_source& fill, std::vector<uint8_t>& out)
{
    if (plain.size() > size_t(LZ4_MAX_INPUT_SIZE)) return ZET_E_LZ4_TOO_LARGE;
    const int n = int(plain.size());
    // The worst case of incompressible data, so the compressor never runs out of room.
    std::vector<uint8_t> form(lz4c::header_size + size_t(LZ4_compressBound(n)), 0);
    const char no_data = 0;  // an empty span may have no address to hand over
    const char* src = n ? reinterpret_cast<const char*>(plain.data()) : &no_data;
    int m = LZ4_compress_HC(src, reinterpret_cast<char*>(form.data() + lz4c::header_size), n,
                            int(form.size() - lz4c::header_size), lz4c::level);
    if (m <= 0) return ZET_E_LZ4_COMPRESS;
    form.resize(lz4c::header_size + size_t(m));
    uint8_t* h = form.data();  // zero-filled with the buffer
    put_le32(h + lz4c::magic, lz4c::magic_value);
    put_le32(h + lz4c::magic_copy, lz4c::magic_value);
    put_le16(h + lz4c::header_size_field, uint16_t(lz4c::header_size));
    for (size_t i = 0; i < lz4c::random_size; ++i) h[lz4c::random + i] = fill.next_byte();
    struct tm t = zet_time_now();
    char text[64];
    snprintf(text, sizeof text, "%04d%02d%02d%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_min, t.tm_sec);
    memcpy(h + lz4c::build_time, text, lz4c::build_time_size - 1);  // the terminator is the buffer's zero
    // All zero when the data's length is not a multiple of 16.
    if (plain.size() % 16 == 0) zet_sha256_digest(plain.data(), plain.size(), h + lz4c::data_digest);
    put_le32(h + lz4c::plain_len, uint32_t(n));
    put_le32(h + lz4c::packed_len, uint32_t(m));
    zet_sha256_digest(h, lz4c::header_digest, h + lz4c::header_digest);
    out = std::move(form);
    return 0;
}

bool zet_is_lz4c_header(const uint8_t* p)
{
    return p && get_le32(p + lz4c::magic) == lz4c::magic_value && get_le32(p + lz4c::magic_copy) == lz4c::magic_value &&
           get_le16(p + lz4c::header_size_field) == lz4c::header_size;
}

int zet_lz4c_decompress(const uint8_t* data, size_t size, std::vector<uint8_t>& out)
{
    if (!data || size < lz4c::header_size) return ZET_E_LZ4C_SHORT;
    if (!zet_is_lz4c_header(data)) return ZET_E_LZ4C_MAGIC;
    const uint32_t n = get_le32(data + lz4c::plain_len);
    const uint32_t m = get_le32(data + lz4c::packed_len);
    if (m > size - lz4c::header_size || m > uint32_t(LZ4_MAX_INPUT_SIZE)) return ZET_E_LZ4C_LENGTH;
    // One LZ4 byte stands for at most 255 output bytes: a length beyond that is refused before a
    // buffer of it is allocated.
    if (n > uint32_t(LZ4_MAX_INPUT_SIZE) || uint64_t(n) > uint64_t(m) * 256 + 64) return ZET_E_LZ4C_DECOMPRESS;
    out.assign(n, 0);
    // An empty output buffer has no address the decoder may be handed; give it one byte of room
    // and still demand exactly n bytes back.
    char room = 0;
    char* dst = n ? reinterpret_cast<char*>(out.data()) : &room;
    int got = LZ4_decompress_safe(reinterpret_cast<const char*>(data + lz4c::header_size), dst, int(m), int(n));
    if (got < 0 || uint32_t(got) != n) {
        out.clear();
        return ZET_E_LZ4C_DECOMPRESS;
    }
    return 0;
}

int zet_lz4c_check(const uint8_t* data, size_t size)
{
    if (!data || size < lz4c::header_size) return ZET_E_LZ4C_SHORT;
    if (!zet_is_lz4c_header(data)) return ZET_E_LZ4C_MAGIC;
    uint8_t digest[32];
    zet_sha256_digest(data, lz4c::header_digest, digest);
    if (memcmp(digest, data + lz4c::header_digest, sizeof digest) != 0) return ZET_E_LZ4C_HEADER_DIGEST;
    std::vector<uint8_t> plain;
    if (int ret = zet_lz4c_decompress(data, size, plain)) return ret;
    // The writer records the data's digest only for whole AES blocks and leaves zeros otherwise.
    if (plain.size() % 16 == 0)
        zet_sha256_digest(plain.data(), plain.size(), digest);
    else
        memset(digest, 0, sizeof digest);
    if (memcmp(digest, data + lz4c::data_digest, sizeof digest) != 0) return ZET_E_LZ4C_DATA_DIGEST;
    const size_t end = lz4c::header_size + get_le32(data + lz4c::packed_len);
    if (!std::all_of(data + end, data + size, [](uint8_t b) { return b == 0; })) return ZET_E_LZ4C_PADDING;
    return 0;
}

int zet_stored_payload(const zet_bulk_source& input, long long skip, bool compress, const zet_payload_limits& limits,
                       zet_fill_source& fill, std::vector<uint8_t>& packed, zet_bulk_source& payload)
{
    payload = input.range(skip, input.size() - skip);
    if (payload.size() <= 0) return limits.empty_code;
    if (payload.size() > limits.max) return limits.large_code;
    if (!compress) return 0;
    std::vector<uint8_t> plain(size_t(payload.size()));
    if (int ret = payload.read(0, plain.data(), plain.size())) return ret;
    if (int ret = zet_lz4c_form(plain, fill, packed)) return ret;
    payload = zet_bulk_source(packed);
    return payload.size() > limits.max ? limits.large_code : 0;
}
