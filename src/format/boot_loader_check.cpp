// SPDX-License-Identifier: Apache-2.0
#include "format/boot_loader_check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "format/ddr_firmware.h"
#include "format/efuse_pattern.h"
#include "format/bl3x_image.h"
#include "format/bl3x_encrypted.h"
#include "format/image_errors.h"
#include "format/upgrade_signature.h"
#include "keys/keys_errors.h"
#include "crypto/crypto.h"
#include "util/le_bytes.h"
#include "crypto/rsa_verify.h"
#include "verify/verify_errors.h"

namespace {

// The number the digest-only branch of the chain check prints, so a log shows which check ran.
constexpr int normal_check_line = 3;

bool whole_key(uint32_t words) { return words == 32 || words == 64 || words == 128; }

int key_bits(const uint8_t* key)
{
    const uint32_t words = rsa_key_words(key);
    return words <= verifier_key::max_words ? int(32 * words) : 0;
}

void print_root_key_mismatch(const keymax_block& root, const uint8_t digest[32], const zet_reporter& reporter)
{
    reporter.say("zet log: PUK is not a valid root key!\n");
    reporter.say("zet log : keymax...\n");
    reporter.bytes(reinterpret_cast<const uint8_t*>(&root), sizeof root);
    reporter.say("zet log : PUK...\n");
    reporter.bytes(digest, 32);
    reporter.say("zet log : \n");
}

// A signature in the last key-length bytes of the `end` bytes at `d`, over bytes `from` up to it,
// as the third-generation header and signature blocks carry it.
bool tail_signature_ok(const uint8_t* key, const uint8_t* d, size_t from, size_t end)
{
    const uint32_t words = rsa_key_words(key);
    if (!whole_key(words)) return false;
    const size_t k = 4 * size_t(words);
    uint8_t digest[32];
    zet_sha256_digest(d + from, end - k - from, digest);
    uint32_t ws[verifier_key::max_workspace_words];
    return rsa_verify(key, d + end - k, digest, ws) != 0;
}

// A payload that is itself a stage file was signed or encrypted twice: the boot chain would hand
// the next stage a file where it expects code. `code` is what the caller fails with.
int nested_stage(zet_stage_probe& probe, const uint8_t* p, size_t n, const uint8_t* aes, int code)
{
    return probe.nested({p, n}, aes) ? code : 0;
}

// What failed, in words: the nested payload the part's check found, or the description of the code.
std::string fault_words(const zet_sigchk_state& st, int code)
{
    if (st.nested) return std::string("its payload is ") + st.nested + ", signed or encrypted twice";
    return zet_sigchk_code_words(code);
}

int note_fault(zet_sigchk_fault* fault, const zet_sigchk_state& st, const char* part, int code)
{
    if (fault && code && fault->code == 0) *fault = {part, fault_words(st, code), code};
    return code;
}

}  // namespace

std::string zet_sigchk_code_words(int code)
{
    for (std::span<const zet_error_info> list : {zet_verify_error_list(), zet_keys_error_list(), zet_image_error_list()}) {
        for (const zet_error_info& e : list) {
            if (e.code != code) continue;
            const std::string text = e.text;
            const size_t colon = text.find(": ");
            return colon == std::string::npos ? text : text.substr(colon + 2);
        }
    }
    return "fails with code " + std::to_string(code);
}

