// SPDX-License-Identifier: Apache-2.0
// Signed BL3x images: key record, BL3X header block, image types, both signing workers, and the
// sealed payloads of binary and kernel image signing.
#include "format/bl3x_image.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "format/artefact_keys.h"
#include "format/bl3x_encrypted.h"
#include "format/description.h"
#include "format/image_errors.h"
#include "verify/verify_errors.h"
#include "crypto/stream_proof.h"
#include "format/key_record.h"
#include "keys/signer.h"
#include "crypto/crypto.h"
#include "util/failure.h"
#include "util/le_bytes.h"
#include "util/test_hooks.h"
#include "crypto/rsa_verify.h"

namespace {

// Both zet_bl3_image_front() and zet_bl3x_hdr_present() compare these bytes without a terminator.
// The array length is tied to bl3x_hdr::magic_size, so a longer literal does not compile.
constexpr uint8_t bl3x_magic[bl3x_hdr::magic_size] = {'B', 'L', '3', 'X', '-', 'H', 'D', 'R'};

// Where the leading image header keeps the fields the BL3X header block lists, in block order.
const struct {
    // Offsets are into the 80-byte header. The order matters: the 8 bytes at 32 go before the 4
    // bytes at 24, because zet_bl3x_hdr_build() packs the entries one behind the other.
    size_t from, width;
} load_info_fields[] = {{8, 8}, {16, 8}, {32, 8}, {24, 4}, {40, 4}};

// The 16 bytes go into a signed image's signature block as they stand, and
// zet_bl3_image_describe() finds the name again by comparing them. If an entry changes, images
// signed with the old bytes are listed without a type.
constexpr zet_image_type image_types[] = {
    {"bl30", {0x97, 0x66, 0xfd, 0x3d, 0x89, 0xbe, 0xe8, 0x49, 0xae, 0x5d, 0x78, 0xa1, 0x40, 0x60, 0x82, 0x13}},
    {"bl301", {0xdd, 0xcc, 0xbb, 0xaa, 0xcd, 0xab, 0xef, 0xef, 0xab, 0xcd, 0x12, 0x34, 0x56, 0x78, 0xab, 0xcd}},
    {"bl31", {0x47, 0xd4, 0x08, 0x6d, 0x4c, 0xfe, 0x98, 0x46, 0x9b, 0x95, 0x29, 0x50, 0xcb, 0xbd, 0x5a, 0x00}},
    {"bl32", {0x05, 0xd0, 0xe1, 0x89, 0x53, 0xdc, 0x13, 0x47, 0x8d, 0x2b, 0x50, 0x0a, 0x4b, 0x7a, 0x3e, 0x38}},
    {"bl33", {0xd6, 0xd0, 0xee, 0xa7, 0xfc, 0xea, 0xd5, 0x4b, 0x97, 0x82, 0x99, 0x34, 0xf2, 0x34, 0xb6, 0xe4}},
};

// The largest payload the image keeps (the file workers once counted in int).
constexpr long long max_payload = INT_MAX - 4096LL;

// The smallest Q not below n for which the signature block and Q payload bytes fill whole sectors.
long long padded_payload(long long n)
{
    // The block size goes in before rounding up and comes out again, so it is block plus payload
    // that ends on a sector boundary, not the payload alone. With a block that is itself a
    // multiple of 512, n = 1000 gives 1024 and n = 1024 stays 1024.
    constexpr long long sector = (long long)image_header::sector, block = (long long)bl3_sig_blk::size;
    return (n + block + sector - 1) / sector * sector - block;
}

}  // namespace

