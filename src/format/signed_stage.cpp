// SPDX-License-Identifier: Apache-2.0
// Signed and encrypted BL2, BL30 and BL40 files. One signer serves all three: they share the front
// area, the signed image header, the key area and the digest, and differ only in how long the
// payload is.
#include "format/signed_stage.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "format/boot_errors.h"
#include "format/boot_loader_check.h"
#include "format/key_record.h"
#include "keys/output_proof.h"
#include "keys/signer.h"
#include "crypto/crypto.h"
#include "crypto/rsa_verify.h"
#include "util/failure.h"
#include "util/le_bytes.h"
#include "util/test_hooks.h"
#include "util/util_errors.h"
#include "verify/verify_errors.h"
#include "format/boot_loader_check.h"
#include "format/key_package.h"

namespace {

namespace layout {
constexpr uint32_t key_mode_key_area = signed_image::key_area_size;  // 1256: record header + key data
// Without a key record the key area reaches up to the payload at file offset 4096.
constexpr uint32_t digest_only_key_area =
    signed_stage::payload_at - uint32_t(signed_image::front_size) - signed_image::key_area_offset;  // 3504
constexpr uint32_t digest_size = 32;
// Skipping S sectors starts the second digest range at image offset 512 * S - 16, which is the
// file's sector boundary 512 * S: the range starts behind the header, so 80 bytes less are left out.
constexpr uint32_t sector_skip_bias = signed_image::header_size + uint32_t(signed_image::front_size);
// The signed keymax file's byte that holds the low byte of its signing key's word count (32, 64 or
// 128 for 1024-, 2048- and 4096-bit keys): the last key data item, behind the descriptors, N, E,
// R^2 and -N^-1 (N and R^2 take 512 bytes for every key up to 4096 bits, E and -N^-1 four).
constexpr size_t keymax_key_words = signed_image::front_size + signed_image::key_data_offset +
                                    key_data::desc_block_third_generation + 2 * key_data::min_modulus_item + 2 * 4;
static_assert(keymax_key_words == 1712);
constexpr size_t key_data_buffer = 8192;

// Check values: the key area offset and the key record's data offset. The log line of a failed check
// calls them ch1 and chk3 (and the mirrored data offset chk4), the words earlier releases printed.
constexpr size_t key_area_offset_at = offsetof(sig_image_hdr, key_offset);  // 36
constexpr size_t key_data_offset_at =
    signed_image::key_area_offset + offsetof(key_record_hdr, body) + offsetof(key_record_body, data_offset);  // 600
constexpr uint16_t key_data_offset_value =
    uint16_t(signed_image::key_data_offset + key_data::desc_block_third_generation);  // 664
// A key-mode image starts behind the signed keymax, a digest-only one behind the 16 random bytes.
// Digest-only images repeat the check values at the file positions key-mode files have them.
constexpr size_t key_mode_shift = keymax::signed_file_size - signed_image::front_size;           // 2248
constexpr size_t key_area_offset_mirror_at = key_area_offset_at + key_mode_shift;                // 2284
constexpr size_t key_data_offset_mirror_at = key_data_offset_at + key_mode_shift;                // 2848
}  // namespace layout

using signed_stage::aes_unit;
constexpr size_t aes_block = 16;

// Every unit of `unit` bytes starts its own AES-256-CBC chain from a zero IV.
int crypt_units(std::span<uint8_t> file, const uint8_t key[32], size_t unit, int align_code, int io_code, bool encrypt)
{
    if (file.size() % aes_block) return align_code;
    zet_aes256_cbc aes;
    if (aes.set_key(key, encrypt) != 0) return io_code;
    for (size_t u = 0; u < file.size(); u += unit) {
        uint8_t iv[16] = {};
        if (aes.crypt(iv, file.data() + u, file.data() + u, std::min(file.size() - u, unit)) != 0) return io_code;
    }
    return 0;
}

}  // namespace

