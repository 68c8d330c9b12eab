// Signed BL3x images: key record, BL3X header block, image types, both signing workers.
#include "image/bl3_sig.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image/ctrl_blk.h"
#include "image/image_errors.h"
#include "image/lz4c.h"
#include "keys/key_record.h"
#include "keys/rsa_key.h"
#include "keys/signed_image.h"
#include "util/crypto.h"
#include "util/file_handle.h"
#include "util/file_helpers.h"
#include "util/guards.h"
#include "util/le_bytes.h"
#include "util/options.h"
#include "util/region_crypto.h"

namespace {

constexpr uint8_t bl3x_magic[bl3x_hdr::magic_size] = {'B', 'L', '3', 'X', '-', 'H', 'D', 'R'};

// Where the leading image header keeps the fields the BL3X header block lists, in block order.
const struct {
    size_t from, width;
} load_info_fields[] = {{8, 8}, {16, 8}, {32, 8}, {24, 4}, {40, 4}};

constexpr zet_image_type image_types[] = {
    {"bl30", {0x97, 0x66, 0xfd, 0x3d, 0x89, 0xbe, 0xe8, 0x49, 0xae, 0x5d, 0x78, 0xa1, 0x40, 0x60, 0x82, 0x13}},
    {"bl301", {0xdd, 0xcc, 0xbb, 0xaa, 0xcd, 0xab, 0xef, 0xef, 0xab, 0xcd, 0x12, 0x34, 0x56, 0x78, 0xab, 0xcd}},
    {"bl31", {0x47, 0xd4, 0x08, 0x6d, 0x4c, 0xfe, 0x98, 0x46, 0x9b, 0x95, 0x29, 0x50, 0xcb, 0xbd, 0x5a, 0x00}},
    {"bl32", {0x05, 0xd0, 0xe1, 0x89, 0x53, 0xdc, 0x13, 0x47, 0x8d, 0x2b, 0x50, 0x0a, 0x4b, 0x7a, 0x3e, 0x38}},
    {"bl33", {0xd6, 0xd0, 0xee, 0xa7, 0xfc, 0xea, 0xd5, 0x4b, 0x97, 0x82, 0x99, 0x34, 0xf2, 0x34, 0xb6, 0xe4}},
};

// Room the file helpers (which count in int) need for the image around the padded payload.
constexpr long long max_payload = INT_MAX - 4096LL;

bool signable_length(size_t len) { return len == 128 || len == 256 || len == 512; }

std::string temp_name(const char* output, int r)
{
    char number[16];
    snprintf(number, sizeof number, "%09d", r);
    return std::string(output) + "." + number + ".tp";
}

int make_temp(zet_temp_file& tp, const char* output)
{
    return zet_temp_create(tp, [output](int r) { return temp_name(output, r); }, zet_temp_draw_rand);
}

// The last 32 bytes of a file: the AES key of a key package (and what a key file holds there).
bool read_tail32(const char* path, uint8_t out[32])
{
    long long size = zet_file_size(path);
    zet_file_ptr f = zet_open(path, "rb");
    return f && size >= 32 && fseek(f.get(), long(size - 32), SEEK_SET) == 0 && fread(out, 1, 32, f.get()) == 32;
}

int refuse_same(const char* output, std::initializer_list<const char*> inputs)
{
    for (const char* in : inputs)
        if (int ret = zet_check_output_not_input(output, in)) return ret;
    return 0;
}

}  // namespace

int zet_bl3_key_record(const char* source, uint8_t* buf, size_t* length)
{
    if (!buf) return ZET_E_BL3_RECORD_SOURCE;
    key_record_hdr rec;
    zet_place_key_record(&rec);
    int built = zet_create_key_from_file_x(0, source, buf + bl3_key_record::block_offset, &rec,
                                           bl3_key_record::block_offset);
    // A file the builder does not recognise yields a bare header: an image with it would carry no key.
    if (rec.key_type == 0 || built <= 0) return ZET_E_BL3_RECORD_SOURCE;

    key_record_body body;
    memcpy(&body, rec.body, sizeof body);
    const size_t data = body.data_offset;
    const size_t len = data + bl3_key_record::data_tail;
    if (bl3_key_record::block_offset + size_t(built) > data + bl3_key_record::digest_at ||
        len > bl3_key_record::buffer_size || body.data_size < bl3_key_record::digested)
        return ZET_E_BL3_RECORD_FIT;

    rec.record_size = uint32_t(len);
    memcpy(buf, &rec, sizeof rec);
    zet_sha256_digest(buf + data, bl3_key_record::digested, buf + data + bl3_key_record::digest_at);
    if (length) *length = len;
    return 0;
}