// The key block is built straight into `buf` behind the space for the record header, while the
// header stays in `rec` until its size is known and is copied to the front last. `buf` must hold
// bl3_key_record::buffer_size bytes. After a failure it may be partly filled, and `length` is
// untouched.
int zet_bl3_key_record(std::span<const uint8_t> key_file, uint8_t* buf, size_t* length, zet_fill_source& fill)
{
    if (!buf) return ZET_E_BL3_RECORD_SOURCE;
    key_record_hdr rec;
    zet_place_key_record(&rec);
    int built = zet_build_key_record(zet_key_generation::third, 0, key_file, buf + bl3_key_record::block_offset, &rec,
                                            bl3_key_record::block_offset, &fill);
    // A file the builder does not recognise yields a bare header: an image with it would carry no key.
    if (rec.key_type == 0 || built <= 0) return ZET_E_BL3_RECORD_SOURCE;

    // The body is copied out of the header's raw bytes rather than read through a cast pointer.
    // Its data_offset counts from the start of `buf`, not from the key block.
    key_record_body body;
    memcpy(&body, rec.body, sizeof body);
    const size_t data = body.data_offset;
    const size_t len = data + bl3_key_record::data_tail;
    // Three conditions guard the digest step: the built bytes must end at or before the digest's
    // place or the digest would overwrite them, the whole record must fit the buffer, and the key
    // data must be at least as long as the range that is hashed.
    if (bl3_key_record::block_offset + size_t(built) > data + bl3_key_record::digest_at ||
        len > bl3_key_record::buffer_size || body.data_size < bl3_key_record::digested)
        return ZET_E_BL3_RECORD_FIT;

    // The final length must be in `rec` before the header is copied into the buffer, since the
    // copy in `buf` is what callers write out.
    rec.record_size = uint32_t(len);
    memcpy(buf, &rec, sizeof rec);
    zet_sha256_digest(buf + data, bl3_key_record::digested, buf + data + bl3_key_record::digest_at);
    if (length) *length = len;
    return 0;
}

// `h` must hold the 80 bytes of a leading image header and `block` bl3x_hdr::size bytes. The block
// is zeroed first, so what no field covers reads as zero. The header is kept twice: selected
// fields as the load list, and whole as the copy that zet_bl3x_hdr_present() looks at.
void zet_bl3x_hdr_build(const uint8_t* h, uint8_t* block)
{
    memset(block, 0, bl3x_hdr::size);
    memcpy(block + bl3x_hdr::magic, bl3x_magic, sizeof bl3x_magic);
    put_le32(block + bl3x_hdr::block_size, uint32_t(bl3x_hdr::size));
    // `at` moves on by each field's width, so the five fields land at load_info + 0, 8, 16, 24 and
    // 28, 32 bytes in all without gaps.
    size_t at = bl3x_hdr::load_info;
    for (const auto& f : load_info_fields) {
        memcpy(block + at, h + f.from, f.width);
        at += f.width;
    }
    memcpy(block + bl3x_hdr::header_copy, h, image_header::size);
}

// Decides by the opening bytes alone where the key record should start: at 0, behind a BL3X header
// block, or behind a bare 80-byte image header. In the BL3X case neither the record nor the length
// of the file behind the magic is looked at, so a caller must check the size before reading at
// `record_at`. On false `record_at` is left as it was.
bool zet_bl3_image_front(std::span<const uint8_t> file, size_t* record_at)
{
    const uint8_t* p = file.data();
    const size_t n = file.size();
    size_t at = 0;
    // Each branch tests the length before it reads, so an empty or very short file falls through
    // to false without a read past its end.
    if (n >= 4 && get_le32(p) == key_record_magic)
        at = 0;
    else if (n >= bl3x_hdr::magic_size && memcmp(p, bl3x_magic, sizeof bl3x_magic) == 0)
        at = bl3x_hdr::size;
    else if (n >= image_header::size + 4 && zet_is_image_header(p) && get_le32(p + image_header::size) == key_record_magic)
        at = image_header::size;
    else
        return false;
    if (record_at) *record_at = at;
    return true;
}

// Stricter than the test in zet_bl3_image_front(): the whole block must be there, state its own
// size and hold a header copy that starts with the image header's magic.
bool zet_bl3x_hdr_present(std::span<const uint8_t> file)
{
    return file.size() >= bl3x_hdr::size && memcmp(file.data() + bl3x_hdr::magic, bl3x_magic, sizeof bl3x_magic) == 0 &&
           get_le32(file.data() + bl3x_hdr::block_size) == bl3x_hdr::size &&
           get_le32(file.data() + bl3x_hdr::header_copy) == image_header::magic;
}