zet_stage_form zet_stage_recognise(std::span<const uint8_t> file, int kind, std::span<const uint8_t> aes_key)
{
    // The first signed image header: the stage's own in a digest-only file, the keymax's in front
    // of a key-mode one. It lies in the first AES unit of every kind, which starts from a zero IV.
    constexpr size_t head = signed_image::front_size + sizeof(sig_image_hdr);
    if (file.size() < head) return zet_stage_form::unknown;
    uint8_t front[head];
    memcpy(front, file.data(), sizeof front);
    auto form = [&](bool encrypted) {
        sig_image_hdr hdr;
        memcpy(&hdr, front + signed_image::front_size, sizeof hdr);
        if (!zet_is_signed_image_hdr(hdr)) return zet_stage_form::unknown;
        if (hdr.sig_type == 0) return encrypted ? zet_stage_form::encrypted_digest_only : zet_stage_form::digest_only;
        return encrypted ? zet_stage_form::encrypted_key_mode : zet_stage_form::key_mode;
    };
    if (zet_stage_form f = form(false); f != zet_stage_form::unknown || aes_key.size() != 32) return f;

    uint8_t key[32];
    if (kind == signed_stage::kind_bl40)
        zet_sha256_digest(aes_key.data(), 16, key);
    else
        memcpy(key, aes_key.data(), sizeof key);
    zet_aes256_cbc aes;
    uint8_t iv[16] = {};
    if (aes.set_key(key, false) != 0 || aes.crypt(iv, front, front, sizeof front) != 0) return zet_stage_form::unknown;
    return form(true);
}

const char* zet_stage_form_words(zet_stage_form form)
{
    switch (form) {
    case zet_stage_form::unknown: return "no signed stage file (a raw binary, or a file encrypted with another AES key)";
    case zet_stage_form::digest_only: return "a digest-only signed stage file";
    case zet_stage_form::key_mode: return "a key-mode signed stage file that is not encrypted";
    case zet_stage_form::encrypted_digest_only: return "an encrypted digest-only signed stage file";
    case zet_stage_form::encrypted_key_mode: return "a stage file signed and encrypted with the key package";
    }
    return "";
}

