// SPDX-License-Identifier: Apache-2.0
// eFuse patterns: their building, their encryption under the device-data key, their check and
// their description.
#include "format/efuse_pattern.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "format/efuse_errors.h"
#include "format/key_record.h"
#include "crypto/crypto.h"
#include "util/le_bytes.h"

int zet_efuse_encrypt_buffer(std::span<const uint8_t> plain, const zet_signer& device_key, zet_fill_source& fill,
                             std::vector<uint8_t>& out)
{
    if (plain.empty()) {
        out.clear();
        return 0;
    }
    // No key given: the encryptor draws a fresh AES key and IV, or in a reproducible run derives
    // them from the pattern and a secret only the holder of the device-data key can make.
    zet_secret_bytes file;
    bool already_encrypted = false;
    zet_bl3_enc_request request;
    uint8_t secret[32];
    if (zet_reproducible_run()) {
        if (int ret = zet_signer_derive_secret(device_key, "efuse pattern", secret)) return ret;
        request.derive_secret = secret;
    }
    if (int ret = zet_bl3_encrypt(plain, request, fill, file, &already_encrypted)) return ret;
    if (already_encrypted) {
        // A ready file has its own block sealed, so it must hold that block and whole sectors of
        // payload behind it, as the decryption takes them: cut short, the block ran past the data
        // (a plain check reads a short input as zero-filled), and no device could open the result.
        if (plain.size() < 2 * ctrl_blk::size || plain.size() % ctrl_blk::size) return ZET_E_EFENC_NOT_WHOLE;
        file.assign(plain.begin(), plain.end());
    }
    if (int ret = zet_ctrl_blk_seal_file(file, device_key, fill)) return ret;
    out = std::move(file);
    return 0;
}

int zet_efuse_decrypt_buffer(std::span<const uint8_t> encrypted, mbedtls_rsa_context* device_public_key,
                             std::vector<uint8_t>& plain, uint8_t* ctrl_out)
{
    if (encrypted.empty()) {
        plain.clear();
        return 0;
    }
    if (encrypted.size() < ctrl_blk::size) return ZET_E_EFDEC_SHORT;
    zet_secret_bytes file;
    file.assign(encrypted.begin(), encrypted.end());
    int ret = zet_ctrl_blk_unseal(file.data(), device_public_key);
    // A block sealed with another key, or never sealed, comes out as noise here.
    if (ret == 0 && zet_ctrl_blk_check(file.data()) != 0) ret = ZET_E_EFDEC_CTRL;
    if (ret == 0 && ctrl_out) std::copy_n(file.begin(), ctrl_blk::size, ctrl_out);
    return ret == 0 ? zet_bl3_decrypt(file, plain) : ret;
}

// ---- Building