namespace {

// BL30's entry is the co-processor image itself, encrypted in 2048-byte units that each start
// from a zero IV; inside, the same signed keymax and chain as in the BL2 area. `bits` receives the
// size of the key the result line names.
int check_bl30_entry(uint8_t* d, size_t size, const uint8_t* aes, const uint8_t* root_hash, int& bits,
                     zet_stage_probe& probe)
{
    if (size < keymax::signed_file_size) return ZET_E_THIRD_GEN_SHORT;
    if (size % 16) return ZET_E_THIRD_GEN_ALIGN;
    // The BL3x wrapper pads the encrypted image with zeros in the clear; they are read as they are
    // written, before the units are decrypted over them.
    const std::vector<uint8_t> written(d, d + size);
    zet_aes256_cbc cbc;
    if (cbc.set_key(aes, false) != 0) return ZET_E_THIRD_GEN_AES;
    for (size_t at = 0; at < size; at += sigchk::bl30_aes_unit) {
        uint8_t iv[16] = {};
        if (cbc.crypt(iv, d + at, d + at, std::min(sigchk::bl30_aes_unit, size - at)) != 0)
            return ZET_E_THIRD_GEN_AES;
    }
    // The key the line names: that of the image's own key record where the signer puts it.
    if (size >= sigchk::bl2_key + verifier_key::size) bits = key_bits(d + sigchk::bl2_key);

    uint8_t hash[32];
    if (int ret = zet_load_sha2_from_keymax(d, hash, keymax::root)) return ret;
    if (std::memcmp(hash, root_hash, 32) != 0) return ZET_E_THIRD_GEN_BL30_ROOT_HASH;
    uint32_t entry = 1;
    const uint8_t* signer = nullptr;
    int ret = zet_sig_check_chain(d + sigchk::bl2_image, size - sigchk::bl2_image, nullptr, &entry, &signer,
                                  probe.reporter);
    if (ret == 0 && !signer) ret = ZET_E_THIRD_GEN_BL30_UNSIGNED;
    if (signer) bits = key_bits(signer);
    if (ret == 0 && entry <= size - sigchk::bl2_image)
        ret = nested_stage(probe, d + sigchk::bl2_image + entry, size - sigchk::bl2_image - entry, aes,
                           ZET_E_THIRD_GEN_NESTED);
    // Behind the signed image, which its header says where it ends, only the wrapper's zeros.
    if (ret == 0) {
        sig_image_hdr hdr;
        std::memcpy(&hdr, d + keymax::signed_file_size, sizeof hdr);
        const uint64_t end = uint64_t(keymax::signed_file_size) + hdr.total_length;
        if (end > size || !std::all_of(written.begin() + long(end), written.end(), [](uint8_t b) { return b == 0; }))
            ret = ZET_E_THIRD_GEN_BL30_PADDING;
    }
    return ret;
}

// The FIP header: encrypted whole with the pattern's AES key and signed with the BL2 key in its
// last key-length bytes, over bytes 16 up to the signature.
int check_fip_header(uint8_t* d, size_t size, const uint8_t* key, const uint8_t* aes)
{
    if (size < fip_hdr::size) return ZET_E_THIRD_GEN_SHORT;
    if (zet_aes256_cbc_decrypt_record(aes, d, fip_hdr::size) != 0) return ZET_E_THIRD_GEN_AES;
    return tail_signature_ok(key, d, fip_hdr::signed_from, fip_hdr::size) ? 0 : ZET_E_THIRD_GEN_SIGNATURE;
}

// Steps shared by both generations, up to and including the BL2 chain check.
int common_start(const zet_sigchk_keys& keys, std::span<uint8_t> file, zet_sigchk_state& st,
                 const zet_reporter& reporter)
{
    if (file.size() < boot_image::bl2_area) return ZET_E_SIGCHK_UBOOT_SHORT;
    uint8_t* buf = file.data();
    if (zet_aes256_cbc_decrypt_record(keys.aes, buf, boot_image::bl2_area) != 0) return ZET_E_SIGCHK_BL2_AES;

    uint8_t hash[32];
    if (int ret = zet_load_sha2_from_keymax(buf, hash, keymax::root)) return ret;
    if (std::memcmp(hash, keys.root_hash, sizeof hash) != 0) return ZET_E_SIGCHK_ROOT_HASH;

    uint32_t entry = 1;
    const uint8_t* signer = nullptr;
    int ret = zet_sig_check_chain(buf + sigchk::bl2_image, boot_image::bl2_area - sigchk::bl2_image, nullptr, &entry,
                                  &signer, reporter);
    reporter.say("zet log : BL2 check=%d entry=0x%x\n", ret, entry);
    if (ret) return ret;
    // A chain that ends on a digest-only image proves nothing about who made BL2, and the FIP
    // checks trust the BL2 key only as far as the chain verified it.
    if (!signer) {
        reporter.say("zet log : BL2 is not signed by a listed user key!\n");
        return ZET_E_SIGCHK_BL2_UNSIGNED;
    }
    if (signer != buf + sigchk::bl2_key) {
        reporter.say("zet log : BL2 key data is not the key that signed BL2!\n");
        return ZET_E_SIGCHK_BL2_KEY;
    }
    const size_t payload = sigchk::bl2_image + size_t(entry);
    if (payload < boot_image::bl2_area) {
        zet_stage_probe probe = zet_stage_file_probe(reporter);
        const int nested =
            nested_stage(probe, buf + payload, boot_image::bl2_area - payload, keys.aes, ZET_E_SIGCHK_NESTED_STAGE);
        st.nested = probe.found;
        if (nested) return nested;
    }

    st.bl2 = buf;
    st.aes = keys.aes;
    st.root_hash = keys.root_hash;
    return 0;
}

// Where an entry's data lies in the file: `base` + its offset, all of it inside the file.
bool locate_entry(std::span<uint8_t> file, uint64_t base, uint64_t offset, uint64_t size, uint8_t*& at)
{
    const uint64_t end = file.size();
    if (base > end || offset > end - base || size > end - base - offset) return false;
    at = file.data() + base + offset;
    return true;
}

// The FIP header of either generation, then every present entry of its table; an entry that fails
// fails the command. `end` receives the file offset where the last area the header describes ends.
int check_fip(zet_sigchk_state& st, std::span<uint8_t> file, bool v3, uint64_t& end, zet_sigchk_fault* fault,
              const zet_reporter& reporter)
{
    uint8_t* fip = file.data() + boot_image::header_at;
    const size_t room = file.size() - boot_image::header_at;
    reporter.say("\nFIP HDR ");
    if (int ret = v3 ? zet_third_generation_object_check(st, fip, room, -1, reporter)
                     : zet_second_generation_object_check(st, fip, room, -1, reporter))
        return note_fault(fault, st, v3 ? "package header" : "FIP area", ret);
    (v3 ? st.fip_header : st.fip_area) = fip;
    end = boot_image::header_at + st.fip_size;
    const uint8_t* table = fip + (v3 ? fip_hdr::image_entries : second_generation_fip::entries);
    const size_t count = v3 ? size_t(boot_image::stages) : second_generation_fip::entry_count;
    const uint64_t base = v3 ? boot_image::header_at : boot_image::header_at - second_generation_fip::entry_base;

    bool failed = false;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* e = table + i * sizeof(fip_toc_entry);
        const uint64_t size = get_le64(e + offsetof(fip_toc_entry, size));
        if (size == 0) continue;
        const char* name = zet_sig_entry_name(get_le32(e + offsetof(fip_toc_entry, uuid)));
        reporter.say("%s", name);
        // "BL31 " names the BL31 entry.
        const std::string part = std::string(name, strlen(name) - 1) + " entry";
        uint8_t* at = nullptr;
        if (!locate_entry(file, base, get_le64(e + offsetof(fip_toc_entry, offset)), size, at)) {
            reporter.say("zet log : entry lies outside the boot loader!\n");
            if (fault && fault->code == 0) *fault = {part, "it lies outside the boot loader", ZET_E_SIGCHK_ENTRY_FAILED};
            failed = true;
            continue;
        }
        end = std::max(end, uint64_t(at - file.data()) + size);
        if (int ret = v3 ? zet_third_generation_object_check(st, at, size_t(size), int(i), reporter)
                         : zet_second_generation_object_check(st, at, size_t(size), int(i), reporter)) {
            note_fault(fault, st, part.c_str(), ret);
            failed = true;
        }
    }
    if (failed) return ZET_E_SIGCHK_ENTRY_FAILED;
    if (!v3) return 0;
    // The DDR areas count from the header start too; they stay in the clear behind it.
    const zet_package_header_view header(fip);
    const size_t ddr_count = header.ddr_listed();
    if (ddr_count > ddr_entry::max_count) return note_fault(fault, st, "package header", ZET_E_SIGCHK_DDR_TABLE);
    // Each area is bound by the digest its entry in the signed header records.
    for (size_t i = 0; i < ddr_count; ++i) {
        end = std::max(end, header.ddr_area_at(i) + header.ddr_area_size(i));
        if (int ret = zet_ddr_area_check(file, header.ddr_entry_at(i), st.aes, nullptr)) {
            reporter.say("zet log : DDR area %zu check fail!\n", i);
            return note_fault(fault, st, ("DDR area " + std::to_string(i)).c_str(), ret);
        }
    }
    return 0;
}