int zet_stage_sign(const zet_stage_sign_request& req, zet_fill_source& fill, std::vector<uint8_t>& result,
                   const zet_reporter& reporter)
{
    const bool bl2 = req.kind == signed_stage::kind_bl2;
    if (!bl2 && req.kind != signed_stage::kind_bl30 && req.kind != signed_stage::kind_bl40) return ZET_E_STAGE_KIND;
    const bool key_mode = req.key != nullptr;
    if (key_mode && req.skip_sectors != 0) return ZET_E_STAGE_SKIP_WITH_KEY;
    if (req.skip_sectors > signed_stage::max_skip_sectors) return ZET_E_STAGE_SKIP_RANGE;
    if (key_mode && req.keymax.size() != keymax::signed_file_size) return ZET_E_STAGE_KEYMAX_READ;

    uint32_t payload_len = signed_stage::payload_room;
    if (!bl2) {
        const size_t rounded =
            (req.input.size() + signed_stage::payload_unit - 1) / signed_stage::payload_unit * signed_stage::payload_unit;
        if (rounded > signed_stage::payload_room) return ZET_E_STAGE_TOO_LONG;
        payload_len = uint32_t(rounded);
    }

    // The random front bytes are drawn before the key record's stamp. In key mode they stand in
    // place of the signed keymax's first bytes.
    std::vector<uint8_t> front(signed_image::front_size);
    for (auto& b : front) b = fill.next_byte();
    if (key_mode) {
        front.insert(front.end(), req.keymax.begin() + signed_image::front_size, req.keymax.end());
        const uint8_t words = req.keymax[layout::keymax_key_words];
        if (words != 32 && words != 64 && words != 128) return ZET_E_STAGE_KEYMAX_KEYLEN;
    }

    // Room for a signed image header at offset 16 whatever the payload length, so an input that is
    // itself a signed stage file is recognised and gives up its payload instead of being nested.
    std::vector<uint8_t> payload(signed_stage::bl2_file_size);
    auto take = [&](size_t from) {
        std::fill(payload.begin(), payload.end(), uint8_t(0));
        if (from < req.input.size())
            memcpy(payload.data(), req.input.data() + from, std::min<size_t>(req.input.size() - from, payload_len));
    };
    take(0);
    sig_image_hdr nested;
    memcpy(&nested, payload.data() + signed_image::front_size, sizeof nested);
    const bool resigned = zet_is_signed_image_hdr(nested);
    if (resigned) take(signed_stage::payload_at);
    // BL2's payload room is fixed: a longer binary (or a longer file behind a signed front) would
    // lose its end.
    if (bl2 && req.input.size() > (resigned ? signed_stage::bl2_file_size : signed_stage::payload_room))
        return ZET_E_STAGE_BL2_TOO_LONG;

    key_record_hdr rec;
    zet_place_key_record(&rec);
    std::vector<uint8_t> key_data(layout::key_data_buffer);
    size_t key_data_len = 0;
    uint32_t skip, key_area;
    if (key_mode) {
        int built = zet_build_key_record(zet_key_generation::third, 0, req.key->bytes(), key_data.data(), &rec,
                                         int(signed_image::key_data_offset), &fill);
        if (rec.key_type == 0 || built <= 0) {
            reporter.say("zet log : error! Illegal key [%s], no key record can be made of it!\n", req.key_name);
            return ZET_E_STAGE_KEY_RECORD;
        }
        key_data_len = size_t(built);
        size_t rounded = (key_data_len + 15) & ~size_t(15);
        if (rounded > signed_image::key_data_room || req.key->length() > signed_image::sig_slot) {
            reporter.say("zet log : error! Illegal key [%s], it does not fit the key area!\n", req.key_name);
            return ZET_E_STAGE_KEY_TOO_LARGE;
        }
        skip = uint32_t(req.key->length());
        key_area = layout::key_mode_key_area;
    } else {
        skip = req.skip_sectors == 0 ? layout::digest_size
                                     : signed_stage::payload_unit * req.skip_sectors - layout::sector_skip_bias;
        key_area = layout::digest_only_key_area;
    }

    sig_image_hdr hdr = {};
    hdr.magic = signed_image_magic;
    hdr.header_length = signed_image::header_size;
    hdr.fixed10 = hdr.fixed11 = 1;
    hdr.sig_type = key_mode ? 1 : 0;
    hdr.sig_offset = signed_image::header_size;
    hdr.sig_length = signed_image::sig_slot;
    hdr.range2_start = signed_image::header_size + skip;
    hdr.key_type = key_mode ? rec.key_type : 0;
    hdr.key_offset = signed_image::key_area_offset;
    hdr.key_length = key_area;
    hdr.payload_offset = signed_image::key_area_offset + key_area;
    hdr.payload_length = payload_len;
    hdr.total_length = signed_image::header_size + signed_image::sig_slot + key_area + payload_len;
    hdr.range2_length = hdr.total_length - hdr.range2_start;

    std::vector<uint8_t> image(hdr.total_length);
    memcpy(image.data(), &hdr, sizeof hdr);
    if (key_mode) {
        memcpy(image.data() + signed_image::key_area_offset, &rec, sizeof rec);
        memcpy(image.data() + signed_image::key_data_offset, key_data.data(), key_data_len);
    }
    memcpy(image.data() + hdr.payload_offset, payload.data(), payload_len);

    if (key_mode) {
        uint32_t key_area_offset = get_le32(image.data() + layout::key_area_offset_at);
        if (key_area_offset != signed_image::key_area_offset) {
            reporter.say("zet log : sig fail! Ln=%d ch1=0x%x\n", ZET_E_STAGE_KEY_AREA_OFFSET, key_area_offset);
            return ZET_E_STAGE_KEY_AREA_OFFSET;
        }
        uint16_t key_data_offset = get_le16(image.data() + layout::key_data_offset_at);
        if (key_data_offset != layout::key_data_offset_value) {
            // A short BL30/BL40 image ends before the place the mirrored value is read from.
            uint16_t mirrored = layout::key_data_offset_mirror_at + 2 <= image.size()
                                    ? get_le16(image.data() + layout::key_data_offset_mirror_at)
                                    : 0;
            reporter.say("zet log : sig fail! Ln=%d chk3=0x%x chk4 = 0x%x\n", ZET_E_STAGE_KEY_DATA_OFFSET, key_data_offset,
                   mirrored);
            return ZET_E_STAGE_KEY_DATA_OFFSET;
        }
    } else {
        put_le32(image.data() + layout::key_area_offset_mirror_at, signed_image::key_area_offset);
        put_le16(image.data() + layout::key_data_offset_at, layout::key_data_offset_value);
        put_le16(image.data() + layout::key_data_offset_mirror_at, layout::key_data_offset_value);
    }

    uint8_t digest[layout::digest_size];
    if (!zet_signed_image_digest(image, hdr, digest))
        return zet_fail_what(ZET_E_STAGE_SIGN, "the signed image's second range lies outside it");
    if (key_mode) {
        const zet_signer signer = req.key->signer();
        if (int ret = signer.sign(digest, image.data() + signed_image::header_size))
            return zet_signer_failure(ret, ZET_E_STAGE_SIGN);
    } else {
        memcpy(image.data() + signed_image::header_size, digest, sizeof digest);
    }

    front.insert(front.end(), image.begin(), image.end());
    result = std::move(front);
    return 0;
}