// Fills the view step by step and returns it as soon as something does not fit, so the form tells
// how far the file was recognised. A digest mismatch or a wrong AES key is no error here, it only
// leaves a weaker form. The signature itself is not verified.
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
    // Reads the length from `blk` at the time of the call, so a signed block must have been
    // decrypted before this runs.
    auto described = [&](zet_bl3_form form) {
        v.form = form;
        v.payload_len = get_le64(blk + bl3_sig_blk::payload_len);
        // The length comes from the file and may be any 64-bit value. Capping it at 2^62 keeps the
        // sum from wrapping: a recorded length of 2^64 - 1 would otherwise add up to less than
        // sig_at plus the block and could match a short file.
        v.expected_size = uint64_t(sig_at) + bl3_sig_blk::size + std::min<uint64_t>(v.payload_len, uint64_t(1) << 62);
        v.whole = v.expected_size == file.size();
        return v;
    };
    auto block_ok = [&] {
        return get_le32(blk + bl3_sig_blk::magic) == signed_image_magic && get_le32(blk + bl3_sig_blk::version) == 1 &&
               get_le64(blk + bl3_sig_blk::block_size) == bl3_sig_blk::size;
    };
    // A key type of 0 means the record carries no key, which is how zet_bl3_sign_stream() leaves
    // it when there is no signer. Such an image must also have its block readable as it stands.
    if (rec.key_type == 0 && block_ok()) {
        uint8_t digest[32];
        zet_sha256_digest(blk + bl3_sig_blk::signed_from, bl3_sig_blk::unsigned_digest - bl3_sig_blk::signed_from, digest);
        if (memcmp(digest, blk + bl3_sig_blk::unsigned_digest, sizeof digest) == 0)
            return described(zet_bl3_form::unsigned_image);
        return v;
    }
    if (rec.key_type == 0) return v;
    // Set before the key is tried, so a file with a keyed record counts as encrypted when no
    // 32-byte key is given or the key does not open the block. Only a block that opens raises it
    // to signed_image.
    v.form = zet_bl3_form::encrypted;
    if (aes_key.size() != 32) return v;
    zet_aes256_cbc aes;
    uint8_t iv[16] = {};
    constexpr size_t head = bl3_sig_blk::payload_digest;  // magic, version, Q and the block size
    // Only the bytes ahead of the payload digest are decrypted, in place. Behind them `blk` still
    // holds ciphertext, so no later field may be read from it here.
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

// The name must match exactly, case included. A null name and an unknown one both give null, and a
// pointer that is returned points into the static table, so it stays valid and is not to be freed.
const zet_image_type* zet_bl3_image_type(const char* name)
{
    if (!name) return nullptr;
    for (const auto& t : image_types)
        if (strcmp(t.name, name) == 0) return &t;
    return nullptr;
}

// Puts an encrypted BL3x file into its signed form: the control block is sealed, a key record is
// built, and the parts are joined as image header (if any), key record, sealed block, payload. The
// payload is copied as it is. The file is put together in a local vector, so `out` changes only on
// success.
int zet_bl3_seal(std::span<const uint8_t> encrypted, const zet_bl3_seal_request& request, zet_fill_source& fill,
                 std::vector<uint8_t>& out)
{
    if (!request.signer || !request.signer->loaded()) return ZET_E_BL3SIG2_NO_KEY;
    if (!zet_sealable_key_length(request.signer->length)) return ZET_E_BL3_KEY_LENGTH;
    // A shorter file reads as zero-filled and fails the check.
    uint8_t blk[ctrl_blk::size] = {};
    memcpy(blk, encrypted.data(), std::min(encrypted.size(), sizeof blk));
    if (int ret = zet_ctrl_blk_check(blk)) return ret;

    // Sealing zeroes the header copy inside the block, so the 80 bytes have to be saved before it.
    uint8_t header[image_header::size];
    memcpy(header, blk + ctrl_blk::header_copy, sizeof header);
    if (int ret = zet_ctrl_blk_seal_with(blk, *request.signer, fill)) return ret;
    std::vector<uint8_t> record(bl3_key_record::buffer_size, 0);
    size_t record_len = 0;
    if (int ret = zet_bl3_key_record(request.key_record_source, record.data(), &record_len, fill)) return ret;

    std::vector<uint8_t> file;
    // The header goes in bare, 80 bytes with no padding to a sector, so the key record starts at
    // 80. This is the third opening zet_bl3_image_front() accepts.
    if (zet_is_image_header(header)) file.insert(file.end(), header, header + sizeof header);
    file.insert(file.end(), record.begin(), record.begin() + long(record_len));
    file.insert(file.end(), blk, blk + sizeof blk);
    if (encrypted.size() > sizeof blk) file.insert(file.end(), encrypted.begin() + long(sizeof blk), encrypted.end());
    out = std::move(file);
    return 0;
}

// Hashes the same range that zet_bl3_key_record() digests inside the record, so for the same key
// data the result equals the digest stored there.
void zet_sealed_key_digest(const uint8_t* key, uint8_t digest[32])
{
    zet_sha256_digest(key, bl3_key_record::digested, digest);
}