namespace {

namespace ep = efuse_key_pattern;
namespace pp = password_pattern;
namespace cp = customer_id_pattern;

const zet_password_port ports[] = {
    {"jtag", pp::jtag_bit, 0, pp::jtag_usb_blocks, pp::jtag_usb_digest},
    {"usb", 0, pp::usb_bit, pp::jtag_usb_blocks, pp::jtag_usb_digest},
    {"scan", pp::scan_bit, 0, pp::scan_blocks, pp::scan_digest},
    {"jtagusb", pp::jtag_bit, pp::usb_bit, pp::jtag_usb_blocks, pp::jtag_usb_digest},
};

// Work buffer of the password iteration: chaining value, password, salt.
namespace work {
constexpr size_t chain = 0;
constexpr size_t password = chain + pp::digest_len;
constexpr size_t salt = password + pp::password_len;
constexpr size_t size = salt + pp::salt_len;
}  // namespace work

// The number a 0x-id stands for, read up to the first character that is not a hex digit; 0 when
// the text is no such id (it is then taken as text). At most 16 digits fit the length limit, so
// the value cannot overflow.
uint64_t hex_id(const char* text)
{
    size_t len = strlen(text);
    if (len < cp::hex_min || len > cp::hex_max || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return 0;
    uint64_t value = 0;
    std::from_chars(text + 2, text + len, value, 16);
    return value;
}

}  // namespace

int zet_efuse_key_pattern_build(const zet_efuse_key_request& request, std::vector<uint8_t>& pattern)
{
    pattern.assign(efuse_pattern::size, 0);
    uint8_t* p = pattern.data();
    if (zet_load_sha2_from_keymax(request.keymax.data(), p + ep::root_hash, keymax::root) != 0)
        return ZET_E_EFSGEN_ROOT_HASH;
    p[ep::enable] |= ep::enable_always;
    p[ep::enable_hi] = ep::enable_hi_always;
    p[ep::hash_use] |= ep::hash_use_always;
    if (!request.aes_key.empty()) {
        memcpy(p + ep::aes_key, request.aes_key.data(), ep::aes_key_size);
        p[ep::enable] |= ep::enable_aes;
        p[ep::aes_use] |= ep::aes_use_aes;
    }
    return 0;
}

int zet_efuse_key_pattern_add_m4(std::span<const uint8_t> m4_keymax, std::span<const uint8_t> m4_aes_key,
                                 std::vector<uint8_t>& pattern)
{
    uint8_t* p = pattern.data();
    if (zet_load_sha2_from_keymax(m4_keymax.data(), p + ep::m4_root_hash, keymax::root) != 0)
        return ZET_E_EFSGEN_M4_ROOT_HASH;
    memcpy(p + ep::m4_aes_key, m4_aes_key.data(), ep::m4_aes_key_size);
    p[ep::enable] |= ep::enable_m4_hash | ep::enable_m4_aes;
    p[ep::hash_use] |= ep::hash_use_m4_hash;
    p[ep::aes_use] |= ep::aes_use_m4_aes;
    return 0;
}

const zet_password_port* zet_password_port_find(const char* name)
{
    for (const auto& p : ports)
        if (strcmp(name, p.name) == 0) return &p;
    return nullptr;
}

void zet_password_digest(const char* password, const uint8_t (&salt)[pp::salt_len], uint8_t (&field)[pp::digest_field_size])
{
    uint8_t buf[work::size] = {};
    memcpy(buf + work::password, password, pp::password_len);
    memcpy(buf + work::salt, salt, pp::salt_len);
    for (int i = 0; i < pp::rounds; ++i) zet_sha224_digest(buf, sizeof buf, buf + work::chain);
    std::fill(std::begin(field), std::end(field), 0);
    memcpy(field, buf + work::chain, pp::digest_len);
    explicit_bzero(buf, sizeof buf);
}

void zet_password_pattern_build(const zet_password_port& port, const uint8_t (&field)[pp::digest_field_size],
                                uint8_t (&pattern)[efuse_pattern::size])
{
    std::fill(std::begin(pattern), std::end(pattern), 0);
    put_le32(pattern + efuse_pattern::block_mask, port.blocks);
    pattern[pp::port_byte_6] = port.byte_6;
    pattern[pp::port_byte_8] = port.byte_8;
    memcpy(pattern + port.digest_at, field, sizeof field);
}

int zet_customer_id_pattern_build(const char* id, uint8_t (&pattern)[efuse_pattern::size])
{
    std::fill(std::begin(pattern), std::end(pattern), 0);
    put_le32(pattern + efuse_pattern::block_mask, cp::blocks);
    if (uint64_t number = hex_id(id)) {
        put_le64(pattern + cp::id, number);
        return 0;
    }
    const size_t len = strlen(id);
    if (len < cp::text_min || len > cp::id_max) return ZET_E_MKCUSID_INVALID;
    memcpy(pattern + cp::id, id, len);
    return 0;
}

// ---- Reading and checking

bool zet_efuse_pattern_parse(std::span<const uint8_t> pattern, zet_efuse_pattern_view& view)
{
    if (pattern.size() != efuse_pattern::size) return false;
    view.block_mask = get_le32(pattern.data() + efuse_pattern::block_mask);
    view.enable_bits = pattern.subspan(ep::enable, ep::enable_size);
    view.aes_use = pattern.subspan(ep::aes_use, 1);
    view.hash_use = pattern.subspan(ep::hash_use, 1);
    view.aes_key = pattern.subspan(ep::aes_key, ep::aes_key_size);
    view.root_hash = pattern.subspan(ep::root_hash, ep::hash_size);
    view.m4_root_hash = pattern.subspan(ep::m4_root_hash, ep::hash_size);
    return true;
}

namespace {

// What sealing leaves in every control block it seals, wherever the block came from: each
// key-length chunk opens to a leading zero byte, and the header copy is zero (eFuse data has no
// image header). The chunks that hold no checked field are proven by this alone.
bool sealed_chunks_whole(const uint8_t* ctrl, size_t key_length)
{
    for (size_t at = 0; at < ctrl_blk::size; at += key_length)
        if (ctrl[at] != 0) return false;
    const uint8_t* copy = ctrl + ctrl_blk::header_copy;
    return std::all_of(copy, copy + image_header::size, [](uint8_t b) { return b == 0; });
}

}  // namespace

int zet_efuse_pattern_check(std::span<const uint8_t> made, std::span<const uint8_t> pattern,
                            mbedtls_rsa_context* device_public_key)
{
    // A ready pattern that carries its control block in the clear was only sealed: what opens
    // is its own payload.
    zet_secret_bytes opened, expected;
    if (pattern.size() >= ctrl_blk::size && zet_ctrl_blk_check(pattern.data()) == 0) {
        if (zet_bl3_decrypt(pattern, expected) != 0) expected.clear();
    } else {
        expected.assign(pattern.begin(), pattern.end());
    }
    uint8_t ctrl[ctrl_blk::size];
    const bool proven = !expected.empty() && zet_efuse_decrypt_buffer(made, device_public_key, opened, ctrl) == 0 &&
                        opened.size() >= expected.size() &&
                        std::equal(expected.begin(), expected.end(), opened.begin()) &&
                        sealed_chunks_whole(ctrl, device_public_key->len);
    explicit_bzero(ctrl, sizeof ctrl);
    return proven ? 0 : ZET_E_EFSGEN_UNPROVEN;
}

// ---- Description

namespace {

bool any_set(std::span<const uint8_t> bytes)
{
    return std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; });
}