void zet_bl3x_hdr_build(const uint8_t* h, uint8_t* block)
{
    memset(block, 0, bl3x_hdr::size);
    memcpy(block + bl3x_hdr::magic, bl3x_magic, sizeof bl3x_magic);
    put_le32(block + bl3x_hdr::block_size, uint32_t(bl3x_hdr::size));
    size_t at = bl3x_hdr::load_info;
    for (const auto& f : load_info_fields) {
        memcpy(block + at, h + f.from, f.width);
        at += f.width;
    }
    memcpy(block + bl3x_hdr::header_copy, h, image_header::size);
}

std::span<const zet_image_type> zet_bl3_image_types() { return image_types; }

const zet_image_type* zet_bl3_image_type(const char* name)
{
    if (!name) return nullptr;
    for (const auto& t : image_types)
        if (strcmp(t.name, name) == 0) return &t;
    return nullptr;
}

int zet_bl3_sig_file(const char* const path[bl3sig2_slot::count])
{
    const char* in = path[bl3sig2_slot::input];
    const char* out = path[bl3sig2_slot::output];
    if (!in || !zet_file_exists(in)) return ZET_E_BL3SIG2_INPUT;
    if (!out) return ZET_E_BL3SIG2_OUTPUT;
    const char* record_key = path[bl3sig2_slot::record_key];
    const char* seal_key = path[bl3sig2_slot::seal_key];
    const char* record_src = record_key ? record_key : seal_key;
    const char* seal_src = seal_key ? seal_key : record_key;
    if (!seal_src) return ZET_E_BL3SIG2_NO_KEY;

    zet_rsa_holder key;
    if (int ret = zet_tq_load_rsa_key_file(key.get(), seal_src)) return ret;
    if (!signable_length(key->len)) return ZET_E_BL3_KEY_LENGTH;
    if (int ret = refuse_same(out, {in, record_src, seal_src})) return ret;

    // The temporary file holds the sealed control block; the payload behind it goes from the input
    // straight into the output, so the whole file is not copied twice.
    zet_temp_file tp;
    if (int ret = make_temp(tp, out)) return ret;
    const long long in_size = zet_file_size(in);
    zet_file_ptr src = zet_open(in, "rb");
    if (!src || in_size < 0) return ZET_E_BL3SIG2_DUPLICATE;
    if (in_size > INT_MAX) return ZET_E_BL3SIG2_TEMP_IO;

    uint8_t blk[ctrl_blk::size] = {};
    if (fread(blk, 1, sizeof blk, src.get()) < sizeof blk && ferror(src.get())) return ZET_E_BL3SIG2_DUPLICATE;
    if (int ret = zet_ctrl_blk_check(blk)) return ret;

    uint8_t header[image_header::size];
    memcpy(header, blk + ctrl_blk::header_copy, sizeof header);
    // Sealing comes before the key record: building the record loads its key again, which resets
    // the key-format flag the private-key operation depends on.
    if (int ret = zet_ctrl_blk_seal(blk, key.get())) return ret;
    {
        zet_file_ptr t = zet_open(tp.c_str(), "rb+");
        if (!t || !zet_write_all(t.get(), blk, sizeof blk) || !zet_close_checked(t)) return ZET_E_BL3SIG2_TEMP_IO;
    }

    std::vector<uint8_t> record(bl3_key_record::buffer_size, 0);
    size_t record_len = 0;
    if (int ret = zet_bl3_key_record(record_src, record.data(), &record_len)) return ret;

    zet_file_ptr sealed = zet_open(tp.c_str(), "rb");
    if (!sealed) return ZET_E_BL3SIG2_TEMP_IO;
    // A valid control block means the input holds all of it.
    const int body = int(in_size - (long long)ctrl_blk::size);
    zet_file_ptr dst = zet_create_file(out, zet_create::truncate);
    if (!dst) return ZET_E_BL3SIG2_OUTPUT_CREATE;
    zet_output_guard guard(out);
    if ((zet_is_image_header(header) && !zet_write_all(dst.get(), header, sizeof header)) ||
        !zet_write_all(dst.get(), record.data(), record_len) ||
        zet_file_copy(sealed.get(), dst.get(), int(ctrl_blk::size)) != 0 ||
        (body > 0 && (fseek(src.get(), long(ctrl_blk::size), SEEK_SET) != 0 ||
                      zet_file_copy(src.get(), dst.get(), body) != 0)) ||
        !zet_close_checked(dst))
        return ZET_E_BL3SIG2_WRITE;
    guard.finish();
    return 0;
}

