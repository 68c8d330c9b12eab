// SPDX-License-Identifier: Apache-2.0
// Signed BL3x images: key record, BL3X header block, image types, both signing workers, and the
// sealed payloads of binary and kernel image signing.
#include "format/bl3x_image.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "format/bl3x_encrypted.h"
#include "format/image_errors.h"
#include "crypto/stream_proof.h"
#include "format/key_record.h"
#include "keys/signer.h"
#include "crypto/crypto.h"
#include "util/failure.h"
#include "util/file_handle.h"
#include "util/input_file.h"
#include "util/le_bytes.h"
#include "util/output_file.h"
#include "util/test_hooks.h"
#include "crypto/rsa_verify.h"
#include "format/key_package.h"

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

// The largest payload the image keeps (the file workers once counted in int).
constexpr long long max_payload = INT_MAX - 4096LL;

// Key files are small; this bounds what a mistaken path can make the program read.
constexpr long long max_key_file = 1 << 20;

// The smallest Q not below n for which Q + 656 is a multiple of 512.
long long padded_payload(long long n) { return (n + 1167) / 512 * 512 - (long long)bl3_sig_blk::size; }

}  // namespace

int zet_bl3_key_record(std::span<const uint8_t> key_file, uint8_t* buf, size_t* length, zet_fill_source& fill)
{
    if (!buf) return ZET_E_BL3_RECORD_SOURCE;
    key_record_hdr rec;
    zet_place_key_record(&rec);
    int built = zet_build_key_record(zet_key_generation::third, 0, key_file, buf + bl3_key_record::block_offset, &rec,
                                            bl3_key_record::block_offset, &fill);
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

bool zet_bl3x_hdr_present(std::span<const uint8_t> file)
{
    return file.size() >= bl3x_hdr::size && memcmp(file.data() + bl3x_hdr::magic, bl3x_magic, sizeof bl3x_magic) == 0 &&
           get_le32(file.data() + bl3x_hdr::block_size) == bl3x_hdr::size &&
           get_le32(file.data() + bl3x_hdr::header_copy) == image_header::magic;
}

zet_bl3_view zet_bl3_recognise(std::span<const uint8_t> file, std::span<const uint8_t> aes_key)
{
    zet_bl3_view v;
    v.record_at = zet_bl3x_hdr_present(file) ? bl3x_hdr::size : 0;
    const size_t sig_at = v.record_at + bl3_key_record::length;
    if (file.size() < sig_at + bl3_sig_blk::size) return v;
    key_record_hdr rec;
    memcpy(&rec, file.data() + v.record_at, sizeof rec);
    if (rec.magic != key_record_magic) return v;

    // An unsigned block is in the clear and carries the digest of its own bytes; a signed one is
    // the first part of the image's encrypted chain, whose first blocks open without the rest.
    uint8_t blk[bl3_sig_blk::size];
    memcpy(blk, file.data() + sig_at, sizeof blk);
    auto described = [&](zet_bl3_form form) {
        v.form = form;
        v.payload_len = get_le64(blk + bl3_sig_blk::payload_len);
        v.expected_size = uint64_t(sig_at) + bl3_sig_blk::size + std::min<uint64_t>(v.payload_len, uint64_t(1) << 62);
        v.whole = v.expected_size == file.size();
        return v;
    };
    auto block_ok = [&] {
        return get_le32(blk + bl3_sig_blk::magic) == signed_image_magic && get_le32(blk + bl3_sig_blk::version) == 1 &&
               get_le64(blk + bl3_sig_blk::block_size) == bl3_sig_blk::size;
    };
    if (rec.key_type == 0 && block_ok()) {
        uint8_t digest[32];
        zet_sha256_digest(blk + bl3_sig_blk::signed_from, bl3_sig_blk::unsigned_digest - bl3_sig_blk::signed_from, digest);
        if (memcmp(digest, blk + bl3_sig_blk::unsigned_digest, sizeof digest) == 0)
            return described(zet_bl3_form::unsigned_image);
        return v;
    }
    if (rec.key_type == 0) return v;
    v.form = zet_bl3_form::encrypted;
    if (aes_key.size() != 32) return v;
    zet_aes256_cbc aes;
    uint8_t iv[16] = {};
    constexpr size_t head = bl3_sig_blk::payload_digest;  // magic, version, Q and the block size
    if (aes.set_key(aes_key.data(), false) != 0 || aes.crypt(iv, blk, blk, head) != 0 || !block_ok()) return v;
    return described(zet_bl3_form::signed_image);
}

const char* zet_bl3_form_words(zet_bl3_form form)
{
    switch (form) {
    case zet_bl3_form::not_bl3: return "no BL3x image (a raw binary: no key record and signature block of --bl3sig)";
    case zet_bl3_form::unsigned_image: return "an unsigned BL3x image (--bl3sig without a key)";
    case zet_bl3_form::encrypted: return "a signed and encrypted BL3x image (--bl3sig with a key)";
    case zet_bl3_form::signed_image: return "a BL3x image signed and encrypted with the key package (--bl3sig with it)";
    }
    return "";
}

std::span<const zet_image_type> zet_bl3_image_types() { return image_types; }

const zet_image_type* zet_bl3_image_type(const char* name)
{
    if (!name) return nullptr;
    for (const auto& t : image_types)
        if (strcmp(t.name, name) == 0) return &t;
    return nullptr;
}

int zet_bl3_seal(std::span<const uint8_t> encrypted, const zet_bl3_seal_request& request, zet_fill_source& fill,
                 std::vector<uint8_t>& out)
{
    if (!request.signer || !request.signer->loaded()) return ZET_E_BL3SIG2_NO_KEY;
    if (!zet_sealable_key_length(request.signer->length)) return ZET_E_BL3_KEY_LENGTH;
    // A shorter file reads as zero-filled and fails the check.
    uint8_t blk[ctrl_blk::size] = {};
    memcpy(blk, encrypted.data(), std::min(encrypted.size(), sizeof blk));
    if (int ret = zet_ctrl_blk_check(blk)) return ret;

    uint8_t header[image_header::size];
    memcpy(header, blk + ctrl_blk::header_copy, sizeof header);
    if (int ret = zet_ctrl_blk_seal_with(blk, *request.signer, fill)) return ret;
    std::vector<uint8_t> record(bl3_key_record::buffer_size, 0);
    size_t record_len = 0;
    if (int ret = zet_bl3_key_record(request.key_record_source, record.data(), &record_len, fill)) return ret;

    std::vector<uint8_t> file;
    if (zet_is_image_header(header)) file.insert(file.end(), header, header + sizeof header);
    file.insert(file.end(), record.begin(), record.begin() + long(record_len));
    file.insert(file.end(), blk, blk + sizeof blk);
    if (encrypted.size() > sizeof blk) file.insert(file.end(), encrypted.begin() + long(sizeof blk), encrypted.end());
    out = std::move(file);
    return 0;
}

int zet_seal_payload_stream(const zet_bulk_source& payload, const zet_bl3_seal_request& request,
                            zet_fill_source& fill, zet_bulk_sink& out, uint8_t key_digest[sealed_payload::key_digest_size],
                            long long* stored)
{
    uint8_t first[ctrl_blk::size];
    if (int ret = payload.read(0, first, sizeof first)) return ret;
    if (zet_is_image_header(first)) {
        printf("zet log : [%s] begins with a leading image header, which cannot be stored here!\n", request.name);
        return zet_fail_what(ZET_E_PAYLOAD_SEAL_HEADER,
                             "not a payload that can be sealed: expected a plain binary, found one that begins with "
                             "a leading image header (0x12348765)",
                             request.name);
    }
    if (zet_ctrl_blk_check(first) == 0) {
        printf("zet log : [%s] is an encrypted BL3x file already!\n", request.name);
        return zet_fail_what(ZET_E_PAYLOAD_SEAL_ENCRYPTED,
                             "not a payload that can be sealed: expected a plain binary, found an encrypted BL3x file "
                             "(a control block of --bl3enc)",
                             request.name);
    }
    if (request.align < ctrl_blk::size || request.align % ctrl_blk::size) return ZET_E_PAYLOAD_SEAL_PAD;
    if (!request.signer || !request.signer->loaded()) return ZET_E_BL3SIG2_NO_KEY;
    if (!zet_sealable_key_length(request.signer->length)) return ZET_E_BL3_KEY_LENGTH;

    // The encrypted file, with zero bytes in place of its control block until it is sealed.
    uint8_t blk[ctrl_blk::size];
    const long long start = out.position();
    zet_bl3_enc_request enc;
    enc.name = request.name;
    uint8_t secret[32];
    if (zet_reproducible_run()) {
        if (int ret = zet_signer_derive_secret(*request.signer, "sealed payload", secret)) return ret;
        enc.derive_secret = secret;
    }
    if (int ret = zet_bl3_encrypt_stream(payload, enc, fill, out, nullptr, blk)) return ret;
    const long long enc_size = (long long)ctrl_blk::size + (long long)get_le32(blk + ctrl_blk::payload_len);
    const long long align = (long long)request.align;
    const long long target = (enc_size + align - 1) / align * align;
    if (target > 0x7FFFFFFF) return ZET_E_PAYLOAD_SEAL_PAD;
    static const uint8_t zeros[ctrl_blk::size] = {};
    for (long long left = target - enc_size; left > 0; left -= (long long)sizeof zeros)
        if (int ret = out.write(zeros, size_t(std::min(left, (long long)sizeof zeros)))) return ret;

    fill.at(zet_draw_point::bl3_seal);
    if (int ret = zet_ctrl_blk_check(blk)) return ret;
    uint8_t meant[ctrl_blk::size];
    if (int ret = zet_ctrl_blk_seal_with(blk, *request.signer, fill, meant)) return ret;
    ZET_TEST_HOOK(zet_stream_fault::strike(zet_stream_fault::control_block, 0, blk, sizeof blk));
    if (int ret = zet_ctrl_blk_prove(blk, meant, *request.signer, request.name)) return ret;
    std::vector<uint8_t> record(bl3_key_record::buffer_size, 0);
    size_t record_len = 0;
    if (int ret = zet_bl3_key_record(request.key_record_source, record.data(), &record_len, fill)) return ret;
    // Anything but the encrypted file behind exactly one key record has no stored form.
    if (record_len != sealed_payload::body) return ZET_E_PAYLOAD_SEAL_SHAPE;
    memcpy(key_digest, record.data() + sealed_payload::key_digest, sealed_payload::key_digest_size);
    if (int ret = out.patch(start, blk, sizeof blk)) return ret;
    if (stored) *stored = target;
    return 0;
}

namespace {

// The signature block as written (`sig`, encrypted) decrypts to the one meant, and its signature
// verifies under the signer's public key in the verifier's own arithmetic.
int prove_sig_block(const uint8_t* sig, const uint8_t* meant, const zet_signer& signer, const uint8_t* aes_key,
                    const char* name)
{
    uint8_t opened[bl3_sig_blk::size];
    uint8_t iv[16] = {};
    zet_aes256_cbc cipher;
    const size_t sig_at = bl3_sig_blk::size - signer.length;
    bool ok = cipher.set_key(aes_key, false) == 0 && cipher.crypt(iv, sig, opened, sizeof opened) == 0 &&
              memcmp(opened, meant, sizeof opened) == 0 && signer.verifier_key;
    if (ok) {
        uint8_t digest[32];
        uint32_t ws[verifier_key::max_workspace_words];
        zet_sha256_digest(opened + bl3_sig_blk::signed_from, sig_at - bl3_sig_blk::signed_from, digest);
        ok = rsa_verify(signer.verifier_key, opened + sig_at, digest, ws) == 1;
    }
    if (ok) return 0;
    return zet_fail_what(ZET_E_PROOF_SIG_BLK,
                         "the signature block made for it does not decrypt to the block meant with a signature that "
                         "verifies under the public key (nothing was written)",
                         name);
}

// zet_bl3_sign() reading the payload from `input` in pieces (twice: digest, then encryption)
// rather than from the request; memory stays bounded by one piece unless LZ4 holds it whole.
int sign_v3_stream(const zet_bulk_source& input, const zet_bl3_sign_request& request, zet_fill_source& fill,
                   zet_bulk_sink& out)
{
    const bool signing = request.signer != nullptr;
    if (signing && (!request.signer->loaded() || !zet_sealable_key_length(request.signer->length)))
        return ZET_E_BL3_KEY_LENGTH;

    uint8_t head[image_header::size];
    if (int ret = input.read(0, head, sizeof head)) return ret;
    const bool has_header = zet_is_image_header(head);
    std::vector<uint8_t> packed;
    zet_bulk_source payload;
    if (int ret = zet_stored_payload(input, has_header ? (long long)image_header::sector : 0, request.compress_lz4,
                                     {max_payload, ZET_E_BL3SIG3_EMPTY, ZET_E_BL3SIG3_TOO_LARGE}, fill, packed, payload))
        return ret;
    const long long q = padded_payload(payload.size());

    uint8_t sig[bl3_sig_blk::size] = {};
    put_le32(sig + bl3_sig_blk::magic, signed_image_magic);
    put_le32(sig + bl3_sig_blk::version, 1);
    put_le64(sig + bl3_sig_blk::payload_len, uint64_t(q));
    put_le64(sig + bl3_sig_blk::block_size, bl3_sig_blk::size);
    if (signing) {
        if (request.aes_key.size() != 32) return ZET_E_BL3SIG3_KEY_AES;
        memcpy(sig + bl3_sig_blk::aes_key, request.aes_key.data(), 32);
        if (!request.type) return ZET_E_BL3SIG3_NO_TYPE;
        memcpy(sig + bl3_sig_blk::type_uuid, request.type->uuid, sizeof request.type->uuid);
    }
    if (int ret = zet_bulk_sha256(payload, q, sig + bl3_sig_blk::payload_digest)) return ret;
    if (signing) {
        const size_t sig_at = bl3_sig_blk::size - request.signer->length;
        uint8_t digest[32];
        zet_sha256_digest(sig + bl3_sig_blk::signed_from, sig_at - bl3_sig_blk::signed_from, digest);
        if (int ret = request.signer->sign(digest, sig + sig_at)) return zet_signer_failure(ret, ZET_E_BL3SIG3_SIGN);
    } else {
        zet_sha256_digest(sig + bl3_sig_blk::signed_from, bl3_sig_blk::unsigned_digest - bl3_sig_blk::signed_from,
                          sig + bl3_sig_blk::unsigned_digest);
    }

    std::vector<uint8_t> record(bl3_key_record::buffer_size, 0);
    size_t record_len = bl3_key_record::length;
    key_record_hdr placed;
    zet_place_key_record(&placed);
    memcpy(record.data(), &placed, sizeof placed);
    if (signing)
        if (int ret = zet_bl3_key_record(request.key_record_source, record.data(), &record_len, fill)) return ret;

    if (has_header) {
        uint8_t hdr_block[bl3x_hdr::size];
        zet_bl3x_hdr_build(head, hdr_block);
        if (int ret = out.write(hdr_block, sizeof hdr_block)) return ret;
    }
    if (int ret = out.write(record.data(), record_len)) return ret;
    // A signed image is one CBC chain from the signature block to the end, with a zero IV.
    zet_aes256_cbc cipher;
    uint8_t iv[16] = {};
    uint8_t meant[bl3_sig_blk::size];
    memcpy(meant, sig, sizeof meant);
    if (signing && (cipher.set_key(request.aes_key.data(), true) != 0 || cipher.crypt(iv, sig, sig, sizeof sig) != 0))
        return ZET_E_BL3SIG3_AES;
    if (signing) ZET_TEST_HOOK(zet_stream_fault::strike(zet_stream_fault::signature_block, 0, sig, sizeof sig));
    if (int ret = out.write(sig, sizeof sig)) return ret;
    zet_cbc_proof cbc;
    if (signing) {
        if (int ret = prove_sig_block(sig, meant, *request.signer, request.aes_key.data(), request.name)) return ret;
        // The payload's chain goes on from the signature block as written.
        if (int ret = cbc.start(request.aes_key.data(), sig + sizeof sig - 16, ZET_E_BL3SIG3_AES, request.name))
            return ret;
    }
    return zet_bulk_each(payload, q, [&](uint8_t* p, size_t n) {
        if (!signing) return out.write(p, n);
        return cbc.encrypt(p, n, [&out](const uint8_t* made, size_t m, long long) { return out.write(made, m); });
    });
}

}  // namespace

int zet_bl3_sign(const zet_bl3_sign_request& request, zet_fill_source& fill, std::vector<uint8_t>& out)
{
    std::vector<uint8_t> image;
    zet_bulk_sink sink(image);
    if (int ret = sign_v3_stream(zet_bulk_source(request.payload), request, fill, sink)) return ret;
    out = std::move(image);
    return 0;
}

namespace {

// A signed image is checked by the boot chain with the AES key and the keymax of a key package:
// the stage is encrypted with that AES key and the key that signs it must be the package's user
// key, which its keymax lists and whose record the image carries. The package is the record source
// (--zetuserkey) when that is one, else the signing key file. `aes_key` receives its AES key.
int bl3_signing_package(zet_key_file& key, const char* sign_file, bool token_key,
                        const std::vector<uint8_t>& record_bytes, const char* record_src,
                        std::span<const uint8_t>& aes_key, zet_fill_source& fill)
{
    const bool same_file = !token_key && strcmp(record_src, sign_file) == 0;
    const bool record_is_package = record_bytes.size() == key_package::size;
    const bool sign_is_package = !token_key && key.bytes().size() == key_package::size;
    if (!record_is_package && !sign_is_package) {
        // A record source no record can be built from says so first, with the key record's own code
        // that scripts already know, before the missing package is named. The trial record's stamp
        // draw is made only on this failing path.
        std::vector<uint8_t> trial(bl3_key_record::buffer_size, 0);
        if (int ret = zet_bl3_key_record(record_bytes, trial.data(), nullptr, fill)) return zet_fail(ret, record_src);
        printf("zet log : error! [%s] is no key package: a signed BL3x image needs the AES key and keymax of one!\n",
               record_src);
        return zet_fail_what(ZET_E_BL3SIG3_NO_PACKAGE,
                             "no key package given: a signed BL3x image is encrypted with the AES key of a key package "
                             "and signed by its user key, which its keymax lists; give the key package with "
                             "--zetuserkey (found a key file of " +
                                 std::to_string(record_bytes.size()) + " bytes)",
                             record_src);
    }
    const std::vector<uint8_t>& package = record_is_package ? record_bytes : key.bytes();
    aes_key = std::span(package).last(key_package::aes_size);
    if (same_file) return 0;
    // The record tells the boot chain which key verifies the signature: a key other than the
    // package's would sign an image that never verifies.
    zet_key_file record_key;
    if (record_key.load(record_bytes, false) != 0 || !zet_same_public_key(record_key, key)) {
        printf("zet log : error! key [%s] is not the key of [%s]!\n", sign_file, record_src);
        return zet_fail_what(ZET_E_BL3SIG3_KEY_MISMATCH,
                             std::string("--userkey is not the key of --zetuserkey (") + record_src +
                                 "), whose record the image carries: its signature would not verify",
                             sign_file);
    }
    // Two packages of one key must give one AES key: the image is encrypted with only one of them.
    if (record_is_package && sign_is_package &&
        !std::equal(package.end() - long(key_package::aes_size), package.end(),
                    key.bytes().end() - long(key_package::aes_size))) {
        printf("zet log : error! key packages [%s] and [%s] hold different AES keys!\n", record_src, sign_file);
        return zet_fail_what(ZET_E_BL3SIG3_AES_MISMATCH,
                             std::string("--userkey is a key package whose AES key is not that of --zetuserkey (") +
                                 record_src + "): give one package",
                             sign_file);
    }
    return 0;
}

}  // namespace

int zet_bl3_sign_files(const char* const path[bl3sig_slot::count])
{
    const char* in = path[bl3sig_slot::input];
    const char* out = path[bl3sig_slot::output];
    if (!in || !zet_file_exists(in)) return zet_fail(ZET_E_BL3SIG3_INPUT, in ? in : "", ENOENT);
    if (!out) return ZET_E_BL3SIG3_OUTPUT;
    const char* sign_file = path[bl3sig_slot::userkey] ? path[bl3sig_slot::userkey] : path[bl3sig_slot::zetuserkey];
    const char* record_src = path[bl3sig_slot::zetuserkey] ? path[bl3sig_slot::zetuserkey] : path[bl3sig_slot::userkey];
    const bool signing = sign_file && (zet_is_pkcs11_uri(sign_file) || zet_file_exists(sign_file));
    // A key that was named but is not there must not quietly give an unsigned image: a build would
    // ship it as signed. Unsigned images are asked for by naming no key at all.
    if (sign_file && !signing) {
        printf("zet log : key file [%s] does not exist!\n", sign_file);
        return zet_fail(ZET_E_BL3_KEY_MISSING, sign_file, ENOENT);
    }
    for (const char* input : {in, path[bl3sig_slot::zetuserkey], path[bl3sig_slot::userkey]})
        if (int ret = zet_check_output_not_input(out, input)) return ret;

    zet_key_file key;
    if (signing) {
        if (int ret = key.load_path(sign_file, ZET_E_BL3SIG3_KEY_READ)) return ret;
        // A package cut short still loads as some key form; naming the file tells which one is bad.
        // A file without a modulus in it (a PEM file, anything else) loads as a key of no length.
        if (key.length() == 0)
            return zet_fail_what(ZET_E_BL3_KEY_LENGTH,
                                 "not an RSA key: the file holds no RSA key of 1024, 2048 or 4096 bits in any "
                                 "form this program reads (give the key package of --keybnd)",
                                 sign_file);
        if (!zet_sealable_key_length(key.length())) return zet_fail(ZET_E_BL3_KEY_LENGTH, sign_file);
        if (int ret = zet_signing_key_file_check(key, sign_file)) return ret;
    }
    zet_fill_source& fill = zet_run_fill_source();
    fill.at(zet_draw_point::bl3_image);

    zet_input_file src;
    if (int ret = src.open(in, ZET_E_BL3SIG3_INPUT_OPEN)) return ret;
    const zet_bulk_source source(src.stream(), 0, src.size(), in, ZET_E_BL3SIG3_INPUT_OPEN);
    // An image wrapped again would boot as its own payload: the stage inside would never run.
    uint8_t head[bl3x_hdr::size + bl3_key_record::length + bl3_sig_blk::size];
    if (int ret = source.read(0, head, sizeof head)) return ret;
    const zet_bl3_view nested = zet_bl3_recognise(std::span(head, size_t(std::min<long long>(src.size(), sizeof head))));
    if (nested.form != zet_bl3_form::not_bl3) {
        printf("zet log : [%s] is a BL3x image already!\n", in);
        return zet_fail_what(ZET_E_BL3SIG3_NESTED,
                             std::string("not a stage to wrap: expected a stage binary or a signed co-processor image, "
                                         "found ") +
                                 (nested.form == zet_bl3_form::unsigned_image ? "an unsigned BL3x image"
                                                                              : "a signed BL3x image") +
                                 " (an output of --bl3sig)",
                             in);
    }
    const zet_signer signer = signing ? key.signer() : zet_signer{};
    zet_bl3_sign_request request;
    request.signer = signing ? &signer : nullptr;
    const char* compress = path[bl3sig_slot::compress];
    request.compress_lz4 = compress && strcmp(compress, "lz4") == 0;
    request.name = in;
    std::vector<uint8_t> record_bytes;
    if (signing) {
        // A key named by its token URI has no file of its own: the key package of --zetuserkey
        // gives its record and AES key.
        const bool token_key = zet_is_pkcs11_uri(sign_file);
        if (token_key && (!path[bl3sig_slot::zetuserkey] || zet_is_pkcs11_uri(path[bl3sig_slot::zetuserkey])))
            return zet_fail_what(ZET_E_P11_KEY_AES,
                                 "a key in a token has no AES key: give the key package with --zetuserkey", sign_file);
        if (!path[bl3sig_slot::type]) return ZET_E_BL3SIG3_NO_TYPE;
        request.type = zet_bl3_image_type(path[bl3sig_slot::type]);
        if (!request.type) return ZET_E_BL3SIG3_BAD_TYPE;
        // The signing key's own bytes when the record comes from the same file.
        if (!token_key && strcmp(record_src, sign_file) == 0)
            record_bytes = key.bytes();
        else if (int ret = zet_read_file(record_src, record_bytes, max_key_file, ZET_E_BL3SIG3_RECORD_READ))
            return ret;
        else if (int ret = zet_key_source_check(record_bytes, record_src))
            return ret;
        if (int ret = bl3_signing_package(key, sign_file, token_key, record_bytes, record_src, request.aes_key, fill))
            return ret;
        request.key_record_source = record_bytes;
    }

    zet_output_file dst;
    // A signed image carries its AES key only inside its encrypted part.
    if (int ret = dst.open(out, zet_output_mode::normal, ZET_E_BL3SIG3_WRITE)) return ret;
    zet_bulk_sink sink(dst, ZET_E_BL3SIG3_WRITE);
    if (int ret = sign_v3_stream(source, request, fill, sink))
        // The record is built from the key-record source: that is the file to name.
        return ret == ZET_E_BL3_RECORD_SOURCE && record_src ? zet_fail(ret, record_src) : ret;
    return dst.commit();
}