void pattern_fields(std::span<const uint8_t> pattern, zet_info_report& r)
{
    zet_efuse_pattern_view v;
    if (!zet_efuse_pattern_parse(pattern, v)) return;
    r.field("block_mask", zet_info_hex(pattern.data() + efuse_pattern::block_mask, 4));
    r.field("enable_bits", zet_info_hex(v.enable_bits.data(), v.enable_bits.size()));
    r.field("aes_use", zet_info_hex(v.aes_use.data(), v.aes_use.size()));
    r.field("hash_use", zet_info_hex(v.hash_use.data(), v.hash_use.size()));
    const bool aes = any_set(v.aes_key);
    r.field("aes_key_present", aes ? "yes" : "no");
    if (aes) {
        zet_info_key k;
        k.role = "aes";
        k.fingerprint = zet_info_sha256_hex(v.aes_key.data(), v.aes_key.size());
        r.keys.push_back(k);
    }
    if (any_set(v.root_hash)) r.root_key_hash = zet_info_hex(v.root_hash.data(), v.root_hash.size());
    if (any_set(v.m4_root_hash)) r.field("m4_root_key_hash", zet_info_hex(v.m4_root_hash.data(), v.m4_root_hash.size()));
}

}  // namespace

void zet_efuse_pattern_describe_plain(std::span<const uint8_t> pattern, zet_info_report& r)
{
    r.kind = "efuse-pattern-plain";
    r.part("pattern", 0, pattern.size());
    pattern_fields(pattern, r);
}

void zet_efuse_pattern_describe_sealed(zet_info_report& r)
{
    r.kind = "efuse-pattern";
    r.part("control block", 0, ctrl_blk::size, true);
    r.part("pattern", ctrl_blk::size, efuse_pattern::size, true);
}

int zet_efuse_pattern_describe_opened(std::span<const uint8_t> file, mbedtls_rsa_context* device_public_key,
                                      zet_info_report& r, uint8_t (&ctrl)[ctrl_blk::size])
{
    zet_secret_bytes plain;
    const int ret = zet_efuse_decrypt_buffer(file, device_public_key, plain, ctrl);
    r.check("control block opens with the device-data key and the pattern decrypts", ret);
    if (ret == 0) pattern_fields(plain, r);
    return ret;
}