int zet_bl3_sig_file_v3(const char* const path[bl3sig_slot::count])
{
    const char* in = path[bl3sig_slot::input];
    const char* out = path[bl3sig_slot::output];
    if (!in || !zet_file_exists(in)) return ZET_E_BL3SIG3_INPUT;
    if (!out) return ZET_E_BL3SIG3_OUTPUT;
    const char* sign_file = path[bl3sig_slot::userkey] ? path[bl3sig_slot::userkey] : path[bl3sig_slot::zetuserkey];
    const char* record_src = path[bl3sig_slot::zetuserkey] ? path[bl3sig_slot::zetuserkey] : path[bl3sig_slot::userkey];
    const bool signing = sign_file && zet_file_exists(sign_file);
    // A key that was named but is not there must not quietly give an unsigned image: a build would
    // ship it as signed. Unsigned images are asked for by naming no key at all.
    if (sign_file && !signing) {
        printf("zet log : key file [%s] does not exist!\n", sign_file);
        return ZET_E_BL3_KEY_MISSING;
    }
    if (int ret = refuse_same(out, {in, path[bl3sig_slot::zetuserkey], path[bl3sig_slot::userkey]})) return ret;

    zet_rsa_holder key;
    if (signing) {
        if (int ret = zet_tq_load_rsa_key_file(key.get(), sign_file)) return ret;
        if (!signable_length(key->len)) return ZET_E_BL3_KEY_LENGTH;
    }

    zet_temp_file tp;
    if (int ret = make_temp(tp, out)) return ret;

    uint8_t head[image_header::size] = {};
    zet_file_ptr src = zet_open(in, "rb");
    if (!src) return ZET_E_BL3SIG3_INPUT_OPEN;
    if (fread(head, 1, sizeof head, src.get()) < sizeof head && ferror(src.get())) return ZET_E_BL3SIG3_INPUT_OPEN;
    const bool has_header = zet_is_image_header(head);
    const long long skip = has_header ? (long long)image_header::sector : 0;
    const long long payload = zet_file_size(in) - skip;
    if (payload <= 0) return ZET_E_BL3SIG3_EMPTY;
    if (payload > max_payload) return ZET_E_BL3SIG3_TOO_LARGE;
    {
        zet_file_ptr t = zet_create_file(tp.c_str(), zet_create::truncate);
        if (!t || fseek(src.get(), long(skip), SEEK_SET) != 0 || zet_file_copy(src.get(), t.get(), int(payload)) != 0 ||
            !zet_close_checked(t))
            return ZET_E_BL3SIG3_COPY;
    }
    src.reset();

    const char* compress = path[bl3sig_slot::compress];
    if (compress && strcmp(compress, "lz4") == 0) {
        if (int ret = zet_lz4_compress_file(tp.c_str())) return ret;
    }

    // The smallest Q not below n for which Q + 656 is a multiple of 512.
    const long long n = zet_file_size(tp.c_str());
    if (n > max_payload) return ZET_E_BL3SIG3_TOO_LARGE;
    const long long q = (n + 1167) / 512 * 512 - (long long)bl3_sig_blk::size;
    if (zet_file_boom(tp.c_str(), int(q), 0) != 0) return ZET_E_BL3SIG3_PAD;

    uint8_t sig[bl3_sig_blk::size] = {};
    put_le32(sig + bl3_sig_blk::magic, signed_image_magic);
    put_le32(sig + bl3_sig_blk::version, 1);
    put_le64(sig + bl3_sig_blk::payload_len, uint64_t(q));
    put_le64(sig + bl3_sig_blk::block_size, bl3_sig_blk::size);
    if (signing) {
        if (!read_tail32(sign_file, sig + bl3_sig_blk::aes_key)) return ZET_E_BL3SIG3_KEY_AES;
        if (!path[bl3sig_slot::type]) return ZET_E_BL3SIG3_NO_TYPE;
        const zet_image_type* type = zet_bl3_image_type(path[bl3sig_slot::type]);
        if (!type) return ZET_E_BL3SIG3_BAD_TYPE;
        memcpy(sig + bl3_sig_blk::type_uuid, type->uuid, sizeof type->uuid);
    }
    if (zet_file_sha2_tqv(tp.c_str(), sig + bl3_sig_blk::payload_digest) != 0) return ZET_E_BL3SIG3_DIGEST;
    uint8_t digest[32];
    if (signing) {
        const size_t sig_at = bl3_sig_blk::size - key->len;
        zet_sha256_digest(sig + bl3_sig_blk::signed_from, sig_at - bl3_sig_blk::signed_from, digest);
        if (zet_rsa_pkcs1_sign_sha256(key.get(), digest, sig + sig_at) != 0) return ZET_E_BL3SIG3_SIGN;
    } else {
        zet_sha256_digest(sig + bl3_sig_blk::signed_from, bl3_sig_blk::unsigned_digest - bl3_sig_blk::signed_from,
                          sig + bl3_sig_blk::unsigned_digest);
    }

    // The record comes after the signature: building it loads its key, which resets the key-format flag.
    std::vector<uint8_t> record(bl3_key_record::buffer_size, 0);
    size_t record_len = bl3_key_record::length;
    key_record_hdr placed;
    zet_place_key_record(&placed);
    memcpy(record.data(), &placed, sizeof placed);
    if (signing) {
        if (int ret = zet_bl3_key_record(record_src, record.data(), &record_len)) return ret;
    }

    uint8_t hdr_block[bl3x_hdr::size];
    if (has_header) zet_bl3x_hdr_build(head, hdr_block);
    const long region_start = long((has_header ? bl3x_hdr::size : 0) + record_len);

    zet_file_ptr body = zet_open(tp.c_str(), "rb");
    if (!body) return ZET_E_BL3SIG3_WRITE;
    zet_file_ptr dst = zet_create_file(out, zet_create::truncate);
    if (!dst) return ZET_E_BL3SIG3_OUTPUT_CREATE;
    zet_output_guard guard(out);
    if ((has_header && !zet_write_all(dst.get(), hdr_block, sizeof hdr_block)) ||
        !zet_write_all(dst.get(), record.data(), record_len) || !zet_write_all(dst.get(), sig, sizeof sig) ||
        zet_file_copy(body.get(), dst.get(), int(q)) != 0 || !zet_close_checked(dst))
        return ZET_E_BL3SIG3_WRITE;

    if (signing) {
        uint8_t aes[zet_aes_record_size] = {};  // the key file's last 32 bytes, a zero IV
        if (!read_tail32(sign_file, aes)) return ZET_E_BL3SIG3_KEY_AES;
        zet_file_ptr f = zet_open(out, "rb+");
        if (!f || fseek(f.get(), region_start, SEEK_SET) != 0 ||
            zet_file_aes(f.get(), int(bl3_sig_blk::size + size_t(q)), aes, 1) != 0 || !zet_close_checked(f))
            return ZET_E_BL3SIG3_AES;
    }
    guard.finish();
    return 0;
}