// Encrypts the payload into `out`, pads it with zeros, then seals the control block and patches it
// in at the front. The payload is already in `out` when later steps can fail, so after an error
// the caller must discard what was written. `key_digest` and `stored` are set only near the end
// and mean nothing after a failure.
int zet_seal_payload_stream(const zet_bulk_source& payload, const zet_bl3_seal_request& request,
                            zet_fill_source& fill, zet_bulk_sink& out, uint8_t key_digest[sealed_payload::key_digest_size],
                            long long* stored, const zet_reporter& reporter)
{
    uint8_t first[ctrl_blk::size];
    if (int ret = payload.read(0, first, sizeof first)) return ret;
    if (zet_is_image_header(first)) {
        reporter.say("zet log : [%s] begins with a leading image header, which cannot be stored here!\n", request.name);
        return zet_fail_what(ZET_E_PAYLOAD_SEAL_HEADER,
                             "not a payload that can be sealed: expected a plain binary, found one that begins with "
                             "a leading image header (0x12348765)",
                             request.name);
    }
    if (zet_ctrl_blk_check(first) == 0) {
        reporter.say("zet log : [%s] is an encrypted BL3x file already!\n", request.name);
        return zet_fail_what(ZET_E_PAYLOAD_SEAL_ENCRYPTED,
                             "not a payload that can be sealed: expected a plain binary, found an encrypted BL3x file "
                             "(a control block of --bl3enc)",
                             request.name);
    }
    // The alignment must be a multiple of 512 and not zero. The first comparison refuses 0 before
    // the remainder is taken and before the rounding below divides by it.
    if (request.align < ctrl_blk::size || request.align % ctrl_blk::size) return ZET_E_PAYLOAD_SEAL_PAD;
    if (!request.signer || !request.signer->loaded()) return ZET_E_BL3SIG2_NO_KEY;
    if (!zet_sealable_key_length(request.signer->length)) return ZET_E_BL3_KEY_LENGTH;

    // The encrypted file, with zero bytes in place of its control block until it is sealed.
    uint8_t blk[ctrl_blk::size];
    // The sink may already hold other data, so the control block's place is remembered here for
    // the patch at the end.
    const long long start = out.position();
    zet_bl3_enc_request enc;
    enc.name = request.name;
    uint8_t secret[32];
    // In a reproducible run the key and IV must come out the same each time, so they are derived
    // from a secret of the signer instead of being drawn.
    if (zet_reproducible_run()) {
        if (int ret = zet_signer_derive_secret(*request.signer, "sealed payload", secret)) return ret;
        enc.derive_secret = secret;
    }
    if (int ret = zet_bl3_encrypt_stream(payload, enc, fill, out, nullptr, blk)) return ret;
    // The control block does not count itself in its payload length, so its 512 bytes are added.
    // The block is still plain here; once sealed, this field could no longer be read.
    const long long enc_size = (long long)ctrl_blk::size + (long long)get_le32(blk + ctrl_blk::payload_len);
    const long long align = (long long)request.align;
    // Rounds up to the next multiple of the alignment: 1536 bytes with an alignment of 4096 give
    // 4096, so the loop below writes 2560 zero bytes in five pieces of 512. They lie behind the
    // encrypted file, outside the length the control block records.
    const long long target = (enc_size + align - 1) / align * align;
    if (target > 0x7FFFFFFF) return ZET_E_PAYLOAD_SEAL_PAD;
    static const uint8_t zeros[ctrl_blk::size] = {};
    for (long long left = target - enc_size; left > 0; left -= (long long)sizeof zeros)
        if (int ret = out.write(zeros, size_t(std::min(left, (long long)sizeof zeros)))) return ret;

    fill.at(zet_draw_point::bl3_seal);
    // The last moment at which the block can be checked in the clear, since sealing turns it into
    // RSA output.
    if (int ret = zet_ctrl_blk_check(blk)) return ret;
    uint8_t meant[ctrl_blk::size];
    if (int ret = zet_ctrl_blk_seal_with(blk, *request.signer, fill, meant)) return ret;
    ZET_TEST_HOOK(zet_stream_fault::strike(zet_stream_fault::control_block, 0, blk, sizeof blk));
    // The sealed block is opened with the public key and compared with the block as it was sealed
    // before it is patched in, so a block that fails the proof does not reach the output.
    if (int ret = zet_ctrl_blk_prove(blk, meant, *request.signer, request.name)) return ret;
    std::vector<uint8_t> record(bl3_key_record::buffer_size, 0);
    size_t record_len = 0;
    if (int ret = zet_bl3_key_record(request.key_record_source, record.data(), &record_len, fill)) return ret;
    // Anything but the encrypted file behind exactly one key record has no stored form.
    if (record_len != sealed_payload::body) return ZET_E_PAYLOAD_SEAL_SHAPE;
    // The key record is not written to `out`. Only its key digest is handed back, and the record
    // exists here to compute it.
    memcpy(key_digest, record.data() + sealed_payload::key_digest, sealed_payload::key_digest_size);
    if (int ret = out.patch(start, blk, sizeof blk)) return ret;
    if (stored) *stored = target;
    return 0;
}