// Whether the plain bytes at `p` (`n` of them) begin as one of the files the stage signers write.
const char* plain_stage_kind(const uint8_t* p, size_t n)
{
    if (n >= 4 && get_le32(p) == key_record_magic) return "a BL3x image (key record)";
    if (n >= image_header::size + 4 && get_le32(p) == image_header::magic &&
        get_le32(p + image_header::size) == key_record_magic)
        return "a second-generation BL3x image (leading image header, then a key record)";
    if (n >= bl3x_hdr::magic_size && std::memcmp(p, "BL3X-HDR", bl3x_hdr::magic_size) == 0)
        return "a BL3x image (BL3X header)";
    if (n >= ctrl_blk::magic_copy + 4 && get_le32(p + ctrl_blk::magic) == ctrl_blk::magic_value &&
        get_le32(p + ctrl_blk::magic_copy) == ctrl_blk::magic_value)
        return "an encrypted BL3x file";
    if (n >= signed_image::front_size + 4 && get_le32(p + signed_image::front_size) == signed_image_magic)
        return "a signed stage file";
    return nullptr;
}

}  // namespace

const char* zet_stage_file_kind(std::span<const uint8_t> payload, const uint8_t* aes)
{
    const uint8_t* p = payload.data();
    const size_t n = payload.size();
    if (const char* kind = plain_stage_kind(p, n)) return kind;
    if (!aes) return nullptr;
    // The AES key as given, and the key --bl40enc derives from it (with a zero IV): a stage
    // encrypted under either was encrypted twice.
    uint8_t bl40[sigchk::aes_record] = {};
    zet_sha256_digest(aes, 16, bl40);
    const char* kind = nullptr;
    for (const uint8_t* record : {aes, static_cast<const uint8_t*>(bl40)}) {
        // Every encryptor starts its chain (or its first unit) at a zero IV, so the leading blocks
        // of an encrypted stage file decrypt on their own.
        uint8_t head[ctrl_blk::magic_copy + 4];
        const size_t h = std::min(sizeof head, n - n % 16);
        if (h) {
            std::memcpy(head, p, h);
            if (zet_aes256_cbc_decrypt_record(record, head, h) == 0 && plain_stage_kind(head, h)) {
                kind = "an encrypted stage file";
                break;
            }
        }
        // A stage cut out of an encrypted file has lost its first blocks; its last block still
        // opens with the one before it as IV, and the zero padding every signer appends shows through.
        if (n < 32 || n % 16) continue;
        uint8_t last[16], iv[16];
        std::memcpy(last, p + n - 16, 16);
        std::memcpy(iv, p + n - 32, 16);
        zet_aes256_cbc cbc;
        if (cbc.set_key(record, false) != 0 || cbc.crypt(iv, last, last, 16) != 0) continue;
        if (std::all_of(last, last + 16, [](uint8_t b) { return b == 0; })) {
            kind = "an encrypted stage (its zero padding decrypts once more)";
            break;
        }
    }
    explicit_bzero(bl40, sizeof bl40);
    return kind;
}

