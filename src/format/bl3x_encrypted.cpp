// SPDX-License-Identifier: Apache-2.0
// Control block check and sealing, BL3x encryption and decryption, and the payloads BL3x steps store.
#include "format/bl3x_encrypted.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "format/description.h"
#include "format/image_errors.h"
#include "verify/verify_errors.h"
#include "crypto/stream_proof.h"
#include "keys/rsa_key.h"
#include "keys/signer.h"
#include "crypto/crypto.h"
#include "util/failure.h"
#include "util/le_bytes.h"
#include "util/time_stamp.h"
#include "crypto/rsa_verify.h"

namespace {

// Builds, seals, opens and describes files made of a 512-byte control block and an AES-CBC
// payload. Encryption streams the payload behind a placeholder block, hashing the ciphertext as it
// goes, then fills the block with lengths, digest, key and IV. Sealing is a separate, later step
// that hides the block under an RSA key; opening undoes it and checks the block before using any
// of its fields. The payload's first sector is stored behind its last, so every reader must put it
// back in front before hashing or decrypting.
constexpr size_t sector = ctrl_blk::size;
constexpr size_t aes_key_size = ctrl_blk::aes_key_size;
constexpr size_t aes_record_size = ctrl_blk::aes_record_size;
constexpr long long max_stored = zet_bl3_max_stored;

}  // namespace

bool zet_is_image_header(const uint8_t* p) { return p && get_le32(p) == image_header::magic; }

int zet_ctrl_blk_check(const uint8_t* blk)
{
    if (!blk) return ZET_E_CTRL_NULL;
    // Each constant is stored more than once and all copies must agree. This is also how a block
    // opened with the wrong key is recognised, as noise will hardly match them all.
    if (get_le32(blk + ctrl_blk::magic) != ctrl_blk::magic_value ||
        get_le32(blk + ctrl_blk::magic_copy) != ctrl_blk::magic_value || get_le16(blk + ctrl_blk::second_flag) > 1)
        return ZET_E_CTRL_MAGIC;
    if (get_le16(blk + ctrl_blk::block_size) != ctrl_blk::block_size_value ||
        get_le16(blk + ctrl_blk::block_size_copy) != ctrl_blk::block_size_value)
        return ZET_E_CTRL_BLOCK_SIZE;
    if (get_le32(blk + ctrl_blk::block_size_word) != ctrl_blk::block_size_value) return ZET_E_CTRL_SIZE_WORD;
    return 0;
}

int zet_ctrl_blk_prove(const uint8_t* sealed, const uint8_t* meant, const zet_signer& signer, const char* name)
{
    const size_t len = signer.length;
    uint8_t opened[ctrl_blk::size];
    memcpy(opened, sealed, sizeof opened);
    uint32_t ws[verifier_key::max_workspace_words];
    // The public key must have the signer's length, or the chunks would be cut differently: 64
    // words times 4 is 256 bytes, so the block opens as two chunks. If this fails, the loop is
    // skipped and the failure is reported below.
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
    // Nonce and fill are drawn anew for each sealing, so with a random source two sealings of the
    // same block differ.
    for (size_t i = 0; i < ctrl_blk::nonce_size; ++i) blk[ctrl_blk::nonce + i] = fill.next_byte();
    // The image header copy is wiped before sealing, so the sealed block no longer carries it.
    memset(blk + ctrl_blk::header_copy, 0, image_header::size);
    for (size_t i = 0; i < ctrl_blk::fill_size; ++i) blk[ctrl_blk::fill + i] = i % len == 0 ? 0 : fill.next_byte();
    // Every chunk starts with a zero byte, so its value is below the modulus whatever the fill.
    for (size_t at = 0; at < ctrl_blk::size; at += len) blk[at] = 0;
    // The copy must be taken after the last change and before the sealing, because
    // zet_ctrl_blk_prove() compares the opened block with it byte for byte.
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
    // Success only means that the RSA steps ran. A wrong key can still yield noise, so callers
    // must follow with zet_ctrl_blk_check().
    return zet_rsa_unseal_chunks(key, blk, ctrl_blk::size);
}

namespace {

// Everything of the input that reaches the output goes into the digest, so any changed byte gives
// another key and IV; the stored payload is read a second time for it.
int derive_key_and_iv(const zet_bl3_enc_request& request, const uint8_t first[sector], const zet_bulk_source& payload,
                      uint8_t aes[aes_record_size])
{
    zet_sha256 sha;
    // The compression flag is hashed too, so the same input stored plain and packed gets different
    // keys.
    const uint8_t compress = request.compress_lz4 ? 1 : 0;
    sha.update(&compress, 1);
    // A leading image header is skipped in the payload, so it is bound to the key only through
    // this sector.
    sha.update(first, sector);
    if (int ret = zet_bulk_each(payload, payload.size(), [&](uint8_t* p, size_t n) {
            sha.update(p, n);
            return 0;
        }))
        return ret;
    uint8_t digest[32];
    sha.finish(digest);
    // Separate labels make key and IV independent outputs of one secret and digest.
    if (int ret = zet_derive_bytes(request.derive_secret, 32, "bl3 payload aes key", digest, aes, aes_key_size))
        return ret;
    return zet_derive_bytes(request.derive_secret, 32, "bl3 payload aes iv", digest, aes + aes_key_size,
                            aes_record_size - aes_key_size);
}

}  // namespace

