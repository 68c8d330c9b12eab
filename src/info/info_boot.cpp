// SPDX-License-Identifier: Apache-2.0
// --info of boot loader images and eFuse patterns.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "format/signed_stage.h"
#include "format/package_header.h"
#include "commands/efuse_commands.h"
#include "format/efuse_pattern.h"
#include "format/bl3x_image.h"
#include "format/bl3x_encrypted.h"
#include "format/signed_binary.h"
#include "info/info_errors.h"
#include "info/info_kinds.h"
#include "format/key_record.h"
#include "crypto/crypto.h"
#include "util/le_bytes.h"
#include "crypto/rsa_verify.h"
#include "format/boot_loader_check.h"
#include "verify/verify_errors.h"
#include "util/fill_source.h"

namespace {

using bytes = std::vector<uint8_t>;

bool package_header(const uint8_t* h) { return zet_fip_header_is_third_generation(h); }

bool aes_open(const uint8_t* key, uint8_t* d, size_t n)
{
    zet_aes256_cbc cbc;
    uint8_t iv[16] = {};
    return cbc.set_key(key, false) == 0 && cbc.crypt(iv, d, d, n) == 0;
}

std::string trimmed(const char* name)
{
    std::string s = name;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// The package header's tables: stage entries, DDR firmware areas (each checked against the digest
// its entry records, opened with `aes` when it is not in the clear), the USB copy of BL2. Returns
// where the last of them ends in the file.
uint64_t list_header(std::span<const uint8_t> file, const uint8_t* h, bool encrypted, const uint8_t* aes,
                     zet_info_report& r)
{
    uint64_t end = boot_image::min_size;
    for (int i = 0; i < boot_image::stages; ++i) {
        fip_toc_entry e;
        memcpy(&e, h + fip_hdr::image_entry(i), sizeof e);
        if (e.size == 0) continue;
        const uint64_t at = boot_image::header_at + e.offset;
        r.part(trimmed(zet_sig_entry_name(get_le32(e.uuid.b))), at, e.size, encrypted);
        if (at + e.size > end) end = at + e.size;
    }
    if (get_le32(h + fip_hdr::ddr_magic) == fip_hdr::ddr_magic_value) {
        const size_t count = std::min<size_t>(get_le16(h + fip_hdr::ddr_count), ddr_entry::max_count);
        for (size_t i = 0; i < count; ++i) {
            const uint8_t* d = h + fip_hdr::ddr_entries + i * ddr_entry::size;
            const uint64_t at = boot_image::header_at + get_le32(d + ddr_entry::offset);
            const uint64_t size = get_le32(d + ddr_entry::area_size);
            // --bootmk leaves the DDR areas in the clear; --bootsig encrypts them, each one chain.
            const std::string name = "DDR firmware " + std::to_string(i);
            if (at + size > end) end = at + size;
            if (at > file.size() || size > file.size() - at) {
                r.part(name, at, size);
                continue;
            }
            bytes area(file.begin() + long(at), file.begin() + long(at + size));
            uint8_t digest[32];
            zet_sha256_digest(area.data(), area.size(), digest);
            bool ok = memcmp(digest, d + ddr_entry::digest, 32) == 0, in_clear = ok;
            if (!ok && aes && aes_open(aes, area.data(), area.size())) {
                zet_sha256_digest(area.data(), area.size(), digest);
                ok = memcmp(digest, d + ddr_entry::digest, 32) == 0;
            }
            r.part(name, at, size, !in_clear && ok);
            r.check(name + " digest", ok ? 0 : ZET_E_INFO_CHECK);
        }
    }
    if (get_le32(file.data() + bl2u_record::magic) == bl2u_record::magic_value &&
        get_le32(file.data() + bl2u_record::magic_copy) == bl2u_record::magic_value) {
        const uint64_t at = get_le32(file.data() + bl2u_record::offset), size = get_le32(file.data() + bl2u_record::length);
        r.part("USB BL2", at, size);
        if (at + size > end) end = at + size;
    }
    return end;
}

// The key an entry is checked with, where the BL2 area's keymax lists it.
void entry_signer(const uint8_t* key, const std::string& entry, std::span<const uint8_t> kmx, zet_info_report& r)
{
    const uint32_t words = rsa_key_words(key);
    if (words == 32 || words == 64 || words == 128) r.keys.push_back(zet_info_verifier_key(key, (entry + " signer").c_str(), kmx));
}

// What an entry holds once its check has opened it at `d` (`size` bytes, file offset `at`): a
// third-generation signature block or a second-generation control block, and the payload behind
// it, with the payload's length and the digest its block records (which the check compared).
void entry_inside(const std::string& entry, uint64_t at, const uint8_t* d, uint64_t size, bool v3, zet_info_report& r)
{
    const uint64_t block = v3 ? bl3_sig_blk::size : ctrl_blk::size;
    if (size < block) return;
    const uint64_t length = v3 ? get_le64(d + bl3_sig_blk::payload_len) : get_le32(d + ctrl_blk::payload_len);
    if (length > size - block) return;
    r.part(entry + (v3 ? " signature block" : " control block"), at, block, true);
    r.part(entry + " payload", at + block, length, true);
    std::string field = entry;
    for (char& c : field) c = char(tolower((unsigned char)c));
    r.number(field + "_payload_length", length);
    r.field(field + "_payload_digest", zet_info_hex(d + (v3 ? bl3_sig_blk::payload_digest : ctrl_blk::digest), 32));
}

// Third generation: the package header and each present stage entry checked on their own, in a
// copy of the file whose BL2 area is decrypted, the way the boot chain walks them.
void entry_checks(std::span<const uint8_t> file, const zet_sigchk_keys& k, zet_info_report& r)
{
    bytes w(file.begin(), file.end());
    if (zet_stage_decrypt(std::span(w).first(boot_image::bl2_area), signed_stage::kind_bl2, k.aes) != 0) return;
    zet_sigchk_state st;
    st.bl2 = w.data();
    st.aes = k.aes;
    st.root_hash = k.root_hash;
    const zet_reporter quiet = zet_reporter::quiet();
    uint8_t* fip = w.data() + boot_image::header_at;
    const int header = zet_third_generation_object_check(st, fip, w.size() - boot_image::header_at, -1, quiet);
    r.check("package header signature by the BL2 key", header);
    if (header != 0) return;
    st.fip_header = fip;
    for (int i = 0; i < boot_image::stages; ++i) {
        fip_toc_entry e;
        memcpy(&e, fip + fip_hdr::image_entry(i), sizeof e);
        if (e.size == 0) continue;
        const std::string name = trimmed(zet_sig_entry_name(get_le32(e.uuid.b))) + " entry";
        const uint64_t room = w.size() - boot_image::header_at;
        if (e.offset > room || e.size > room - e.offset) {
            r.check(name, ZET_E_INFO_TRUNCATED);
            continue;
        }
        const int ret = zet_third_generation_object_check(st, fip + e.offset, size_t(e.size), i, quiet);
        r.check(name, ret);
        const bool bl30 = memcmp(e.uuid.b, fip_uuids::images[0].b, sizeof e.uuid.b) == 0;
        if (ret == 0 && !bl30)
            entry_inside(trimmed(zet_sig_entry_name(get_le32(e.uuid.b))), boot_image::header_at + e.offset,
                         fip + e.offset, e.size, true, r);
        const uint8_t* info = fip + fip_hdr::info_block(i);
        if (get_le32(info + fip_info::key_flag) == fip_info::key_flag_value)
            entry_signer(info + fip_info::key_material, trimmed(zet_sig_entry_name(get_le32(e.uuid.b))),
                         std::span<const uint8_t>(w).first(keymax::signed_file_size), r);
    }
}

// Second generation: the FIP area opened with the BL2 key (in the decrypted BL2 area of `d`), then
// each entry of its table listed and checked on its own the way --sigchk checks it, in a copy the
// checks decrypt as they go. Returns where the last of them ends in the file, 0 when the FIP area
// does not open (it is then listed whole).
uint64_t second_generation_entries(std::span<const uint8_t> d, const uint8_t* aes, zet_info_report& r)
{
    bytes w(d.begin(), d.end());
    zet_sigchk_state st;
    st.bl2 = w.data();
    st.aes = aes;
    uint8_t* fip = w.data() + boot_image::header_at;
    const zet_reporter quiet = zet_reporter::quiet();
    const int area = zet_second_generation_object_check(st, fip, w.size() - boot_image::header_at, -1, quiet);
    r.check("FIP area seal and digest by the BL2 key", area);
    if (area != 0) {
        r.part("FIP area", boot_image::header_at, d.size() - boot_image::header_at, true);
        return 0;
    }
    st.fip_area = fip;
    r.part("FIP area", boot_image::header_at, st.fip_size, true);
    uint64_t end = boot_image::header_at + st.fip_size;
    const uint64_t base = boot_image::header_at - second_generation_fip::entry_base;
    for (size_t i = 0; i < second_generation_fip::entry_count; ++i) {
        fip_toc_entry e;
        memcpy(&e, fip + second_generation_fip::entries + i * sizeof e, sizeof e);
        if (e.size == 0) continue;
        const std::string name = trimmed(zet_sig_entry_name(get_le32(e.uuid.b)));
        const uint64_t room = w.size() - base;
        if (e.offset > room || e.size > room - e.offset) {
            r.part(name, base + std::min(e.offset, room), e.size, true);
            r.check(name + " entry", ZET_E_INFO_TRUNCATED, "the entry reaches past the end of the file");
            continue;
        }
        const uint64_t at = base + e.offset;
        r.part(name, at, e.size, true);
        end = std::max(end, at + e.size);
        const int ret = zet_second_generation_object_check(st, w.data() + at, size_t(e.size), int(i), quiet);
        r.check(name + " entry", ret);
        if (ret == 0) entry_inside(name, at, w.data() + at, e.size, false, r);
        // The entry's key is the key block whose digest the table lists for it.
        const uint8_t* want = fip + second_generation_fip::key_digests + 32 * i;
        for (size_t j = 0; j < second_generation_fip::entry_count; ++j) {
            const uint8_t* block = fip + second_generation_fip::key_blocks + j * second_generation_fip::key_block_size;
            if (memcmp(block + second_generation_fip::key_block_digest, want, 32) == 0) {
                entry_signer(block, name, d.first(keymax::signed_file_size), r);
                break;
            }
        }
    }
    return end;
}

// A digest-only image: each stage entry in the clear, checked against the digests it carries. BL30
// is a digest-only co-processor stage file; the others are a BL3x signature block and payload.
void clear_entry_checks(std::span<const uint8_t> file, const uint8_t* h, zet_info_report& r)
{
    const uint64_t room = file.size() - boot_image::header_at;
    for (int i = 0; i < boot_image::stages; ++i) {
        fip_toc_entry e;
        memcpy(&e, h + fip_hdr::image_entry(i), sizeof e);
        if (e.size == 0) continue;
        const std::string name = trimmed(zet_sig_entry_name(get_le32(e.uuid.b))) + " entry digest";
        if (e.offset > room || e.size > room - e.offset) {
            r.check(name, ZET_E_INFO_TRUNCATED);
            continue;
        }
        const uint8_t* at = file.data() + boot_image::header_at + e.offset;
        if (memcmp(e.uuid.b, fip_uuids::images[0].b, sizeof e.uuid.b) == 0) {
            uint32_t entry = 0;
            const uint8_t* signer = nullptr;
            r.check(name, e.size < signed_image::front_size ? ZET_E_INFO_TRUNCATED
                                                            : zet_sig_check_chain(at + signed_image::front_size,
                                                                                  size_t(e.size) - signed_image::front_size,
                                                                                  nullptr, &entry, &signer,
                                                                                  zet_reporter::quiet()));
            continue;
        }
        int ret = e.size < bl3_sig_blk::size ? ZET_E_INFO_TRUNCATED : 0;
        uint8_t digest[32];
        if (ret == 0) {
            zet_sha256_digest(at + bl3_sig_blk::signed_from, bl3_sig_blk::unsigned_digest - bl3_sig_blk::signed_from, digest);
            if (memcmp(digest, at + bl3_sig_blk::unsigned_digest, 32) != 0) ret = ZET_E_INFO_CHECK;
        }
        if (ret == 0) {
            const uint64_t q = get_le64(at + bl3_sig_blk::payload_len);
            if (q > e.size - bl3_sig_blk::size) ret = ZET_E_INFO_TRUNCATED;
            if (ret == 0) zet_sha256_digest(at + bl3_sig_blk::size, size_t(q), digest);
            if (ret == 0 && memcmp(digest, at + bl3_sig_blk::payload_digest, 32) != 0) ret = ZET_E_INFO_CHECK;
        }
        r.check(name, ret);
    }
}

void boot_loader(std::span<const uint8_t> file, bool encrypted, const zet_info_keys& keys, zet_info_report& r)
{
    r.kind = "boot-loader";
    bytes d(file.begin(), file.end());
    if (encrypted) zet_stage_decrypt(std::span(d).first(boot_image::bl2_area), signed_stage::kind_bl2, keys.aes);
    r.part("BL2 area", 0, boot_image::bl2_area, encrypted);
    sig_image_hdr front;
    memcpy(&front, d.data() + signed_image::front_size, sizeof front);
    const bool key_mode = front.sig_type != 0;
    r.field("bl2", key_mode ? "signed (keymax and RSA signature)" : "digest-only");
    {
        // BL2's own signed image: behind the keymax in key mode, behind the 16 front bytes else.
        sig_image_hdr image;
        const size_t image_at = key_mode ? keymax::signed_file_size : signed_image::front_size;
        memcpy(&image, d.data() + image_at, sizeof image);
        const uint64_t at = image_at + uint64_t(image.payload_offset);
        if (image.magic == signed_image_magic && at <= boot_image::bl2_area &&
            image.payload_length <= boot_image::bl2_area - at) {
            r.number("bl2_payload_length", image.payload_length);
            r.field("bl2_payload_digest", zet_info_sha256_hex(d.data() + at, image.payload_length));
        }
    }
    const uint8_t* signer = nullptr;  // the BL2 key, once BL2's chain has proven it
    {
        uint32_t entry = 0;
        r.check(key_mode ? "BL2 signature" : "BL2 digest",
                zet_sig_check_chain(d.data() + signed_image::front_size, boot_image::bl2_area - signed_image::front_size,
                                    nullptr, &entry, &signer, zet_reporter::quiet()));
        if (key_mode) {
            const auto kmx = std::span<const uint8_t>(d).first(keymax::signed_file_size);
            zet_info_describe_keymax(kmx, "keymax ", r);
            if (signer) r.keys.push_back(zet_info_verifier_key(signer, "BL2 signer", kmx));
            zet_info_root_hash_check(r, kmx, keys);
        }
    }

    // The package header: in the clear in a digest-only image, under the AES key in a signed one
    // of the third generation; a second-generation image has a sealed FIP area there instead.
    uint8_t* h = d.data() + boot_image::header_at;
    bool readable = package_header(h);
    bool header_encrypted = false;
    if (!readable && keys.aes) {
        bytes t(h, h + fip_hdr::size);
        if (aes_open(keys.aes, t.data(), t.size()) && package_header(t.data())) {
            memcpy(h, t.data(), t.size());
            readable = header_encrypted = true;
        }
    }
    uint64_t end = 0;
    if (readable) {
        r.generation = 3;
        r.part("package header", boot_image::header_at, fip_hdr::size, header_encrypted);
        end = list_header(file, h, header_encrypted, keys.aes, r);
        if (!header_encrypted && !key_mode) {
            uint8_t digest[32];
            zet_sha256_digest(h + fip_hdr::signed_from, fip_hdr::digest - fip_hdr::signed_from, digest);
            r.check("package header digest", memcmp(digest, h + fip_hdr::digest, 32) == 0 ? 0 : ZET_E_INFO_CHECK);
            clear_entry_checks(file, h, r);
        }
    } else if (encrypted) {
        r.generation = 2;
        end = second_generation_entries(d, keys.aes, r);
    } else {
        r.part("package header", boot_image::header_at, fip_hdr::size, true);
    }
    if (end > file.size()) {
        zet_info_truncated(r, end, file.size());
        return;
    }
    // A boot loader's upgrade signature is made with the BL2 key, which the decrypted BL2 area carries.
    zet_info_keys upgrade_keys = keys;
    if (encrypted && signer == d.data() + sigchk::bl2_key) {
        upgrade_keys.user_key = signer;
        if (upgrade_keys.keymax.empty()) upgrade_keys.keymax = std::span<const uint8_t>(d).first(keymax::signed_file_size);
    }
    if (end && file.size() == end + upgrade_sig_blk::size)
        // The pattern's keys check only a loader they decrypt: one in the clear takes the package.
        zet_info_upgrade_part(file, upgrade_keys, r,
                              keys.aes && !encrypted ? zet_info_needs_package : zet_info_needs_loader_keys);
    else if (end)
        r.check("file ends where its header and tables say", file.size() == end ? 0 : ZET_E_SIGCHK_SIZE);

    // The whole boot chain of a signed image, as --sigchk walks it, in a copy it decrypts as it
    // goes. A digest-only image has no chain: nothing signed it.
    if (!encrypted) {
        if (key_mode || !readable)
            r.skip("boot chain", "give --zetuserkey or --efuse (with ZET_DEVICE_KEY) to decrypt and check it",
                   zet_info_needs_loader_keys);
        return;
    }
    zet_sigchk_keys k;
    memcpy(k.aes, keys.aes, sizeof k.aes);
    if (keys.root_hash)
        memcpy(k.root_hash, keys.root_hash, sizeof k.root_hash);
    else if (keys.keymax.empty() || zet_load_sha2_from_keymax(keys.keymax.data(), k.root_hash, keymax::root) != 0)
        return;
    const bool v3 = zet_sigchk_is_third_generation(k, file);
    if (v3 && key_mode) entry_checks(file, k, r);
    bytes copy(file.begin(), file.end());
    r.check("boot chain (as --sigchk checks it)",
            zet_secure_boot_check(k, copy, v3, nullptr, nullptr, zet_reporter::quiet()));
}

// ---- eFuse patterns

bool any_set(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return true;
    return false;
}

void plain_pattern_fields(const uint8_t* p, zet_info_report& r)
{
    using namespace efuse_key_pattern;
    r.field("block_mask", zet_info_hex(p + efuse_pattern::block_mask, 4));
    r.field("enable_bits", zet_info_hex(p + enable, enable_hi + 1 - enable));
    r.field("aes_use", zet_info_hex(p + aes_use, 1));
    r.field("hash_use", zet_info_hex(p + hash_use, 1));
    const bool aes = any_set(p + aes_key, aes_key_size);
    r.field("aes_key_present", aes ? "yes" : "no");
    if (aes) {
        zet_info_key k;
        k.role = "aes";
        k.fingerprint = zet_info_sha256_hex(p + aes_key, aes_key_size);
        r.keys.push_back(k);
    }
    if (any_set(p + root_hash, hash_size)) r.root_key_hash = zet_info_hex(p + root_hash, hash_size);
    if (any_set(p + m4_root_hash, hash_size)) r.field("m4_root_key_hash", zet_info_hex(p + m4_root_hash, hash_size));
}

void encrypted_pattern(std::span<const uint8_t> file, zet_info_report& r)
{
    r.kind = "efuse-pattern";
    r.part("control block", 0, ctrl_blk::size, true);
    r.part("pattern", ctrl_blk::size, efuse_pattern::size, true);
    const char* setting = getenv(zet_device_key_env);
    if (!setting || !*setting) {
        r.skip("pattern", std::string("it is sealed with the device-data key: set ") + zet_device_key_env,
               std::string("set ") + zet_device_key_env);
        return;
    }
    zet_key_file device_key;
    if (int ret = zet_device_key_load(device_key, zet_run_fill_source())) {
        r.check("device-data key loads", ret);
        return;
    }
    zet_secret_bytes plain;
    uint8_t blk[ctrl_blk::size];
    const int ret = zet_efuse_decrypt_buffer(file, device_key.key(), plain, blk);
    r.check("control block opens with the device-data key and the pattern decrypts", ret);
    if (ret != 0) return;
    r.check("pattern digest", zet_info_stored_digest_check(blk, file.subspan(ctrl_blk::size)));
    if (plain.size() == efuse_pattern::size) plain_pattern_fields(plain.data(), r);
}

}  // namespace

bool zet_info_boot_kinds(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& r)
{
    const size_t n = file.size();
    if (n == efuse_pattern::size) {
        r.kind = "efuse-pattern-plain";
        r.part("pattern", 0, n);
        plain_pattern_fields(file.data(), r);
        return true;
    }
    if (n == ctrl_blk::size + efuse_pattern::size) {
        encrypted_pattern(file, r);
        return true;
    }
    if (n < boot_image::min_size) return false;
    if (zet_info_signed_image_at(file, signed_image::front_size)) {
        boot_loader(file, false, keys, r);
        return true;
    }
    if (keys.aes) {
        uint8_t head[signed_image::front_size + 16];
        memcpy(head, file.data(), sizeof head);
        if (aes_open(keys.aes, head, sizeof head) && get_le32(head + signed_image::front_size) == signed_image_magic) {
            boot_loader(file, true, keys, r);
            return true;
        }
    }
    return false;
}