zet_stage_probe zet_stage_file_probe(const zet_reporter& reporter) { return zet_stage_probe(zet_stage_file_kind, reporter); }

bool zet_sigchk_is_third_generation(const zet_sigchk_keys& keys, std::span<const uint8_t> image)
{
    // A third-generation header opens with the pattern's AES key to its table name and serial
    // number (or, with those changed, its entry UUIDs); a second-generation FIP area begins with a
    // sealed control block.
    uint8_t head[fip_hdr::info_entries];
    if (image.size() < boot_image::header_at + sizeof head) return false;
    std::memcpy(head, image.data() + boot_image::header_at, sizeof head);
    if (zet_aes256_cbc_decrypt_record(keys.aes, head, sizeof head) != 0) return false;
    return zet_fip_header_is_third_generation(head);
}

zet_sigchk_keys::~zet_sigchk_keys()
{
    explicit_bzero(aes, sizeof aes);
    explicit_bzero(root_hash, sizeof root_hash);
}

int zet_sigchk_keys_from_pattern(const uint8_t* pattern, size_t size, zet_sigchk_keys& keys)
{
    if (!pattern || size != efuse_pattern::size) return ZET_E_SIGCHK_PATTERN;
    std::memset(keys.aes, 0, sizeof keys.aes);  // the IV stays zero
    std::memcpy(keys.aes, pattern + efuse_key_pattern::aes_key, efuse_key_pattern::aes_key_size);
    std::memcpy(keys.root_hash, pattern + efuse_key_pattern::root_hash, efuse_key_pattern::hash_size);
    return 0;
}