// `body` starts at the signature block. The block's own digest is checked before the payload
// length is read from it, and the length must equal exactly what follows the block, which also
// keeps the second hash inside `body`.
int zet_unsigned_bl3_body_check(std::span<const uint8_t> body)
{
    if (body.size() < bl3_sig_blk::size) return ZET_E_DIGEST_LENGTH;
    const uint8_t* b = body.data();
    uint8_t digest[32];
    zet_sha256_digest(b + bl3_sig_blk::signed_from, bl3_sig_blk::unsigned_digest - bl3_sig_blk::signed_from, digest);
    if (std::memcmp(digest, b + bl3_sig_blk::unsigned_digest, sizeof digest) != 0) return ZET_E_DIGEST_BLOCK;
    const uint64_t q = get_le64(b + bl3_sig_blk::payload_len);
    if (q != body.size() - bl3_sig_blk::size) return ZET_E_DIGEST_LENGTH;
    zet_sha256_digest(b + bl3_sig_blk::size, size_t(q), digest);
    return std::memcmp(digest, b + bl3_sig_blk::payload_digest, sizeof digest) == 0 ? 0 : ZET_E_DIGEST_PAYLOAD;
}

namespace {

// The signature in the last key-length bytes of the signature block `blk` (in the clear), by the
// key whose verifier key data is `key`, over the block's signed range up to it.
bool block_signature_ok(const uint8_t* key, const uint8_t* blk)
{
    // The key states its length in 32-bit words: 64 words make 256 bytes, so an RSA-2048 signature
    // fills the last 256 bytes of the block. The length is checked before it is subtracted,
    // because the key data may come from the image being examined.
    const size_t len = 4 * size_t(rsa_key_words(key));
    if (!zet_sealable_key_length(len)) return false;
    const size_t sig_at = bl3_sig_blk::size - len;
    uint8_t digest[32];
    zet_sha256_digest(blk + bl3_sig_blk::signed_from, sig_at - bl3_sig_blk::signed_from, digest);
    uint32_t ws[verifier_key::max_workspace_words];
    return rsa_verify(key, blk + sig_at, digest, ws) != 0;
}

}  // namespace

// Decrypts all of `d` in place and leaves it decrypted, also when a later check fails. Callers
// read the block's fields from `d` afterwards.
int zet_bl3_signature_block_check(uint8_t* d, size_t size, const uint8_t* key, const uint8_t* aes, zet_stage_probe& nested)
{
    if (size < bl3_sig_blk::size) return ZET_E_THIRD_GEN_SHORT;
    if (size % 16) return ZET_E_THIRD_GEN_ALIGN;
    if (zet_aes256_cbc_decrypt_record(aes, d, size) != 0) return ZET_E_THIRD_GEN_AES;
    // The signature is checked before the length and payload digest are taken from the block.
    if (!block_signature_ok(key, d)) return ZET_E_THIRD_GEN_SIGNATURE;

    uint8_t digest[32];
    const uint64_t q = get_le64(d + bl3_sig_blk::payload_len);
    // Keeps the hash inside the buffer. Bytes behind the recorded length are accepted here;
    // zet_bl3_image_check() compares the exact size itself.
    if (q > size - bl3_sig_blk::size) return ZET_E_THIRD_GEN_PAYLOAD_RANGE;
    zet_sha256_digest(d + bl3_sig_blk::size, size_t(q), digest);
    if (memcmp(digest, d + bl3_sig_blk::payload_digest, 32) != 0) return ZET_E_THIRD_GEN_DIGEST;
    return nested.nested({d + bl3_sig_blk::size, size_t(q)}, aes) ? ZET_E_THIRD_GEN_NESTED : 0;
}