int zet_bl3_encrypt_stream(const zet_bulk_source& input, const zet_bl3_enc_request& request, zet_fill_source& fill,
                           zet_bulk_sink& out, bool* already_encrypted, uint8_t* ctrl_out)
{
    if (already_encrypted) *already_encrypted = false;
    uint8_t first[sector];
    if (int ret = input.read(0, first, sizeof first)) return ret;  // a shorter input reads as zero-filled
    // Input that already starts with a plain control block is not encrypted again. The call
    // returns 0 with nothing written, so a caller must look at the flag to tell this from a
    // finished file.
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
    // With a secret, equal input and settings give the same key and IV; without one both are
    // random.
    if (request.derive_secret) {
        if (int ret = derive_key_and_iv(request, first, payload, aes)) return ret;
    } else if (zet_keygrade_random(aes, sizeof aes) != 0) {
        return ZET_E_BL3ENC_RANDOM;
    }
    // A key given by the caller replaces only the first 32 bytes; the IV remains the derived or
    // random one.
    if (request.aes_key) memcpy(aes, request.aes_key, aes_key_size);
    // Rounds up to whole sectors: 1000 bytes become 1024, while 512 stay 512.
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
    // All three lengths count the rounded size, so the padding is hashed and encrypted like the
    // payload.
    for (size_t field : {ctrl_blk::payload_len, ctrl_blk::digest_len, ctrl_blk::encrypted_len})
        put_le32(blk + field, uint32_t(stored));
    put_le32(blk + ctrl_blk::block_size_word, ctrl_blk::block_size_value);
    if (has_header) memcpy(blk + ctrl_blk::header_copy, first, image_header::size);
    memcpy(blk + ctrl_blk::aes_record, aes, aes_record_size);
    const uint8_t placeholder[ctrl_blk::size] = {};
    // The sink may already hold data, so the place of the block is remembered for the patch at the
    // end.
    const long long start = out.position();
    if (int ret = out.write(placeholder, sizeof placeholder)) return ret;
    zet_cbc_proof cbc;
    if (int ret = cbc.start(aes, aes + aes_key_size, ZET_E_BL3ENC_AES, request.name)) return ret;
    zet_sha256 sha;
    uint8_t moved[sector];
    if (int ret = zet_bulk_each(payload, stored, [&](uint8_t* p, size_t n) {
            return cbc.encrypt(p, n, [&](const uint8_t* made, size_t m, long long at) {
                // Hashing happens before the reordering, so the digest covers the ciphertext in
                // payload order and not in file order.
                sha.update(made, m);
                // The first sector goes behind the last one; a piece is never shorter than it.
                const size_t skip = at == 0 ? sector : 0;
                // With 1024 stored bytes, 512 to 1023 are written here and 0 to 511 after the
                // loop. With 512, nothing is written here and the file is the block and that one
                // sector.
                if (at == 0) memcpy(moved, made, sector);
                return out.write(made + skip, m - skip);
            });
        }))
        return ret;
    if (int ret = out.write(moved, sizeof moved)) return ret;
    if (zet_set_blk_time_stamp(0, blk) != 0) return ZET_E_BL3ENC_STAMP;
    sha.finish(blk + ctrl_blk::digest);
    // A caller that asks for the block gets it here, and the file keeps its zero placeholder until
    // the caller puts a block there.
    if (ctrl_out) {
        memcpy(ctrl_out, blk, sizeof blk);
        return 0;
    }
    return out.patch(start, blk, sizeof blk);
}

int zet_bl3_encrypt(std::span<const uint8_t> input, const zet_bl3_enc_request& request, zet_fill_source& fill,
                    std::vector<uint8_t>& out, bool* already_encrypted)
{
    // Building in a local vector keeps `out` unchanged on failure, and also when the flag reports
    // input that was already encrypted.
    std::vector<uint8_t> file;
    zet_bulk_sink sink(file);
    if (int ret = zet_bl3_encrypt_stream(zet_bulk_source(input), request, fill, sink, already_encrypted)) return ret;
    if (!already_encrypted || !*already_encrypted) out = std::move(file);
    return 0;
}

namespace {

}  // namespace