const char* zet_sig_entry_name(uint32_t uuid_word)
{
    // The first word of a UUID tells the entries apart.
    static const char* const stage_names[boot_image::stages] = {"BL30 ", "BL31 ", "BL32 ", "BL33 "};
    if (uuid_word == get_le32(fip_uuids::bl2.b)) return "BL20 ";
    for (int i = 0; i < boot_image::stages; ++i)
        if (uuid_word == get_le32(fip_uuids::images[i].b)) return stage_names[i];
    return "BL00 ";
}

int zet_sig_check_chain(const uint8_t* h, size_t size, const keymax_block* keymax, uint32_t* entry,
                        const uint8_t** signer, const zet_reporter& reporter)
{
    if (signer) *signer = nullptr;
    if (!h || size < signed_image::header_size) return ZET_E_CHAIN_SHORT;
    sig_image_hdr hdr;
    std::memcpy(&hdr, h, sizeof hdr);
    if (hdr.magic != signed_image_magic) return ZET_E_CHAIN_MAGIC;
    if (hdr.fixed10 != 1) return ZET_E_CHAIN_FIXED10;
    if (hdr.fixed11 != 1) return ZET_E_CHAIN_FIXED11;
    if (hdr.header_length != signed_image::header_size) return ZET_E_CHAIN_HEADER_LENGTH;
    if (hdr.sig_offset != signed_image::header_size) return ZET_E_CHAIN_SIG_OFFSET;
    if (hdr.sig_type > 3) return ZET_E_CHAIN_SIG_TYPE;
    if (hdr.sig_type != 0 && hdr.sig_length != 128 && hdr.sig_length != 256 && hdr.sig_length != 512)
        return ZET_E_CHAIN_SIG_SLOT;
    if (uint64_t(hdr.range2_start) + hdr.range2_length > size) return ZET_E_CHAIN_RANGE;

    uint8_t digest[32];
    if (!zet_signed_image_digest({h, size}, hdr, digest)) return ZET_E_CHAIN_RANGE;

    const uint8_t* sig = h + signed_image::header_size;
    if (hdr.sig_type == 0) {
        reporter.say("zet log : normal check Ln = %d\n", normal_check_line);
        if (size < signed_image::header_size + 32) return ZET_E_CHAIN_SHORT;
        if (std::memcmp(digest, sig, 32) != 0) return ZET_E_CHAIN_DIGEST;
        if (entry) *entry = hdr.payload_offset;
        return 0;
    }

    // The key record names where its key data lies, counted from the image start.
    if (uint64_t(hdr.key_offset) + sizeof(key_record_hdr) > size) return ZET_E_CHAIN_KEY_RANGE;
    const uint8_t* record_body = h + hdr.key_offset + offsetof(key_record_hdr, body);
    const uint16_t data_offset = get_le16(record_body + offsetof(key_record_body, data_offset));
    if (size_t(data_offset) + verifier_key::size > size) return ZET_E_CHAIN_KEY_RANGE;
    const uint8_t* key = h + data_offset;
    // rsa_verify reads len x 4 signature bytes only for the sizes it accepts.
    const uint32_t words = rsa_key_words(key);
    if (whole_key(words) && signed_image::header_size + 4 * size_t(words) > size) return ZET_E_CHAIN_KEY_RANGE;
    uint32_t ws[verifier_key::max_workspace_words];
    if (!rsa_verify(key, sig, digest, ws)) {
        reporter.say("zet log : sig check failed...\n");
        return ZET_E_CHAIN_SIGNATURE;
    }

    // The key digest as the keymax lists it: SHA-256 over the whole key data.
    uint8_t k[32];
    zet_sha256_digest(key, verifier_key::size, k);
    if (keymax) {
        if (zet_key_match_check(keymax, k) != 0) return ZET_E_CHAIN_KEY_NOT_LISTED;
        if (entry) *entry += hdr.payload_offset;
        if (signer) *signer = key;
        return 0;
    }

    // The signed keymax: its payload is the root matrix and the user matrix. Copied out, since the
    // payload may sit at any offset and the records are read as structs.
    if (uint64_t(hdr.payload_offset) + keymax::pair_size > size) return ZET_E_CHAIN_KEYMAX_RANGE;
    keymax_block pair[2];
    std::memcpy(pair, h + hdr.payload_offset, sizeof pair);
    if (zet_tq_verify_key_matrix(&pair[0]) != 0) {
        reporter.say("zet log: check keymax of root key fail!\n");
        return ZET_E_CHAIN_ROOT_MATRIX;
    }
    if (zet_key_match_check(&pair[0], k) != 0) {
        print_root_key_mismatch(pair[0], k, reporter);
        return ZET_E_CHAIN_NOT_ROOT_KEY;
    }
    if (entry) *entry = hdr.total_length;
    if (hdr.total_length > size) return ZET_E_CHAIN_SHORT;
    return zet_sig_check_chain(h + hdr.total_length, size - hdr.total_length, &pair[1], entry, signer, reporter);
}