// Checks the parts from the outside in: layout, then the key record against the keymax, then the
// body by its generation. The first failure ends it, as the later parts rely on the earlier ones.
int zet_bl3_image_check(std::span<const uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result,
                        zet_stage_probe& nested)
{
    result.kind = "BL3x image";
    if (!zet_artefact_keymax_part(result, keys)) return result.first_failure();
    size_t at = 0;  // where the key record starts
    if (!zet_bl3_image_front(file, &at) || file.size() < at + bl3_key_record::length + ctrl_blk::size) {
        result.add("layout", ZET_E_ART_SHORT);
        return result.first_failure();
    }
    // The checks below decrypt or rearrange their input in place, so they work on a copy and
    // `file` stays as it is.
    std::vector<uint8_t> d(file.begin(), file.end());
    const uint8_t* key = d.data() + at + bl3_key_record::key_material;
    int ret = zet_verifier_key_whole(key) ? zet_artefact_key_listed(keys.keymax, key) : ZET_E_ART_UNSIGNED;
    if (!result.add("key record", ret)) return result.first_failure();

    uint8_t* body = d.data() + at + bl3_key_record::length;
    const size_t n = d.size() - at - bl3_key_record::length;
    // A third-generation signature block opens with the AES key to its magic; a second-generation
    // image has a sealed control block there instead.
    bool v3 = false;
    if (keys.aes) {
        // The trial decryption runs on a copy of the first 32 bytes. The body must stay untouched,
        // because a second-generation image still needs its sealed block there.
        uint8_t head[32];
        memcpy(head, body, sizeof head);
        v3 = zet_artefact_decrypt(keys.aes, head, sizeof head, sizeof head) == 0 &&
             get_le32(head + bl3_sig_blk::magic) == signed_image_magic;
    }
    if (v3) {
        result.kind = "third-generation BL3x image";
        if (!result.add("signature block", zet_bl3_signature_block_check(body, n, key, keys.aes, nested)))
            return result.first_failure();
        // The block check has already ensured that the recorded length is no more than what
        // follows the block, so this sum cannot wrap.
        result.add("size", get_le64(body + bl3_sig_blk::payload_len) + bl3_sig_blk::size == n ? 0 : ZET_E_ART_SIZE);
        return result.first_failure();
    }
    uint8_t blk[ctrl_blk::size];
    int check = -1;
    ret = zet_sealed_file_open(key, body, n, blk, check);
    // Without the AES key a block that does not open may be an encrypted signature block.
    if (ret && check != 0 && !keys.aes) {
        result.add("signature block", ZET_E_ART_NEEDS_AES);
        return result.first_failure();
    }
    result.kind = "second-generation BL3x image";
    if (!result.add("control block", ret)) return result.first_failure();
    const uint32_t p = get_le32(blk + ctrl_blk::payload_len);
    // The sum is taken in 64 bits: a length of 0xFFFFFE00 plus 512 would wrap to 0 in 32 bits.
    if (!result.add("size", uint64_t(p) + ctrl_blk::size == n ? 0 : ZET_E_ART_SIZE)) return result.first_failure();
    // The payload is read from `body` itself, not from behind the block, because
    // zet_sealed_file_open() has moved its first sector back over the sealed block.
    result.add("payload", zet_sealed_payload_check(body, p, blk, nested));
    return result.first_failure();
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
    // A null verifier key ends the chain as false, so rsa_verify() below runs only with a key and
    // only on a block that decrypted to the one meant.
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

}  // namespace