namespace {

int stage_crypt(std::span<uint8_t> file, int kind, const uint8_t key[32], bool encrypt)
{
    switch (kind) {
    case signed_stage::kind_bl2:
        if (file.size() < signed_stage::bl2_file_size) return ZET_E_AES_LENGTH;
        // One chain over the signed part, which is whole AES blocks.
        return crypt_units(file.first(signed_stage::bl2_file_size), key, signed_stage::bl2_file_size, ZET_E_AES_IO,
                           ZET_E_AES_IO, encrypt);
    case signed_stage::kind_bl30:
        return crypt_units(file, key, aes_unit, ZET_E_AES_UNIT_ALIGN, ZET_E_AES_UNIT_IO, encrypt);
    case signed_stage::kind_bl40: {
        uint8_t derived[32];
        zet_sha256_digest(key, 16, derived);
        return crypt_units(file, derived, aes_unit, ZET_E_AES_DERIVED_UNIT_ALIGN, ZET_E_AES_DERIVED_UNIT_IO, encrypt);
    }
    default: return ZET_E_ENC_KIND;
    }
}

}  // namespace

int zet_stage_encrypt(std::span<uint8_t> file, int kind, const uint8_t key[32])
{
    return stage_crypt(file, kind, key, true);
}

int zet_stage_decrypt(std::span<uint8_t> file, int kind, const uint8_t key[32])
{
    return stage_crypt(file, kind, key, false);
}

int zet_stage_encrypt_proof(std::span<uint8_t> encrypted, int kind, const uint8_t key[32],
                            const uint8_t plain_digest[32], const std::string& output)
{
    ZET_TEST_HOOK(zet_output_fault::damage(encrypted));
    std::vector<uint8_t> opened(encrypted.begin(), encrypted.end());
    uint8_t digest[32];
    if (zet_stage_decrypt(opened, kind, key) != 0)
        return zet_output_unproven(ZET_E_ENC_UNPROVEN, "it does not decrypt", output);
    zet_sha256_digest(opened.data(), opened.size(), digest);
    if (memcmp(digest, plain_digest, sizeof digest) != 0)
        return zet_output_unproven(ZET_E_ENC_UNPROVEN,
                                   "decrypted again, its SHA-256 is not that of the signed stage file it was made from",
                                   output);
    return 0;
}