int zet_second_generation_object_check(zet_sigchk_state& st, uint8_t* d, size_t size, int index,
                                       const zet_reporter& reporter)
{
    st.nested = nullptr;
    if (index < -1 || index >= int(second_generation_fip::entry_count)) return ZET_E_SECOND_GEN_INDEX;
    if (!d || !st.bl2 || (index >= 0 && !st.fip_area)) return ZET_E_SIGCHK_STATE;

    const uint8_t* key = nullptr;
    if (index < 0) {
        key = st.bl2 + sigchk::bl2_key;
    } else {
        const uint8_t* want = st.fip_area + second_generation_fip::key_digests + 32 * size_t(index);
        for (size_t j = 0; j < second_generation_fip::entry_count && !key; ++j) {
            const uint8_t* block =
                st.fip_area + second_generation_fip::key_blocks + j * second_generation_fip::key_block_size;
            if (std::memcmp(block + second_generation_fip::key_block_digest, want, 32) == 0) key = block;
        }
        if (!key) return ZET_E_SECOND_GEN_NO_KEY;
    }
    uint8_t blk[ctrl_blk::size];
    int check = -1;
    const int ret = zet_sealed_file_open(key, d, size, blk, check);
    if (check >= 0) {
        reporter.say("zet log : R%d", int(32 * rsa_key_words(key)));
        if (check != 0)
            reporter.say(" check fail with ERR = %d\n", check);
        else
            reporter.say(" check pass!\n");
    }
    if (ret) return ret;
    const uint32_t p = get_le32(blk + ctrl_blk::payload_len);

    if (index >= 0) {
        zet_stage_probe probe = zet_stage_file_probe(reporter);
        int nested = zet_sealed_payload_check(d, p, blk, probe);
        st.nested = probe.found;
        std::memmove(d + p, d, ctrl_blk::size);
        std::memcpy(d, blk, sizeof blk);
        // The table gives the entry's size; bytes behind its payload would be bound by nothing.
        if (nested == 0 && uint64_t(p) + ctrl_blk::size != size) nested = ZET_E_SECOND_GEN_ENTRY_LENGTH;
        return nested;
    }
    // The entries read their tables from this payload, so it must hold them.
    if (p < second_generation_fip::table_end) return ZET_E_SECOND_GEN_TABLE;
    st.fip_size = ctrl_blk::size + uint64_t(p);
    if (get_le16(blk + ctrl_blk::encrypted_flag) != 0) {
        const uint32_t len = get_le32(blk + ctrl_blk::encrypted_len);
        if (len > size || len % 16) return ZET_E_SECOND_GEN_AES_RANGE;
        if (zet_aes256_cbc_decrypt_record(blk + ctrl_blk::aes_record, d, len) != 0) return ZET_E_SECOND_GEN_AES;
    }
    return 0;
}