// The signature block is completed first, with the payload's digest and length, so the payload is
// read once for the digest and again for the output. Without a signer the same layout is written
// in the clear, with a digest in the block instead of a signature. After an error `out` may hold a
// partial image.
int zet_bl3_sign_stream(const zet_bulk_source& input, const zet_bl3_sign_request& request, zet_fill_source& fill,
                        zet_bulk_sink& out)
{
    const bool signing = request.signer != nullptr;
    if (signing && (!request.signer->loaded() || !zet_sealable_key_length(request.signer->length)))
        return ZET_E_BL3_KEY_LENGTH;

    uint8_t head[image_header::size];
    if (int ret = input.read(0, head, sizeof head)) return ret;
    // An input with the header loses its whole first sector, of which only the 80 header bytes
    // survive, in the BL3X header block: an input of 10752 bytes leaves a payload of 10240.
    const bool has_header = zet_is_image_header(head);
    std::vector<uint8_t> packed;
    zet_bulk_source payload;
    if (int ret = zet_stored_payload(input, has_header ? (long long)image_header::sector : 0, request.compress_lz4,
                                     {max_payload, ZET_E_BL3SIG3_EMPTY, ZET_E_BL3SIG3_TOO_LARGE}, fill, packed, payload))
        return ret;
    // The length recorded in the block, the digest and the bytes written at the end all use the
    // padded length `q`, not payload.size(). They have to stay the same value or the image fails
    // its own check.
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
        // The signature takes the last key-length bytes of the block and covers the block up to
        // there, so every other field must be filled in before this point.
        const size_t sig_at = bl3_sig_blk::size - request.signer->length;
        uint8_t digest[32];
        zet_sha256_digest(sig + bl3_sig_blk::signed_from, sig_at - bl3_sig_blk::signed_from, digest);
        if (int ret = request.signer->sign(digest, sig + sig_at)) return zet_signer_failure(ret, ZET_E_BL3SIG3_SIGN);
    } else {
        zet_sha256_digest(sig + bl3_sig_blk::signed_from, bl3_sig_blk::unsigned_digest - bl3_sig_blk::signed_from,
                          sig + bl3_sig_blk::unsigned_digest);
    }

    // Without a signer the record is a placed header followed by zeros, at the fixed record
    // length, so the signature block lies where the readers look for it. With a signer the builder
    // replaces both the content and the length.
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
    // The encryption below overwrites `sig`, so the plain block is kept here for the proof to
    // compare with.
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
    // Pieces pass through the chain in order, each continuing from the ciphertext before it. An
    // unsigned image gets the same bytes unencrypted.
    return zet_bulk_each(payload, q, [&](uint8_t* p, size_t n) {
        if (!signing) return out.write(p, n);
        return cbc.encrypt(p, n, [&out](const uint8_t* made, size_t m, long long) { return out.write(made, m); });
    });
}

// The image is built in a local vector and moved over at the end, so a failure part way leaves
// `out` as it was.
int zet_bl3_sign(const zet_bl3_sign_request& request, zet_fill_source& fill, std::vector<uint8_t>& out)
{
    std::vector<uint8_t> image;
    zet_bulk_sink sink(image);
    if (int ret = zet_bl3_sign_stream(zet_bulk_source(request.payload), request, fill, sink)) return ret;
    out = std::move(image);
    return 0;
}