int zet_stage_sign_proof(std::span<uint8_t> signed_file, const zet_signer& signer, std::span<const uint8_t> keymax,
                         const std::string& output)
{
    ZET_TEST_HOOK(zet_output_fault::damage(signed_file));
    zet_artefact_keys keys;
    keys.keymax = keymax;
    keys.user_key = signer.verifier_key;
    zet_artefact_result result;
    if (int ret = zet_signed_stage_check(signed_file, keys, result, zet_reporter::quiet()))
        return zet_output_unproven(ZET_E_STAGE_UNPROVEN,
                                   std::string("the ") + result.failed_part() + " check fails with code " +
                                       std::to_string(ret),
                                   output);
    return 0;
}

int zet_stage_digest_proof(std::span<uint8_t> signed_file, const std::string& output)
{
    ZET_TEST_HOOK(zet_output_fault::damage(signed_file));
    zet_artefact_result result;
    if (int ret = zet_digest_only_stage_check(signed_file, result))
        return zet_output_unproven(ZET_E_STAGE_DIGEST_UNPROVEN,
                                   std::string("the ") + result.failed_part() + " check fails with code " +
                                       std::to_string(ret),
                                   output);
    return 0;
}

namespace {

using bytes = std::vector<uint8_t>;


// An encrypted signed stage file opened the way its encryptor closed it: --bl2enc encrypts the
// first 65536 bytes as one chain, --bl30enc the whole file in 2048-byte units, --bl40enc likewise
// with a key derived from the AES key. The keymax the file carries tells them apart, as it is the
// given one wherever the file is good.
int open_stage_file(bytes& d, const zet_artefact_keys& keys)
{
    if (!keys.aes) return ZET_E_ART_NEEDS_AES;
    if (d.size() % 16) return ZET_E_ART_DECRYPT;
    uint8_t bl40_key[32];
    zet_sha256_digest(keys.aes, 16, bl40_key);
    const struct {
        const uint8_t* key;
        size_t len, unit;
    } ways[] = {{keys.aes, std::min<size_t>(d.size(), signed_stage::bl2_file_size), signed_stage::bl2_file_size},
                {keys.aes, d.size(), aes_unit},
                {bl40_key, d.size(), aes_unit}};
    int found = -1;
    bytes plain;
    for (size_t i = 0; i < std::size(ways) && found < 1; ++i) {
        bytes t = d;
        if (zet_artefact_decrypt(ways[i].key, t.data(), ways[i].len, ways[i].unit) != 0) continue;
        if (!zet_signed_image_at(t.data(), t.size(), signed_image::front_size)) continue;
        const bool same_keymax = std::equal(t.begin() + signed_image::front_size, t.begin() + keymax::signed_file_size,
                                            keys.keymax.begin() + signed_image::front_size);
        if (found < 0 || same_keymax) {
            plain = std::move(t);
            found = same_keymax;
        }
    }
    if (found < 0) return ZET_E_ART_DECRYPT;
    d = std::move(plain);
    return 0;
}

// The steps the key-mode check and the description take alike over a stage file in the clear `d`.

// The chain of signed images from the one at 16: a digest-only image, or the signed keymax and the
// stage's image behind it. `entry` ends as the payload offset from 16, `signer` as the key data
// that verified the stage's image (null for a digest-only one).
int stage_chain(std::span<const uint8_t> d, uint32_t& entry, const uint8_t*& signer, const zet_reporter& reporter)
{
    return zet_sig_check_chain(d.data() + sigchk::bl2_image, d.size() - sigchk::bl2_image, nullptr, &entry, &signer,
                               reporter);
}

// The key that verified the image is the key data the image's own key record carries.
int signer_place_code(std::span<const uint8_t> d, const uint8_t* signer)
{
    return signer == d.data() + sigchk::bl2_key ? 0 : ZET_E_ART_KEY_PLACE;
}

// The key that verified the image is the package's user key (verifier key data).
int package_signer_code(const uint8_t* signer, const uint8_t* user_key)
{
    return std::memcmp(signer, user_key, verifier_key::size) == 0 ? 0 : ZET_E_ART_NOT_PACKAGE_KEY;
}

// A payload that is itself a stage file (in the clear or under `aes`) was signed twice.
int nested_payload_code(std::span<const uint8_t> d, uint64_t payload_at, const uint8_t* aes)
{
    const bool nested = payload_at <= d.size() && zet_stage_file_kind(d.subspan(size_t(payload_at)), aes) != nullptr;
    return nested ? ZET_E_ART_NESTED : 0;
}

}  // namespace