int zet_third_generation_object_check(zet_sigchk_state& st, uint8_t* d, size_t size, int index,
                                      const zet_reporter& reporter)
{
    st.nested = nullptr;
    if (index < -1 || index >= boot_image::stages) return ZET_E_THIRD_GEN_INDEX;
    if (!d || !st.bl2 || !st.aes || (index >= 0 && (!st.fip_header || !st.root_hash))) return ZET_E_SIGCHK_STATE;

    int bits = 0, ret = 0;
    zet_stage_probe probe = zet_stage_file_probe(reporter);
    if (index < 0) {
        const uint8_t* key = st.bl2 + sigchk::bl2_key;
        bits = key_bits(key);
        ret = check_fip_header(d, size, key, st.aes);
        st.fip_size = fip_hdr::size;
    } else {
        const uint8_t* info = st.fip_header + fip_hdr::info_block(index);
        if (get_le32(st.fip_header + fip_hdr::image_entry(index)) == get_le32(fip_uuids::images[0].b)) {
            ret = check_bl30_entry(d, size, info + fip_info::aes_key, st.root_hash, bits, probe);
        } else {
            bits = key_bits(info + fip_info::key_material);
            ret = zet_bl3_signature_block_check(d, size, info + fip_info::key_material, info + fip_info::aes_key,
                                                probe);
            // Bytes behind the payload the block records would be bound by nothing.
            if (ret == 0 && get_le64(d + bl3_sig_blk::payload_len) != size - bl3_sig_blk::size)
                ret = ZET_E_THIRD_GEN_ENTRY_LENGTH;
        }
    }
    st.nested = probe.found;
    reporter.say("zet log : R-%d check %s!\n", bits, ret == 0 ? "pass" : "fail");
    return ret;
}

int zet_secure_boot_check(const zet_sigchk_keys& keys, std::span<uint8_t> image, bool v3, const uint8_t* image_digest,
                          zet_sigchk_fault* fault, const zet_reporter& reporter)
{
    if (fault) *fault = {};
    // The upgrade signature binds the file as it is written, so its digest is taken before
    // anything is decrypted in place.
    const size_t sig = upgrade_sig_blk::size;
    uint8_t tail[sig] = {}, digest[32] = {};
    if (image.size() >= boot_image::min_size + sig) {
        std::memcpy(tail, image.data() + image.size() - sig, sig);
        if (image_digest)
            std::memcpy(digest, image_digest, sizeof digest);
        else
            zet_sha256_digest(image.data(), image.size() - sig, digest);
    }
    zet_sigchk_state st;
    if (int ret = common_start(keys, image, st, reporter)) return note_fault(fault, st, "BL2 area", ret);
    uint64_t end = 0;
    if (int ret = check_fip(st, image, v3, end, fault, reporter)) return ret;
    if (image.size() == end) return 0;
    if (image.size() != end + sig) {
        reporter.say("zet log : boot loader holds %zu bytes, its header and tables describe %llu (%llu with an upgrade "
               "signature)!\n",
               image.size(), (unsigned long long)end, (unsigned long long)(end + sig));
        if (fault)
            *fault = {"size",
                      "the file holds " + std::to_string(image.size()) + " bytes, its header and tables describe " +
                          std::to_string(end) + " (" + std::to_string(end + sig) + " with an upgrade signature)",
                      ZET_E_SIGCHK_SIZE};
        return ZET_E_SIGCHK_SIZE;
    }
    if (int ret = zet_upgrade_sig_check(st.bl2 + sigchk::bl2_key, tail, digest, keys.root_hash, keys.aes)) {
        reporter.say("zet log : upgrade signature fail!\n");
        return note_fault(fault, st, "upgrade signature", ret);
    }
    return 0;
}