// `at` is the record's place as zet_bl3_image_front() reports it. The second generation is tried
// first, then the third, each on its own decrypted or opened copy. Unlike zet_bl3_image_check(),
// this goes on listing parts after a failed check where the fields can still be read.
void zet_bl3_image_describe(std::span<const uint8_t> file, size_t at, const zet_info_keys& keys, zet_info_report& r,
                            zet_stage_probe& nested, zet_describe_end file_end)
{
    r.kind = "bl3x";
    if (at == bl3x_hdr::size) r.part("BL3X header block", 0, bl3x_hdr::size);
    if (at == image_header::size) r.part("image header", 0, image_header::size);
    if (file.size() < at + bl3_key_record::length + ctrl_blk::size) {
        zet_info_truncated(r, at + bl3_key_record::length + ctrl_blk::size, file.size());
        return;
    }
    r.part("key record", at, bl3_key_record::length);
    const size_t body_at = at + bl3_key_record::length;
    const size_t n = file.size() - body_at;
    const uint8_t* key = file.data() + at + bl3_key_record::key_material;
    const bool keyed = zet_verifier_key_whole(key);
    // The listing checks further down read r.keys.back(), so no other key may be added to the
    // report before them. They are reached only when this entry exists.
    if (keyed) r.keys.push_back(zet_info_verifier_key(key, "image signer", keys.keymax));

    // Second generation: a control block sealed with the key the record carries.
    if (keyed) {
        std::vector<uint8_t> d(file.begin() + long(body_at), file.end());
        uint8_t blk[ctrl_blk::size];
        int check = -1;
        const int ret = zet_sealed_file_open(key, d.data(), d.size(), blk, check);
        // Goes by the block check, not by `ret`: a block that opens but whose payload digest is
        // wrong is still listed in full, with the failure shown as a check.
        if (check == 0) {
            r.generation = 2;
            const uint32_t p = get_le32(blk + ctrl_blk::payload_len);
            if (uint64_t(p) + ctrl_blk::size > n) {
                zet_info_truncated(r, body_at + ctrl_blk::size + p, file.size());
                return;
            }
            r.part("control block", body_at, ctrl_blk::size, true);
            r.part("payload", body_at + ctrl_blk::size, n - ctrl_blk::size, get_le16(blk + ctrl_blk::encrypted_flag) != 0);
            r.number("payload_length", p);
            r.field("payload_digest", zet_info_hex(blk + ctrl_blk::digest, 32));
            r.check("control block seal and payload digest", ret);
            file_end(file, body_at + ctrl_blk::size + p, keys, r, "file ends where its control block says");
            if (!keys.keymax.empty()) r.check("signing key listed in the keymax", r.keys.back().position.rfind("user", 0) == 0 ? 0 : ZET_E_ART_KEY_NOT_LISTED);
            return;
        }
    }

    // Third generation: a signature block, in the clear when unsigned, under the AES key when signed.
    r.generation = 3;
    if (n < bl3_sig_blk::size) {
        zet_info_truncated(r, body_at + bl3_sig_blk::size, file.size());
        return;
    }
    // A fresh copy, since the attempt above may have changed its own.
    std::vector<uint8_t> d(file.begin() + long(body_at), file.end());
    const bool clear = get_le32(d.data() + bl3_sig_blk::magic) == signed_image_magic;
    if (!clear && !keys.aes) {
        // Without the AES key a signed third-generation image and a second-generation one whose
        // control block no longer opens look the same.
        r.generation = keyed ? 0 : 3;
        r.part(keyed ? "signature block or control block" : "signature block", body_at, bl3_sig_blk::size, true);
        r.part("payload", body_at + bl3_sig_blk::size, n - bl3_sig_blk::size, true);
        r.skip("signature and payload digest",
               "the signature block is encrypted (or a second-generation control block does not open with the "
               "record's key): give the key package (--zetuserkey)",
               zet_info_needs_package);
        return;
    }
    if (!clear) {
        if (!keyed) {
            r.check("signature block", ZET_E_ART_UNSIGNED);
            return;
        }
        const int ret = zet_bl3_signature_block_check(d.data(), d.size(), key, keys.aes, nested);
        // Without the magic after decryption the block's fields are unreadable, so the failure is
        // reported and nothing more is listed.
        if (ret == ZET_E_THIRD_GEN_AES || get_le32(d.data() + bl3_sig_blk::magic) != signed_image_magic) {
            r.check("signature and payload digest", ret);
            return;
        }
        // When the recorded length goes past the file's end, the check line is left out and the
        // image is reported as truncated just below.
        if (get_le64(d.data() + bl3_sig_blk::payload_len) <= n - bl3_sig_blk::size)
            r.check("signature and payload digest", ret);
    }
    const uint64_t q = get_le64(d.data() + bl3_sig_blk::payload_len);
    // Compares with the space left instead of adding to `q`, which comes from the file and could
    // wrap. The subtraction holds because `n` was checked against the block size above.
    if (q > n - bl3_sig_blk::size) {
        zet_info_truncated(r, body_at + bl3_sig_blk::size + q, file.size());
        return;
    }
    r.part("signature block", body_at, bl3_sig_blk::size, !clear);
    r.part("payload", body_at + bl3_sig_blk::size, n - bl3_sig_blk::size, !clear);
    r.number("payload_length", q);
    r.field("payload_digest", zet_info_hex(d.data() + bl3_sig_blk::payload_digest, 32));
    if (zet_info_lz4c_at(d, bl3_sig_blk::size)) r.field("compression", "lz4");
    if (!clear) {
        for (const auto& t : zet_bl3_image_types())
            if (memcmp(t.uuid, d.data() + bl3_sig_blk::type_uuid, sizeof t.uuid) == 0) r.field("image_type", t.name);
        // A position that begins with "user" counts as listed in the keymax; rfind() from index 0
        // tests just that prefix.
        if (!keys.keymax.empty())
            r.check("signing key listed in the keymax",
                    r.keys.back().position.rfind("user", 0) == 0 ? 0 : ZET_E_ART_KEY_NOT_LISTED);
    } else {
        uint8_t digest[32];
        zet_sha256_digest(d.data() + bl3_sig_blk::signed_from, bl3_sig_blk::unsigned_digest - bl3_sig_blk::signed_from,
                          digest);
        // The two digests are reported separately, so the listing shows whether the block or the
        // payload was altered.
        r.check("signature block digest",
                memcmp(digest, d.data() + bl3_sig_blk::unsigned_digest, 32) == 0 ? 0 : ZET_E_THIRD_GEN_DIGEST);
        zet_sha256_digest(d.data() + bl3_sig_blk::size, q, digest);
        r.check("payload digest",
                memcmp(digest, d.data() + bl3_sig_blk::payload_digest, 32) == 0 ? 0 : ZET_E_THIRD_GEN_DIGEST);
    }
    file_end(file, body_at + bl3_sig_blk::size + q, keys, r, "file ends where its signature block says");
}