bool zet_stage_parse(std::span<const uint8_t> file, zet_stage_view& view)
{
    view = zet_stage_view();
    view.image_at = signed_image::front_size;
    view.need = signed_image::front_size + sizeof(sig_image_hdr);
    if (file.size() < view.need) return false;
    std::memcpy(&view.image, file.data() + view.image_at, sizeof view.image);
    view.key_mode = view.image.sig_type != 0;
    if (view.key_mode) {
        // The header at 16 is the signed keymax's; the stage's own follows the keymax.
        view.image_at = keymax::signed_file_size;
        view.need = keymax::signed_file_size + sizeof(sig_image_hdr);
        if (file.size() < view.need) return false;
        std::memcpy(&view.image, file.data() + view.image_at, sizeof view.image);
    }
    view.end = view.image_at + uint64_t(view.image.total_length);
    view.payload_at = view.image_at + uint64_t(view.image.payload_offset);
    view.need = 0;
    return true;
}

int zet_digest_only_stage_check(std::span<const uint8_t> file, zet_artefact_result& result)
{
    result.kind = "digest-only stage file";
    constexpr size_t at = signed_image::front_size;
    if (file.size() < at + signed_image::header_size + layout::digest_size) {
        result.add("layout", ZET_E_ART_SHORT);
        return result.first_failure();
    }
    sig_image_hdr hdr;
    std::memcpy(&hdr, file.data() + at, sizeof hdr);
    const size_t room = file.size() - at;
    int ret = 0;
    if (!zet_is_signed_image_hdr(hdr) || hdr.sig_type != 0 || hdr.range2_start < signed_image::header_size + layout::digest_size)
        ret = ZET_E_CHAIN_MAGIC;
    else if (uint64_t(hdr.range2_start) + hdr.range2_length > room)
        ret = ZET_E_CHAIN_RANGE;
    if (ret == 0) {
        // The digest signing left in the signature slot: over the header and the second range.
        uint8_t digest[layout::digest_size];
        if (!zet_signed_image_digest(file.subspan(at, room), hdr, digest))
            ret = ZET_E_CHAIN_RANGE;
        else if (std::memcmp(digest, file.data() + at + signed_image::header_size, sizeof digest) != 0)
            ret = ZET_E_CHAIN_DIGEST;
    }
    if (!result.add("digest", ret)) return result.first_failure();
    result.add("size", uint64_t(hdr.total_length) == room ? 0 : ZET_E_ART_SIZE);
    return result.first_failure();
}

int zet_clear_stage_file_check(std::span<const uint8_t> file, bool padded)
{
    constexpr size_t at = signed_image::front_size;
    if (file.size() < at + signed_image::header_size + layout::digest_size) return ZET_E_CHAIN_SHORT;
    zet_stage_view view;
    if (!zet_stage_parse(file, view)) return ZET_E_CHAIN_SHORT;
    uint32_t entry = 0;
    if (int ret = zet_sig_check_chain(file.data() + at, file.size() - at, nullptr, &entry, nullptr, zet_reporter::quiet()))
        return ret;
    // Where the signed image ends: its own header, behind the keymax in key mode.
    const uint64_t end = view.end;
    if (end == file.size()) return 0;
    if (!padded || end > file.size()) return ZET_E_ART_SIZE;
    return std::all_of(file.begin() + long(end), file.end(), [](uint8_t b) { return b == 0; }) ? 0
                                                                                             : ZET_E_THIRD_GEN_BL30_PADDING;
}