int zet_sealed_file_open(const uint8_t* key, uint8_t* d, size_t size, uint8_t* blk, int& check)
{
    // The value -1 tells the caller that the block check was not reached.
    check = -1;
    // Unsealing works on whole chunks of the key length, which must divide the block.
    const uint32_t words = rsa_key_words(key);
    if (!zet_sealable_key_length(4 * size_t(words))) return ZET_E_SECOND_GEN_KEY_SIZE;
    if (size < ctrl_blk::size) return ZET_E_SECOND_GEN_SHORT;

    memcpy(blk, d, ctrl_blk::size);
    // A block that passes before unsealing was never sealed, so it is refused rather than accepted
    // as a signed one.
    if (zet_ctrl_blk_check(blk) == 0) return ZET_E_SECOND_GEN_PLAIN;
    uint32_t ws[verifier_key::max_workspace_words];
    for (size_t at = 0; at < ctrl_blk::size; at += 4 * size_t(words))
        if (mod_pow_F4(key, blk + at, ws) != 0) return ZET_E_SECOND_GEN_UNSEAL;
    check = zet_ctrl_blk_check(blk);
    if (check != 0) return check;

    // The first payload sector was moved behind the last one; put it back in front for the digest.
    const uint32_t p = get_le32(blk + ctrl_blk::payload_len);
    // The sum is made in 64 bits, since a length near the 32-bit limit would wrap and pass the
    // test.
    if (uint64_t(p) + ctrl_blk::size > size) return ZET_E_SECOND_GEN_PAYLOAD_RANGE;
    // For a 1536-byte file p is 1024: the sector at 1024 moves to 0, over the sealed block, and
    // the payload then lies in one piece from 0 to 1023. The caller's buffer is changed by this,
    // and the block survives only in `blk`.
    memmove(d, d + p, ctrl_blk::size);
    memset(d + p, 0xAA, ctrl_blk::size);

    const uint32_t digest_len = get_le32(blk + ctrl_blk::digest_len);
    if (digest_len > size) return ZET_E_SECOND_GEN_DIGEST_RANGE;
    // Payload bytes the digest leaves out would be bound by nothing.
    if (digest_len != p) return ZET_E_SECOND_GEN_DIGEST_SHORT;
    uint8_t digest[32];
    zet_sha256_digest(d, digest_len, digest);
    return memcmp(digest, blk + ctrl_blk::digest, 32) != 0 ? ZET_E_SECOND_GEN_DIGEST : 0;
}

bool zet_stage_probe::nested(std::span<const uint8_t> payload, const uint8_t* aes)
{
    const char* kind = kind_of ? kind_of(payload, aes) : nullptr;
    if (!kind) return false;
    found = kind;
    reporter.say("zet log : the payload is %s, signed or encrypted twice!\n", kind);
    return true;
}

int zet_sealed_payload_check(const uint8_t* payload, size_t size, const uint8_t* blk, zet_stage_probe& nested)
{
    // An unencrypted payload is examined as it stands, with no AES record to pass on.
    if (get_le16(blk + ctrl_blk::encrypted_flag) == 0)
        return nested.nested({payload, size}, nullptr) ? ZET_E_SECOND_GEN_NESTED : 0;
    // The length comes from the block, so it must fit the payload and be whole AES blocks before
    // use. Decryption works on a copy, which leaves the caller's payload encrypted.
    const uint32_t len = get_le32(blk + ctrl_blk::encrypted_len);
    if (len > size || len % 16) return ZET_E_SECOND_GEN_AES_RANGE;
    std::vector<uint8_t> plain(payload, payload + size);
    if (zet_aes256_cbc_decrypt_record(blk + ctrl_blk::aes_record, plain.data(), len) != 0) return ZET_E_SECOND_GEN_AES;
    return nested.nested(plain, blk + ctrl_blk::aes_record) ? ZET_E_SECOND_GEN_NESTED : 0;
}

int zet_bl3_decrypt(std::span<const uint8_t> file, std::vector<uint8_t>& payload)
{
    // The smallest file is the control block and one payload sector; the block must already be
    // unsealed, as its fields are read directly.
    if (file.size() % sector || file.size() < 2 * sector) return ZET_E_BL3DEC_SIZE;
    const uint8_t* blk = file.data();
    const size_t body = file.size() - sector;
    const uint32_t encrypted = get_le32(blk + ctrl_blk::encrypted_len);
    if (encrypted % 16 || encrypted > body) return ZET_E_BL3DEC_AES;

    std::vector<uint8_t> plain(body);
    // The first payload sector is taken from the very end of the file, so bytes appended behind it
    // would break the order. For 1536 bytes, body is 1024 and the sector at 1024 goes to the
    // front.
    memcpy(plain.data(), file.data() + body, sector);
    memcpy(plain.data() + sector, file.data() + sector, body - sector);
    // A zero encrypted length means that the payload is only put back in order. Any padding stays
    // in the result, as no shorter length is recorded.
    if (encrypted && zet_aes256_cbc_decrypt_record(blk + ctrl_blk::aes_record, plain.data(), encrypted) != 0)
        return ZET_E_BL3DEC_AES;
    payload = std::move(plain);
    return 0;
}