int zet_signed_stage_check(std::span<const uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result,
                           const zet_reporter& reporter)
{
    result.kind = "signed stage file";
    if (!zet_artefact_keymax_part(result, keys)) return result.first_failure();
    if (file.size() < keymax::signed_file_size + signed_image::header_size) {
        result.add("layout", ZET_E_ART_SHORT);
        return result.first_failure();
    }
    bytes d(file.begin(), file.end());
    if (!zet_signed_image_at(d.data(), d.size(), signed_image::front_size)) {
        result.kind = "encrypted signed stage file";
        if (!result.add("decryption", open_stage_file(d, keys))) return result.first_failure();
    }

    // A digest-only file has its image where a signed one has the keymax. The file is long enough
    // for both headers, so it parses.
    zet_stage_view view;
    zet_stage_parse(d, view);
    if (!view.key_mode) {
        // Its digest is checked all the same, so a damaged file is told from one that is only unsigned.
        if (zet_digest_only_stage_check(d, result) != 0) return result.first_failure();
        if (result.add("payload", nested_payload_code(d, view.payload_at, keys.aes)))
            result.add("signed image", ZET_E_ART_UNSIGNED);
        return result.first_failure();
    }
    int ret = zet_keymax_check({d.data(), keymax::signed_file_size}, "the keymax the file carries");
    if (ret == 0) {
        uint8_t mine[32], given[32];
        ret = zet_load_sha2_from_keymax(d.data(), mine, keymax::root);
        if (ret == 0) ret = zet_load_sha2_from_keymax(keys.keymax.data(), given, keymax::root);
        if (ret == 0 && std::memcmp(mine, given, 32) != 0) ret = ZET_E_ART_ROOT_HASH;
    }
    if (!result.add("file keymax", ret)) return result.first_failure();

    uint32_t entry = 1;
    const uint8_t* signer = nullptr;
    ret = stage_chain(d, entry, signer, reporter);
    if (ret == 0 && !signer) ret = ZET_E_ART_UNSIGNED;
    if (ret == 0) ret = signer_place_code(d, signer);
    if (ret == 0 && keys.user_key) ret = package_signer_code(signer, keys.user_key);
    if (!result.add("signed image", ret)) return result.first_failure();

    // The signed image ends the file: its header says how long it is.
    if (!result.add("size", view.end == d.size() ? 0 : ZET_E_ART_SIZE)) return result.first_failure();
    result.add("payload", nested_payload_code(d, sigchk::bl2_image + uint64_t(entry), keys.aes));
    return result.first_failure();
}

// ---- description

namespace {

// The generation a full key record at `at` was built for: five key data items (modulus, exponent,
// R^2, -N^-1, word count) are the third generation's, two (modulus, exponent) the second's. Both
// stage signers write the same bytes; only a key record tells the generation, so a digest-only
// file has none.
int key_record_generation(std::span<const uint8_t> d, size_t at)
{
    if (d.size() < at + sizeof(key_record_hdr) || get_le32(d.data() + at) != key_record_magic) return 0;
    key_record_body body;
    memcpy(&body, d.data() + at + offsetof(key_record_hdr, body), sizeof body);
    if (body.item_count == key_data::items_third_generation) return 3;
    if (body.item_count == key_data::items_second_generation) return 2;
    return 0;
}

struct stage_open {
    bytes plain;
    int kind = -1;  // signed_stage::kind_*, or -1 when nothing opened
    bool encrypted = false;
};

// The file in the clear, or opened with the AES key in the way its kind was encrypted. Only a
// 65536-byte file can be BL2; BL30 and BL40 share the layout and differ only in their key.
stage_open open_stage(std::span<const uint8_t> file, const zet_info_keys& keys)
{
    stage_open s;
    const bool bl2_size = file.size() == signed_stage::bl2_file_size;
    if (zet_info_signed_image_at(file, signed_image::front_size)) {
        s.plain.assign(file.begin(), file.end());
        s.kind = bl2_size ? signed_stage::kind_bl2 : signed_stage::kind_bl30;
        return s;
    }
    if (!keys.aes) return s;
    for (int kind : {signed_stage::kind_bl2, signed_stage::kind_bl30, signed_stage::kind_bl40}) {
        if (kind == signed_stage::kind_bl2 && !bl2_size) continue;
        bytes t(file.begin(), file.end());
        if (zet_stage_decrypt(t, kind, keys.aes) != 0 || !zet_info_signed_image_at(t, signed_image::front_size)) continue;
        s.plain = std::move(t);
        s.kind = kind;
        s.encrypted = true;
        return s;
    }
    return s;
}

const char* stage_kind_name(const stage_open& s)
{
    switch (s.kind) {
    case signed_stage::kind_bl2: return s.encrypted ? "bl2-encrypted" : "bl2";
    case signed_stage::kind_bl40: return "bl40";
    default: return "bl30";
    }
}

void stage_file(std::span<const uint8_t> file, stage_open s, const zet_info_keys& keys, zet_info_report& r,
                zet_stage_file_end file_end)
{
    r.kind = stage_kind_name(s);
    const std::span<const uint8_t> d = s.plain;
    zet_stage_view view;
    const bool whole = zet_stage_parse(d, view);
    const bool key_mode = view.key_mode;
    r.part("front", 0, signed_image::front_size, s.encrypted);
    // open_stage() found the header at 16: only the stage's own header behind a keymax can be cut off.
    if (!whole) {
        zet_info_truncated(r, view.need, d.size());
        return;
    }
    if (key_mode)
        r.part("keymax", signed_image::front_size, keymax::signed_file_size - signed_image::front_size, s.encrypted);
    const size_t image_at = view.image_at;  // the stage's own signed image
    const sig_image_hdr& hdr = view.image;
    const uint64_t end = view.end;
    // A cut BL2 file still says how long it was.
    if (end == signed_stage::bl2_file_size && s.kind == signed_stage::kind_bl30) s.kind = signed_stage::kind_bl2;
    r.kind = stage_kind_name(s);
    if (s.kind == signed_stage::kind_bl30 && !s.encrypted)
        r.field("note", "BL30 and BL40 files share this layout; in the clear they cannot be told apart");
    r.part("signed image", image_at, hdr.total_length, s.encrypted);
    r.field("signature", key_mode ? "RSA PKCS#1 v1.5 over SHA-256" : "SHA-256 digest only");
    if (key_mode) r.generation = key_record_generation(d, image_at + signed_image::key_area_offset);
    if (end > d.size()) {
        zet_info_truncated(r, end, d.size());
        return;
    }
    const uint64_t payload_at = view.payload_at;
    r.part("payload", payload_at, hdr.payload_length, s.encrypted);
    zet_info_payload_fields(r, d, payload_at, hdr.payload_length);

    uint32_t entry = 0;
    const uint8_t* signer = nullptr;
    const std::span<const uint8_t> kmx = d.subspan(0, key_mode ? keymax::signed_file_size : 0);
    if (key_mode) zet_info_describe_keymax(kmx, "keymax ", r);
    const int chain = stage_chain(d, entry, signer, zet_reporter::quiet());
    if (!key_mode) {
        r.check("image digest", chain, "the SHA-256 the header records is that of the signed ranges");
    } else {
        r.check("image signature by a key of the keymax's user matrix", chain);
        if (chain == 0 && signer) {
            r.keys.push_back(zet_info_verifier_key(signer, "image signer", kmx));
            r.check("signing key is the key data at 2928", signer_place_code(d, signer));
            if (keys.user_key) r.check("signed by the package's user key", package_signer_code(signer, keys.user_key));
        }
        zet_info_root_hash_check(r, kmx, keys);
    }
    file_end(file, end, keys, r, "file ends where its signed image ends");
    r.check("payload is no stage file itself", nested_payload_code(d, payload_at, keys.aes));
}

}  // namespace

bool zet_stage_describe(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& report,
                        zet_stage_file_end file_end)
{
    stage_open s = open_stage(file, keys);
    if (s.kind < 0) return false;
    stage_file(file, std::move(s), keys, report, file_end);
    return true;
}