int zet_ctrl_blk_digest_check(const uint8_t* blk, std::span<const uint8_t> body)
{
    // The digest covers the stored payload in payload order: its first sector lies behind the last.
    const uint32_t p = get_le32(blk + ctrl_blk::payload_len);
    const uint32_t digest_len = get_le32(blk + ctrl_blk::digest_len);
    // A length under one sector would make the subtractions below wrap, so it is refused first.
    // Here the digest may cover less than the payload, whereas zet_sealed_file_open() demands
    // equal lengths.
    if (p < ctrl_blk::size || p > body.size() || digest_len > p) return ZET_E_SECOND_GEN_DIGEST_RANGE;
    std::vector<uint8_t> ordered(p);
    memcpy(ordered.data(), body.data() + p - ctrl_blk::size, ctrl_blk::size);
    memcpy(ordered.data() + ctrl_blk::size, body.data(), p - ctrl_blk::size);
    uint8_t digest[32];
    zet_sha256_digest(ordered.data(), digest_len, digest);
    return memcmp(digest, blk + ctrl_blk::digest, 32) == 0 ? 0 : ZET_E_SECOND_GEN_DIGEST;
}

void zet_bl3_encrypted_describe(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& r,
                                zet_describe_end file_end)
{
    r.kind = "bl3x-encrypted";
    // A control block is the second generation's form: the third signs a signature block instead,
    // and a second-generation boot loader seals files of this form as its FIP area and entries.
    r.generation = 2;
    const uint8_t* blk = file.data();
    const uint32_t p = get_le32(blk + ctrl_blk::payload_len);
    r.part("control block", 0, ctrl_blk::size);
    r.number("payload_length", p);
    r.field("payload_digest", zet_info_hex(blk + ctrl_blk::digest, 32));
    r.number("digest_length", get_le32(blk + ctrl_blk::digest_len));
    r.number("encrypted_length", get_le32(blk + ctrl_blk::encrypted_len));
    zet_info_key aes;
    aes.role = "aes";
    // The report shows a SHA-256 of the AES key, so the key itself does not get printed.
    aes.fingerprint = zet_info_sha256_hex(blk + ctrl_blk::aes_record, 32);
    r.keys.push_back(aes);
    // Both limits must hold before the payload is touched; otherwise the report ends here with
    // what the block alone could tell.
    if (uint64_t(p) + ctrl_blk::size > file.size() || p < ctrl_blk::size) {
        zet_info_truncated(r, uint64_t(p) + ctrl_blk::size, file.size());
        return;
    }
    r.part("payload", ctrl_blk::size, p, get_le16(blk + ctrl_blk::encrypted_flag) != 0);
    r.check("payload digest", zet_ctrl_blk_digest_check(blk, file.subspan(ctrl_blk::size)));
    std::vector<uint8_t> plain;
    // The file is cut at the end the block gives, because zet_bl3_decrypt() looks for the first
    // sector in the last 512 bytes. Anything behind that point is left to `file_end`.
    const int ret = zet_bl3_decrypt(file.first(ctrl_blk::size + p), plain);
    r.check("payload decrypts with the block's AES key", ret);
    if (ret == 0 && zet_info_lz4c_at(plain, 0)) r.field("compression", "lz4");
    file_end(file, uint64_t(p) + ctrl_blk::size, keys, r, "file ends where its control block says");
}

int zet_stored_payload(const zet_bulk_source& input, long long skip, bool compress, const zet_payload_limits& limits,
                       zet_fill_source& fill, std::vector<uint8_t>& packed, zet_bulk_source& payload)
{
    payload = input.range(skip, input.size() - skip);
    // An input no longer than the skipped header leaves nothing to store and counts as empty.
    if (payload.size() <= 0) return limits.empty_code;
    if (payload.size() > limits.max) return limits.large_code;
    if (!compress) return 0;
    // Compression needs the whole payload in memory, so the size limit is applied before this
    // allocation.
    std::vector<uint8_t> plain(size_t(payload.size()));
    if (int ret = payload.read(0, plain.data(), plain.size())) return ret;
    if (int ret = zet_lz4c_form(plain, fill, packed)) return ret;
    // The packed bytes live in the caller's vector, so they outlast this function along with the
    // source made from them.
    payload = zet_bulk_source(packed);
    // The limit is tested again because data that does not compress well can come out larger than
    // it went in.
    return payload.size() > limits.max ? limits.large_code : 0;
}
