// SPDX-License-Identifier: Apache-2.0
// Boot loader images in memory: assembled from separate parts (--bootmk, --bootmk3) and, for the
// boot loader signing, taken apart, signed and encrypted part by part with the key package, and
// re-assembled from the freshly signed parts and the image they were cut from.
#include "format/boot_loader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "format/boot_errors.h"
#include "format/signed_stage.h"
#include "format/bl3x_image.h"
#include "format/bl3x_encrypted.h"
#include "format/upgrade_signature.h"
#include "format/key_record.h"
#include "keys/keys_errors.h"
#include "keys/signer.h"
#include "crypto/crypto.h"
#include "util/failure.h"
#include "util/le_bytes.h"
#include "format/artefact_check.h"
#include "format/boot_loader_check.h"
#include "format/boot_stage_entry.h"
#include "format/ddr_firmware.h"
#include "format/key_package.h"
#include "crypto/rsa_verify.h"
#include "info/info_errors.h"
#include "verify/verify_errors.h"

namespace {

using boot_image::stage_names;

// Load information of a stage whose image carries no BL3X header block. The two entry points have
// their own tables.
constexpr fip_load_info file_defaults[boot_image::stages] = {
    {0x1100000, 0, 0, 0, 0},
    {0x10100000, 0x5000000, 0x5100000, 0x300000, 0x200000},
    {0x5300000, 0x5300000, 0x5300000, 0x2000000, 0x1400000},
    {0x1000000, 0, 0, 0, 0},
};
constexpr fip_load_info source_defaults[boot_image::stages] = {
    {0x1100000, 0, 0, 0, 0},
    {0x10100000, 0x10000000, 0x10100000, 0x200000, 0x100000},
    {0x5300000, 0x32000000, 0x32320000, 0x3200, 0x100},
    {0x1000000, 0, 0, 0, 0},
};

constexpr size_t usb_pad = 16;

long long round_up(long long n, long long unit) { return (n + unit - 1) / unit * unit; }

// A DDR area of the source that key mode encrypts in place.
struct source_area {
    uint32_t offset;  // from the header start
    uint32_t length;
};

// The source's DDR table, checked against the source before anything is cut out of it: where the
// copied front (old header and DDR areas) ends, as a header offset, and the areas it lists.
int check_source_ddr(const uint8_t* hdr, long long source_size, long long& copy_end, std::vector<source_area>& areas)
{
    copy_end = fip_hdr::size;
    const zet_package_header_view header(hdr);
    const size_t count = header.ddr_listed();
    if (count == 0) return 0;
    if (count > ddr_entry::max_count)
        return zet_fail_what(ZET_E_BOOTMK_SOURCE_DDR, "the source's DDR table lists " + std::to_string(count) +
                                                          " entries, the header holds at most " +
                                                          std::to_string(ddr_entry::max_count));
    const long long room = source_size - (long long)boot_image::header_at;
    const uint8_t* last = header.ddr_entry_at(count - 1);
    copy_end = (long long)get_le32(last + ddr_entry::offset) + get_le32(last + ddr_entry::area_size);
    if (copy_end < (long long)fip_hdr::size || copy_end > room)
        return zet_fail_what(ZET_E_BOOTMK_SOURCE_DDR, "the source's DDR areas end at header offset " +
                                                          std::to_string(copy_end) + ", the source holds " +
                                                          std::to_string(room) + " bytes behind the BL2 area");
    // The areas that key mode encrypts in place must lie in the copied front behind the header.
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* e = header.ddr_entry_at(i);
        if (get_le32(e + ddr_entry::magic) != fip_hdr::ddr_magic_value) continue;
        const long long off = get_le32(e + ddr_entry::offset), len = get_le32(e + ddr_entry::area_size);
        if (off < (long long)fip_hdr::size || off + len > copy_end || len % 16 != 0)
            return zet_fail_what(ZET_E_BOOTMK_SOURCE_DDR,
                                 "DDR area " + std::to_string(i) + " (offset " + std::to_string(off) + ", " +
                                     std::to_string(len) + " bytes) does not lie in whole AES blocks behind the header");
        if (len > 0) areas.push_back({uint32_t(off), uint32_t(len)});
    }
    return 0;
}

struct stage_part {
    fip_load_info load = {};
    const uint8_t* key_material = nullptr;
    std::span<const uint8_t> data;  // entry data: from its start to the end of the image
};

// Finds the entry data, load information and key material of the BL3x image of stage `n`.
int read_stage(std::span<const uint8_t> img, int n, const char* name, bool from_source, stage_part& s,
               const zet_reporter& reporter)
{
    const bool has_hdr = zet_bl3x_hdr_present(img);
    const size_t shift = has_hdr ? bl3_entry::header_shift : 0;
    const size_t start = shift + (n == 0 ? bl3_entry::bl30_data_start : bl3_entry::data_start);
    if (img.size() < start) {
        reporter.say("zet log : error! %s image [%s] is shorter than its entry data start 0x%zx!\n", stage_names[n], name,
               start);
        return zet_boot_fail_size(ZET_E_BOOTMK_STAGE_SHORT, std::string("not a BL3x image of ") + stage_names[n], start,
                                  img.size(), true, name);
    }
    s.data = img.subspan(start);
    if (has_hdr)
        memcpy(&s.load, img.data() + bl3x_hdr::load_info, sizeof s.load);
    else
        s.load = (from_source ? source_defaults : file_defaults)[n];
    s.key_material = img.data() + shift + bl3_entry::key_material;
    return 0;
}

// What each mode takes, in the words of a reason line.
const char* mode_words(const zet_key_package* key) { return key ? "a key-mode" : "a digest-only"; }

// The signed stage file (BL2, or the co-processor image BL30 wraps) a mode takes: digest-only, one
// in the clear, whose payload --bootsig signs again; key mode, one signed and encrypted with the
// package, as the boot ROM reads it.
zet_stage_form stage_file_form(std::span<const uint8_t> file, int kind, const zet_key_package* key, bool& fits)
{
    const zet_stage_form f = zet_stage_recognise(file, kind, key ? key->aes_key() : std::span<const uint8_t>{});
    fits = key ? f == zet_stage_form::encrypted_key_mode : f == zet_stage_form::digest_only || f == zet_stage_form::key_mode;
    return f;
}

int check_bl2_form(std::span<const uint8_t> bl2, const zet_key_package* key)
{
    bool fits = false;
    const zet_stage_form f = stage_file_form(bl2, signed_stage::kind_bl2, key, fits);
    if (fits) return 0;
    return zet_fail_what(ZET_E_BOOTMK_BL2_FORM,
                         std::string("not the BL2 file ") + mode_words(key) + " boot loader takes: expected " +
                             (key ? "a BL2 file signed and encrypted with the key package (--bl2sig with it, then --bl2enc)"
                                  : "a signed BL2 file in the clear (--bl2sig)") +
                             ", found " + zet_stage_form_words(f));
}

// The package's AES key as the zero-IV record the stage file recogniser takes.
struct aes_record {
    uint8_t bytes[sigchk::aes_record] = {};
    explicit aes_record(const zet_key_package* key)
    {
        if (key) memcpy(bytes, key->aes_key().data(), key_package::aes_size);
    }
    ~aes_record() { explicit_bzero(bytes, sizeof bytes); }
    aes_record(const aes_record&) = delete;
    aes_record& operator=(const aes_record&) = delete;
};

// The bytes of a payload that tell a stage file: its head and its last two blocks.
constexpr size_t told_head = 256, told_tail = 32;

// What the payload of a whole BL3x image of the mode's form is when it is itself a stage file
// (signed or encrypted twice), or null. Key mode opens it with the package's AES key first: the
// chain runs from the signature block, but in CBC every block opens with the cipher block in front
// of it as IV, so the head and the tail open without the megabytes between them.
const char* nested_payload(std::span<const uint8_t> img, const zet_bl3_view& v, const zet_key_package* key)
{
    const size_t at = v.record_at + bl3_key_record::length + bl3_sig_blk::size;
    const std::span<const uint8_t> payload = img.subspan(at);
    if (!key) return zet_stage_file_kind(payload, nullptr);
    if (payload.size() % 16) return nullptr;  // what does not open is left to the boot loader proof
    const aes_record aes(key);
    zet_aes256_cbc cbc;
    if (cbc.set_key(aes.bytes, false) != 0) return nullptr;
    // Whole, when short; otherwise the head and the tail side by side, which the recogniser reads
    // as it reads the whole (its head checks, its last two blocks).
    const bool whole = payload.size() <= told_head + told_tail;
    const struct {
        size_t from, length;
    } runs[] = {{0, whole ? payload.size() : told_head}, {payload.size() - told_tail, whole ? 0 : told_tail}};
    std::vector<uint8_t> opened;
    for (const auto& r : runs) {
        if (r.length == 0) continue;
        uint8_t iv[16];
        memcpy(iv, img.data() + at + r.from - 16, sizeof iv);
        const size_t to = opened.size();
        opened.resize(to + r.length);
        if (cbc.crypt(iv, payload.data() + r.from, opened.data() + to, r.length) != 0) return nullptr;
    }
    const char* kind = zet_stage_file_kind(opened, aes.bytes);
    explicit_bzero(opened.data(), opened.size());
    return kind;
}

// The same for the payload of the co-processor image BL30 wraps, in the form its mode takes.
const char* nested_coprocessor_payload(std::span<const uint8_t> inner, const zet_key_package* key)
{
    std::vector<uint8_t> file(inner.begin(), inner.end());
    if (key && zet_stage_decrypt(file, signed_stage::kind_bl30, key->aes_key().data()) != 0) return nullptr;
    if (file.size() <= signed_stage::payload_at) return nullptr;
    const aes_record aes(key);
    return zet_stage_file_kind(std::span<const uint8_t>(file).subspan(signed_stage::payload_at), key ? aes.bytes : nullptr);
}

// The stage image a mode takes: digest-only, an unsigned BL3x image (--bootsig signs the stage
// behind its signature block); key mode, one signed and encrypted with the package. BL30 is always
// wrapped without a key: what it wraps is a co-processor image in the form its mode takes.
int check_stage_form(std::span<const uint8_t> img, int n, const char* name, const zet_key_package* key)
{
    const std::span<const uint8_t> aes = key && n != 0 ? key->aes_key() : std::span<const uint8_t>{};
    const zet_bl3_view v = zet_bl3_recognise(img, aes);
    const bool want_signed = key && n != 0;
    const zet_bl3_form want = want_signed ? zet_bl3_form::signed_image : zet_bl3_form::unsigned_image;

    const std::string what = std::string("not the ") + stage_names[n] + " image " + mode_words(key) +
                             " boot loader takes: expected ";
    const std::string expected =
        n == 0 ? std::string("an unsigned BL3x image (--bl3sig without a key) of ") +
                     (key ? "a co-processor image signed and encrypted with the key package (--bl30sig with it, then --bl30enc)"
                          : "a signed co-processor image in the clear (--bl30sig)")
               : zet_bl3_form_words(want);
    if (v.form == want && !v.whole)
        return zet_fail_what(ZET_E_BOOTMK_STAGE_LENGTH,
                             what + expected + ", found " + zet_bl3_form_words(v.form) +
                                 " whose length is not what its signature block describes (" +
                                 std::to_string(v.expected_size) + " bytes, found " + std::to_string(img.size()) + ")",
                             name);
    if (v.form == want && n != 0) {
        if (const char* kind = nested_payload(img, v, key))
            return zet_fail_what(ZET_E_BOOTMK_STAGE_NESTED,
                                 what + "the stage's plain bytes behind the signature block, found a payload that is "
                                        "itself " + kind + " (signed or encrypted twice)",
                                 name);
        return 0;
    }
    if (v.form == want) {
        // BL30's entry data is the payload of its BL3x image: the co-processor image.
        const std::span<const uint8_t> inner = img.subspan(v.record_at + bl3_entry::bl30_data_start);
        bool fits = false;
        const zet_stage_form f = stage_file_form(inner, signed_stage::kind_bl30, key, fits);
        if (!fits)
            return zet_fail_what(ZET_E_BOOTMK_BL30_FORM,
                                 what + expected + ", found an unsigned BL3x image of " + zet_stage_form_words(f), name);
        if (const char* kind = nested_coprocessor_payload(inner, key))
            return zet_fail_what(ZET_E_BOOTMK_STAGE_NESTED,
                                 what + "a co-processor image of plain bytes, found one whose payload is itself " +
                                     kind + " (signed or encrypted twice)",
                                 name);
        return 0;
    }
    std::string found = zet_bl3_form_words(v.form);
    if (v.form == zet_bl3_form::encrypted && want_signed) found += " that does not open with the key package's AES key";
    return zet_fail_what(v.form == zet_bl3_form::not_bl3 ? ZET_E_BOOTMK_STAGE_RAW : ZET_E_BOOTMK_STAGE_MODE,
                         what + expected + ", found " + found, name);
}

// A part of a digest-only boot loader in the clear, checked against what it carries before it is
// taken: `n` -1 for the BL2 file (its digest, or its signatures when it is signed in the clear),
// else the unsigned BL3x image of stage n (its signature block's and payload's digests and
// lengths, and for BL30 the co-processor image it wraps as BL2 is).
int check_clear_input(std::span<const uint8_t> file, int n, const char* name, const zet_reporter& reporter)
{
    int ret = 0;
    std::string part = "BL2 file";
    if (n < 0) {
        ret = zet_clear_stage_file_check(file, false);
    } else {
        const size_t record = zet_bl3x_hdr_present(file) ? bl3_entry::header_shift : 0;
        part = std::string(stage_names[n]) + " image";
        ret = zet_unsigned_bl3_body_check(file.subspan(record + bl3_entry::data_start));
        // The load information the header takes is the BL3X header block's, which no digest
        // covers: it must be what the block's own copy of the image header gives.
        if (ret == 0 && record) {
            uint8_t rebuilt[bl3x_hdr::size];
            zet_bl3x_hdr_build(file.data() + bl3x_hdr::header_copy, rebuilt);
            if (memcmp(rebuilt, file.data(), sizeof rebuilt) != 0) ret = ZET_E_DIGEST_BL3X_HDR;
        }
        if (ret == 0 && n == 0) {
            part = "co-processor image the BL30 image wraps";
            ret = zet_clear_stage_file_check(file.subspan(record + bl3_entry::bl30_data_start), true);
        }
    }
    if (ret == 0) return 0;
    if (*name)
        reporter.say("zet log : error! %s [%s] does not match what it carries!\n", part.c_str(), name);
    else
        reporter.say("zet log : error! the %s does not match what it carries!\n", part.c_str());
    const char* remedy = n < 0    ? "remake it with --bl2sig"
                         : n == 0 ? "remake it with --bl30sig and --bl3sig"
                                  : "remake it with --bl3sig";
    return zet_fail_what(ZET_E_BOOTMK_INPUT_DIGEST,
                         "a damaged " + part + ": it fails its check (code " + std::to_string(ret) + ": " +
                             zet_sigchk_code_words(ret) + "); " + remedy,
                         name);
}

// The LZ4C form of the USB BL2, padded to whole AES blocks, behind the image; the BL2U record at
// offset 0 points to it.
int append_usb_bl2(std::vector<uint8_t>& image, const std::vector<uint8_t>& plain, zet_fill_source& fill)
{
    std::vector<uint8_t> form;
    if (zet_lz4c_form(plain, fill, form) != 0) return ZET_E_BOOTMK_USB_COMPRESS;
    const size_t at = image.size();
    const size_t length = size_t(round_up((long long)form.size(), usb_pad));
    if ((long long)(at + length) > boot_image::max_size) return ZET_E_BOOTMK_TOO_LARGE;
    image.insert(image.end(), form.begin(), form.end());
    image.resize(at + length, 0);

    uint8_t* rec = image.data();
    put_le32(rec + bl2u_record::magic, bl2u_record::magic_value);
    put_le32(rec + bl2u_record::offset, uint32_t(at));
    put_le32(rec + bl2u_record::length, uint32_t(length));
    put_le32(rec + bl2u_record::magic_copy, bl2u_record::magic_value);
    return 0;
}

// The stages the signer knows, by the first word of their image UUID.
struct stage_kind {
    uint32_t uuid_word;
    const char* name;     // also the BL3x image type
    int slot;             // stage number in the assembled image, or -1: signed, then left out
    int header_block;     // information block whose load information leads the stage, or -1
    bool coprocessor;     // signed and encrypted as a co-processor image first
    // What the entry's data starts with and the signer leaves out: the BL3x signature block, or for
    // BL30 the whole front area of its signed co-processor file.
    uint64_t cut_front;
};

constexpr stage_kind stage_kinds[] = {
    {zet_uuid_word(fip_uuids::images[0]), "bl30", 0, -1, true, signed_stage::payload_at},
    {zet_uuid_word(fip_uuids::images[1]), "bl31", 1, 1, false, bl3_sig_blk::size},
    {zet_uuid_word(fip_uuids::images[2]), "bl32", 2, 2, false, bl3_sig_blk::size},
    {zet_uuid_word(fip_uuids::images[3]), "bl33", 3, -1, false, bl3_sig_blk::size},
    {fip_uuids::bl301_word, "bl301", -1, -1, false, bl3_sig_blk::size},
};

// A stage signed in key mode with the package and encrypted with its AES key.
int sign_and_encrypt(std::span<const uint8_t> input, int kind, zet_key_package& pkg, const char* name,
                     zet_fill_source& fill, std::vector<uint8_t>& out, const zet_reporter& reporter)
{
    zet_stage_sign_request req;
    req.input = input;
    req.kind = kind;
    req.key = &pkg.user_key;
    req.key_name = name;
    req.keymax = pkg.keymax();
    if (int ret = zet_stage_sign(req, fill, out, reporter)) return ret;
    return zet_stage_encrypt(out, kind, pkg.aes_key().data());
}

// The entry data of one stage in the source, checked against it: offsets and sizes come from the
// file, so they are checked before anything is cut.
int locate_stage_entry(std::span<const uint8_t> src, const fip_toc_entry& entry, const stage_kind& kind,
                       const char* source_name, std::span<const uint8_t>& data, const zet_reporter& reporter)
{
    const uint64_t front = kind.cut_front;
    if (entry.size <= front) {
        reporter.say("zet log : error! %s entry of [%s] is too short: 0x%llx bytes!\n", kind.name, source_name,
               (unsigned long long)entry.size);
        return zet_fail_what(ZET_E_BOOTSIG_STAGE_SHORT,
                             std::string("the ") + kind.name + " entry holds " + std::to_string(entry.size) +
                                 " bytes, expected more than the " + std::to_string(front) + " cut off its front",
                             source_name);
    }
    const uint64_t room = uint64_t(src.size()) - boot_image::header_at;
    if (entry.offset > room || entry.size > room - entry.offset) {
        reporter.say("zet log : error! %s entry of [%s] lies beyond its end!\n", kind.name, source_name);
        return zet_fail_what(ZET_E_BOOTSIG_STAGE_RANGE,
                             std::string("the ") + kind.name + " entry (offset " + std::to_string(entry.offset) +
                                 ", " + std::to_string(entry.size) + " bytes) lies beyond the " +
                                 std::to_string(room) + " bytes behind the BL2 area",
                             source_name);
    }
    data = src.subspan(size_t(boot_image::header_at + entry.offset), size_t(entry.size));
    return 0;
}

// A digest-only source's stage entry holds what --bootmk put there from an unsigned BL3x image:
// the signature block in the clear and the stage's plain bytes (BL30: a co-processor image signed
// in the clear). Anything signed or encrypted already would be signed and encrypted twice, and the
// boot chain would hand the stage its own cipher text.
int check_source_stage(std::span<const uint8_t> data, const stage_kind& kind, const zet_key_package& pkg,
                       const char* source_name, const zet_reporter& reporter)
{
    const std::string entry = std::string("the ") + kind.name + " entry";
    auto refuse = [&](int code, const std::string& found) {
        reporter.say("zet log : error! %s entry of [%s] is not what a digest-only boot loader holds!\n", kind.name,
               source_name);
        return zet_fail_what(code, entry + " of a digest-only boot loader holds " + found, source_name);
    };
    if (kind.coprocessor) {
        const size_t payload = data.size() - size_t(kind.cut_front);
        if (payload > signed_stage::payload_room)
            return zet_fail_what(ZET_E_STAGE_TOO_LONG,
                                 "the BL30 stage holds " + std::to_string(payload) +
                                     " bytes, more than a co-processor payload of " +
                                     std::to_string(signed_stage::payload_room),
                                 source_name);
        const zet_stage_form f = zet_stage_recognise(data, signed_stage::kind_bl30, pkg.aes_key());
        if (f != zet_stage_form::digest_only && f != zet_stage_form::key_mode)
            return refuse(ZET_E_BOOTSIG_BL30_FORM, std::string("no co-processor image signed in the clear (--bl30sig): "
                                                               "expected one, found ") +
                                                       zet_stage_form_words(f));
    } else if (get_le32(data.data() + bl3_sig_blk::magic) != signed_image_magic) {
        return refuse(ZET_E_BOOTSIG_STAGE_SIGNED,
                      "no signature block in the clear at its start: expected the unsigned block of --bl3sig without "
                      "a key, found one that is encrypted (a stage signed and encrypted already)");
    }
    uint8_t aes[sigchk::aes_record] = {};
    memcpy(aes, pkg.aes_key().data(), key_package::aes_size);
    const char* nested = zet_stage_file_kind(data.subspan(size_t(kind.cut_front)), aes);
    explicit_bzero(aes, sizeof aes);
    if (nested)
        return refuse(ZET_E_BOOTSIG_STAGE_NESTED,
                      std::string("a payload that is itself ") + nested + ": expected the stage's plain bytes");
    return 0;
}

// Cuts one stage out of the source and makes its BL3x image.
int sign_stage(std::span<const uint8_t> src, const uint8_t* hdr, const fip_toc_entry& entry, const stage_kind& kind,
               zet_key_package& pkg, const char* source_name, zet_fill_source& fill, std::vector<uint8_t>& image,
               const zet_reporter& reporter)
{
    std::span<const uint8_t> data;
    if (int ret = locate_stage_entry(src, entry, kind, source_name, data, reporter)) return ret;
    const size_t from = size_t(data.data() - src.data()) + size_t(kind.cut_front);
    const size_t count = data.size() - size_t(kind.cut_front);

    std::vector<uint8_t> stage;
    if (kind.header_block >= 0) {
        // The leading image header sector of an extracted BL31 or BL32: the load information of its
        // information block as five 64-bit words A, B, D, C, E, which the BL3X header block turns back.
        fip_load_info li;
        memcpy(&li, hdr + fip_hdr::info_block(kind.header_block) + fip_info::load_info, sizeof li);
        const uint64_t words[] = {li.a, li.b, li.d, li.c, li.e};
        stage.resize(image_header::sector, 0);
        put_le32(stage.data(), image_header::magic);
        for (size_t i = 0; i < 5; ++i) put_le64(stage.data() + 8 + 8 * i, words[i]);
    }
    stage.insert(stage.end(), src.begin() + long(from), src.begin() + long(from + count));

    if (kind.coprocessor) {
        std::vector<uint8_t> sealed;
        if (int ret = sign_and_encrypt(stage, signed_stage::kind_bl30, pkg, source_name, fill, sealed, reporter)) {
            if (ret == ZET_E_STAGE_TOO_LONG)
                return zet_fail_what(ret,
                                     "the BL30 stage holds " + std::to_string(count) +
                                         " bytes, more than a co-processor payload of " +
                                         std::to_string(signed_stage::payload_room),
                                     source_name);
            return ret;
        }
        stage = std::move(sealed);
    }

    fill.at(zet_draw_point::bl3_stage_wrap);
    // BL30 is signed and encrypted already: it is wrapped without a key.
    const zet_signer signer = pkg.signer();
    zet_bl3_sign_request req;
    req.payload = stage;
    if (!kind.coprocessor) {
        req.signer = &signer;
        req.key_record_source = pkg.bytes;
        req.aes_key = pkg.aes_key();
        req.type = zet_bl3_image_type(kind.name);
    }
    return zet_bl3_sign(req, fill, image);
}

// The USB BL2 behind a BL2U record, checked and decompressed. A key-mode image carries no USB
// appendix, so it is not signed; `left_out` marks the point where it once was. Sources without such
// a record, or whose record points at something else, have none.
int check_usb_bl2(std::span<const uint8_t> src, const char* source_name, zet_fill_source& fill, bool left_out,
                  const zet_reporter& reporter)
{
    zet_bl2u_place usb;
    if (!zet_bl2u_record_read(src.data(), usb) || usb.at >= src.size()) return 0;
    const size_t at = size_t(usb.at);
    if (src.size() - at < lz4c::header_size)
        return zet_fail_what(ZET_E_BOOTSIG_USB_SHORT,
                             "the BL2U record points at offset " + std::to_string(at) + ", " +
                                 std::to_string(src.size() - at) + " bytes before the end: no room for a " +
                                 std::to_string(lz4c::header_size) + "-byte LZ4C header",
                             source_name);
    const uint8_t* form = src.data() + at;
    if (!zet_is_lz4c_header(form)) return 0;
    const size_t packed = get_le32(form + lz4c::packed_len);
    if (packed > src.size() - at - lz4c::header_size) {
        reporter.say("zet log : error! the USB BL2 of [%s] runs past its end!\n", source_name);
        return zet_fail_what(ZET_E_BOOTSIG_USB_RANGE,
                             "the USB BL2's compressed block of " + std::to_string(packed) +
                                 " bytes runs past the end of the image",
                             source_name);
    }
    std::vector<uint8_t> plain;
    if (zet_lz4c_decompress(form, lz4c::header_size + packed, plain) != 0) {
        reporter.say("zet log : error! the USB BL2 of [%s] does not decompress!\n", source_name);
        return zet_fail_what(ZET_E_BOOTSIG_USB_DECOMPRESS,
                             "the USB BL2 does not decompress to exactly its stated length", source_name);
    }
    if (!left_out) return 0;
    // The key-mode assembly adds no USB appendix: the USB BL2 checked above is left out of the
    // signed image (its .usb.bl2 side file holds the signed BL2 area), and the run says so where a
    // build log shows it.
    reporter.say("zet log : USB BL2 of [%s] left out: a signed boot loader carries none, its .usb.bl2 side file holds "
           "the signed BL2 area\n",
           source_name);
    fill.at(zet_draw_point::usb_bl2_left_out);
    return 0;
}

// What --bootsig takes is a digest-only boot loader of --bootmk: a signed BL2 file and the package
// header in the clear. A signed boot loader of either generation has both encrypted, and signing it
// again would encrypt them twice and cut its stages at the wrong places.
int check_digest_only_source(std::span<const uint8_t> src, const zet_key_package& pkg, const char* source_name,
                             const zet_reporter& reporter)
{
    const zet_stage_form bl2 = zet_stage_recognise(src.first(boot_image::bl2_area), signed_stage::kind_bl2, pkg.aes_key());
    auto names_header = [](const uint8_t* h) {
        return get_le32(h + fip_hdr::toc_name) == fip_hdr::toc_name_value &&
               get_le32(h + fip_hdr::serial) == fip_hdr::serial_value;
    };
    const uint8_t* hdr = src.data() + boot_image::header_at;
    const bool bl2_clear = bl2 == zet_stage_form::digest_only || bl2 == zet_stage_form::key_mode;
    // A header whose table name was changed is still one by its entries, and its digest check then
    // names it.
    const bool clear_header = zet_fip_header_is_third_generation(hdr);
    if (bl2_clear && clear_header) return 0;

    std::string found;
    if (!clear_header) {
        // The table name lies in the header's second AES block, which opens with the first.
        uint8_t front[fip_hdr::serial + 12];
        memcpy(front, hdr, sizeof front);
        zet_aes256_cbc aes;
        uint8_t iv[16] = {};
        const bool opens = aes.set_key(pkg.aes_key().data(), false) == 0 && aes.crypt(iv, front, front, sizeof front) == 0 &&
                           names_header(front);
        found = opens ? "a signed boot loader (its package header is encrypted with the key package)"
                      : "no package header in the clear (a signed boot loader of either generation, or no boot loader)";
    } else {
        found = std::string("a package header in the clear behind ") + zet_stage_form_words(bl2) + " in the BL2 area";
    }
    reporter.say("zet log : error! [%s] is not a digest-only boot loader!\n", source_name);
    return zet_fail_what(ZET_E_BOOTSIG_NOT_DIGEST_ONLY,
                         "not a digest-only boot loader: expected a signed BL2 file and the package header in the "
                         "clear (--bootmk without a key), found " + found,
                         source_name);
}

// What a digest-only source carries, checked whole before anything is signed: signing a damaged
// part would give it a valid signature.
int check_digest_only_parts(std::span<const uint8_t> src, const char* source_name, const zet_reporter& reporter)
{
    zet_artefact_result result;
    const int ret = zet_digest_only_boot_check(src, result);
    if (ret == 0) return 0;
    const std::string part = result.failed_part();
    reporter.say("zet log : error! the %s of [%s] does not match what it carries!\n", part.c_str(), source_name);
    const char* remedy = part == "BL2 area"     ? "remake BL2 (--bl2sig without a key) and the boot loader (--bootmk)"
                         : part == "BL30 entry" ? "remake the stage (--bl30sig, then --bl3sig, without a key) and the "
                                                  "boot loader (--bootmk)"
                         : part.starts_with("BL") ? "remake the stage (--bl3sig without a key) and the boot loader (--bootmk)"
                                                  : "remake the boot loader (--bootmk) from its stages";
    return zet_fail_what(ZET_E_BOOTSIG_DIGEST,
                         "a damaged digest-only boot loader: the " + part + " fails its check (code " +
                             std::to_string(ret) + ": " + zet_sigchk_code_words(ret) + "); " + remedy,
                         source_name);
}

}  // namespace

int zet_boot_make(const zet_boot_make_request& req, zet_fill_source& fill, zet_boot_image& out,
                  const zet_reporter& reporter)
{
    const bool from_source = !req.source.empty();
    if (from_source && req.source.size() < boot_image::min_size)
        return zet_boot_fail_size(ZET_E_BOOTMK_SOURCE_SHORT, "not a boot loader image", boot_image::min_size,
                                  req.source.size(), true);
    if ((long long)req.source.size() > boot_image::max_size) return ZET_E_BOOTMK_TOO_LARGE;
    if (req.bl2.size() < boot_image::bl2_area)
        return zet_boot_fail_size(ZET_E_BOOTMK_BL2_SHORT, "not a signed BL2 file", boot_image::bl2_area, req.bl2.size(),
                                  true);
    // The area holds a signed BL2 file whole; bytes behind it would be lost.
    if (req.bl2.size() > boot_image::bl2_area)
        return zet_boot_fail_size(ZET_E_BOOTMK_BL2_TOO_LONG, "a BL2 file longer than the BL2 area", boot_image::bl2_area,
                                  req.bl2.size(), false);
    // Parts given by the user must be what the mode takes; the parts of a re-assembly were just made.
    if (!from_source)
        if (int ret = check_bl2_form(req.bl2, req.key)) return ret;
    const bool key_mode = req.key != nullptr;
    // Key mode's parts are signed, and the boot loader made of them is proven before it is written.
    if (!from_source && !key_mode)
        if (int ret = check_clear_input(req.bl2, -1, "", reporter)) return ret;
    const uint8_t* aes_key = key_mode ? req.key->aes_key().data() : nullptr;

    // The BL2 area, the header's place, then the DDR areas: the source's, or those of the files.
    std::vector<uint8_t>& image = out.image;
    // Room for every part and the upgrade signature, so the image is never moved as it grows.
    size_t room = boot_image::min_size + (from_source ? req.source.size() : 0) + upgrade_sig_blk::size;
    for (const auto& f : req.ddr_files) room += f.size() + boot_image::area_unit;
    for (const auto* stage : req.stages)
        if (stage) room += stage->size() + boot_image::area_unit;
    image.reserve(room);
    image.assign(req.bl2.begin(), req.bl2.begin() + boot_image::bl2_area);
    std::vector<uint8_t> hdr(fip_hdr::size, 0);
    long long running;  // header offset of the next stage's data
    std::vector<source_area> source_areas;
    if (from_source) {
        const uint8_t* front = req.source.data() + boot_image::header_at;
        memcpy(hdr.data(), front, hdr.size());
        long long copy_end;
        if (int ret = check_source_ddr(hdr.data(), (long long)req.source.size(), copy_end, source_areas)) {
            reporter.say("zet log : error! the DDR table of the source does not fit the image!\n");
            return ret;
        }
        image.insert(image.end(), front, front + copy_end);
        running = round_up(copy_end, boot_image::area_unit);
        image.resize(boot_image::header_at + size_t(running), 0);
    } else {
        std::vector<uint8_t> ddr_areas;
        if (int ret = zet_ddr_files_collect(req.ddr_files, req.ddr_names, hdr.data(), ddr_areas)) return ret;
        image.resize(boot_image::min_size, 0);
        image.insert(image.end(), ddr_areas.begin(), ddr_areas.end());
        running = (long long)fip_hdr::size + (long long)ddr_areas.size();
    }

    put_le32(hdr.data() + fip_hdr::toc_name, fip_hdr::toc_name_value);
    put_le32(hdr.data() + fip_hdr::serial, fip_hdr::serial_value);
    put_le64(hdr.data() + fip_hdr::flags, 0);

    // The information entries point at their blocks; those of absent stages are cleared below.
    // Re-assembly keeps the fifth entry and its block as the source has them.
    const int infos = from_source ? boot_image::stages : fip_hdr::info_count;
    for (int n = 0; n < infos; ++n) {
        fip_toc_entry e = {fip_uuids::infos[n], fip_hdr::info_block(n), fip_hdr::info_block_size, 0};
        memcpy(hdr.data() + fip_hdr::info_entry(n), &e, sizeof e);
    }

    for (int n = 0; n < boot_image::stages; ++n) {
        uint8_t* block = hdr.data() + fip_hdr::info_block(n);
        fip_toc_entry e = {fip_uuids::images[n], uint64_t(running), 0, 0};
        memset(block, 0, fip_hdr::info_block_size);
        if (req.stages[n]) {
            stage_part s;
            if (int ret = read_stage(*req.stages[n], n, req.stage_names[n], from_source, s, reporter)) return ret;
            if (!from_source) {
                if (int ret = check_stage_form(*req.stages[n], n, req.stage_names[n], req.key)) return ret;
                if (!key_mode)
                    if (int ret = check_clear_input(*req.stages[n], n, req.stage_names[n], reporter)) return ret;
            }
            if (running + (long long)s.data.size() > boot_image::max_size) return ZET_E_BOOTMK_TOO_LARGE;
            image.insert(image.end(), s.data.begin(), s.data.end());
            e.size = uint64_t(s.data.size());
            memcpy(block + fip_info::load_info, &s.load, sizeof s.load);
            if (key_mode) {
                put_le32(block + fip_info::key_flag, fip_info::key_flag_value);
                memcpy(block + fip_info::aes_key, aes_key, key_package::aes_size);
            }
            memcpy(block + fip_info::key_material, s.key_material, fip_info::key_material_size);
            running += (long long)s.data.size();
        } else {
            const fip_load_info& d = (from_source ? source_defaults : file_defaults)[n];
            memcpy(block + fip_info::load_info, &d, sizeof d);
            memset(hdr.data() + fip_hdr::info_entry(n), 0, sizeof(fip_toc_entry));
        }
        memcpy(hdr.data() + fip_hdr::image_entry(n), &e, sizeof e);
    }

    if (!key_mode) {
        zet_sha256_digest(hdr.data() + fip_hdr::signed_from, fip_hdr::digest - fip_hdr::signed_from,
                          hdr.data() + fip_hdr::digest);
    } else {
        const zet_signer signer = req.key->signer();
        const size_t len = signer.length;
        if (len != 128 && len != 256 && len != 512) return ZET_E_BOOTMK_KEY_LENGTH;
        const size_t sig_at = fip_hdr::size - len;
        uint8_t digest[32];
        zet_sha256_digest(hdr.data() + fip_hdr::signed_from, sig_at - fip_hdr::signed_from, digest);
        if (int ret = signer.sign(digest, hdr.data() + sig_at)) return zet_signer_failure(ret, ZET_E_BOOTMK_SIGN);
        // The source's DDR areas, then the header: each one AES-256-CBC chain from a zero IV.
        zet_aes256_cbc aes;
        if (aes.set_key(aes_key, true) != 0) return ZET_E_BOOTMK_AES;
        for (const source_area& a : source_areas) {
            uint8_t* at = image.data() + boot_image::header_at + a.offset;
            uint8_t iv[16] = {};
            if (aes.crypt(iv, at, at, a.length) != 0) return ZET_E_BOOTMK_AES;
        }
        uint8_t iv[16] = {};
        if (aes.crypt(iv, hdr.data(), hdr.data(), hdr.size()) != 0) return ZET_E_BOOTMK_AES;
    }
    memcpy(image.data() + boot_image::header_at, hdr.data(), hdr.size());

    // Only a digest-only image carries the USB copy of BL2.
    out.usb_appended = false;
    if (!key_mode && req.usb_bl2 && req.usb_bl2->size() <= bl2u_record::max_plain) {
        if (int ret = append_usb_bl2(image, *req.usb_bl2, fill)) return ret;
        out.usb_appended = true;
    }
    return 0;
}

void zet_boot_side_files_make(std::span<const uint8_t> image, const std::vector<uint8_t>* usb_bl2,
                              zet_fill_source& fill, zet_boot_side_files& out)
{
    const size_t bl2_end = std::min(image.size(), boot_image::bl2_area);
    if (usb_bl2) {
        out.usb_bl2 = *usb_bl2;
    } else {
        out.usb_bl2.assign(image.begin(), image.begin() + bl2_end);
        out.usb_bl2.resize(boot_image::bl2_area, 0);
    }
    out.usb_tpl.assign(image.begin() + bl2_end, image.end());
    out.sd_bin.resize(boot_image::sd_sector);
    for (auto& b : out.sd_bin) b = fill.next_byte();
    out.sd_bin.insert(out.sd_bin.end(), image.begin(), image.end());
}

int zet_boot_sign(std::span<const uint8_t> src, zet_key_package& pkg, const char* source_name, zet_fill_source& fill,
                  zet_boot_image& out, const zet_reporter& reporter)
{
    fill.at(zet_draw_point::boot_loader_signing);
    if (src.size() < boot_image::bl2_area)
        return zet_boot_fail_size(ZET_E_BOOTSIG_SHORT_BL2, "not a boot loader image", boot_image::bl2_area, src.size(),
                                  true, source_name);
    if (src.size() < boot_image::min_size)
        return zet_boot_fail_size(ZET_E_BOOTSIG_SHORT_HEADER, "not a boot loader image", boot_image::min_size,
                                  src.size(), true, source_name);
    if (int ret = check_digest_only_source(src, pkg, source_name, reporter)) return ret;
    const uint8_t* hdr = src.data() + boot_image::header_at;

    // Every listed stage is found and looked at before anything is signed.
    fip_toc_entry entries[boot_image::stages];
    const stage_kind* seen[boot_image::stages] = {};
    for (int i = 0; i < boot_image::stages; ++i) {
        fip_toc_entry& entry = entries[i];
        entry = zet_package_header_view(hdr).stage_entry(i);
        const uint32_t word = get_le32(entry.uuid.b);
        const stage_kind* kind = std::find_if(std::begin(stage_kinds), std::end(stage_kinds),
                                              [&](const stage_kind& k) { return k.uuid_word == word; });
        if (entry.size == 0 || kind == std::end(stage_kinds)) continue;
        // One stage twice would give two images one table slot.
        if (std::find(std::begin(seen), std::end(seen), kind) != std::end(seen)) {
            reporter.say("zet log : error! [%s] lists %s twice!\n", source_name, kind->name);
            return zet_fail_what(ZET_E_BOOTSIG_STAGE_TWICE, std::string("the header lists ") + kind->name + " twice",
                                 source_name);
        }
        seen[i] = kind;
        std::span<const uint8_t> data;
        if (int ret = locate_stage_entry(src, entry, *kind, source_name, data, reporter)) return ret;
        if (int ret = check_source_stage(data, *kind, pkg, source_name, reporter)) return ret;
    }
    // The layout is checked with the codes that name each fault, then every digest and length the
    // source carries: what is signed is what --bootmk put together.
    {
        long long copy_end;
        std::vector<source_area> areas;
        if (int ret = check_source_ddr(hdr, (long long)src.size(), copy_end, areas)) {
            reporter.say("zet log : error! the DDR table of the source does not fit the image!\n");
            return zet_failure().code == ret && zet_failure().path.empty()
                       ? zet_fail_what(ret, zet_failure().what, source_name, zet_failure().error)
                       : ret;
        }
    }
    if (int ret = check_usb_bl2(src, source_name, fill, false, reporter)) return ret;
    if (int ret = check_digest_only_parts(src, source_name, reporter)) return ret;

    std::vector<uint8_t> bl2;
    if (int ret = sign_and_encrypt(src.first(boot_image::bl2_area), signed_stage::kind_bl2, pkg, source_name, fill, bl2,
                                   reporter))
        return ret;
    zet_boot_make_request req;
    req.bl2 = bl2;
    req.key = &pkg;
    req.source = src;
    std::vector<uint8_t> images[boot_image::stages];
    std::vector<uint8_t> left_out;
    for (int i = 0; i < boot_image::stages; ++i) {
        const stage_kind* kind = seen[i];
        if (!kind) continue;
        std::vector<uint8_t>& image = kind->slot >= 0 ? images[kind->slot] : left_out;
        if (int ret = sign_stage(src, hdr, entries[i], *kind, pkg, source_name, fill, image, reporter)) return ret;
        if (kind->slot >= 0) {
            req.stages[kind->slot] = &images[kind->slot];
            req.stage_names[kind->slot] = source_name;
        }
    }

    if (int ret = check_usb_bl2(src, source_name, fill, true, reporter)) return ret;

    if (int ret = zet_boot_make(req, fill, out, reporter)) {
        if (zet_failure().code == ret && zet_failure().path.empty())
            zet_fail_what(ret, zet_failure().what, source_name, zet_failure().error);
        return ret;
    }
    return 0;
}

int zet_digest_only_boot_check(std::span<const uint8_t> file, zet_artefact_result& result)
{
    result.kind = "digest-only boot loader";
    if (file.size() < boot_image::min_size) {
        result.add("layout", ZET_E_ART_SHORT);
        return result.first_failure();
    }
    if (!result.add("BL2 area", zet_clear_stage_file_check(file.first(boot_image::bl2_area), false)))
        return result.first_failure();
    const uint8_t* h = file.data() + boot_image::header_at;
    uint8_t digest[32];
    zet_sha256_digest(h + fip_hdr::signed_from, fip_hdr::digest - fip_hdr::signed_from, digest);
    if (!result.add("package header", std::memcmp(digest, h + fip_hdr::digest, 32) == 0 ? 0 : ZET_E_DIGEST_HEADER))
        return result.first_failure();

    const zet_package_header_view header(h);
    const size_t count = header.ddr_listed();
    if (count > ddr_entry::max_count) {
        result.add("package header", ZET_E_SIGCHK_DDR_TABLE);
        return result.first_failure();
    }
    for (size_t i = 0; i < count; ++i)
        if (!result.add("DDR area " + std::to_string(i), zet_ddr_area_check(file, header.ddr_entry_at(i), nullptr, nullptr)))
            return result.first_failure();
    for (int i = 0; i < boot_image::stages; ++i) {
        const fip_toc_entry e = header.stage_entry(i);
        if (e.size == 0) continue;
        const char* name = zet_sig_entry_name(get_le32(e.uuid.b));
        const std::string entry = std::string(name, std::strlen(name) - 1) + " entry";
        const uint64_t room = file.size() - boot_image::header_at;
        if (e.offset > room || e.size > room - e.offset) {
            result.add(entry, ZET_E_DIGEST_ENTRY_RANGE);
            return result.first_failure();
        }
        const auto data = file.subspan(size_t(boot_image::header_at + e.offset), size_t(e.size));
        // BL30's entry is the co-processor image its BL3x wrapper held, with the wrapper's padding.
        const bool bl30 = std::memcmp(e.uuid.b, fip_uuids::images[0].b, sizeof e.uuid.b) == 0;
        if (!result.add(entry, bl30 ? zet_clear_stage_file_check(data, true) : zet_unsigned_bl3_body_check(data)))
            return result.first_failure();
    }
    zet_bl2u_place usb;
    if (zet_bl2u_record_read(file.data(), usb)) {
        const uint64_t at = usb.at, length = usb.length;
        if (at <= file.size() && file.size() - at >= lz4c::header_size && zet_is_lz4c_header(file.data() + at)) {
            const int ret = length > file.size() - at ? ZET_E_DIGEST_USB_RANGE
                                                      : zet_lz4c_check(file.data() + at, size_t(length));
            result.add("USB BL2", ret);
        }
    }
    return result.first_failure();
}

// ---- description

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
    const zet_package_header_view header(h);
    for (int i = 0; i < boot_image::stages; ++i) {
        const fip_toc_entry e = header.stage_entry(i);
        if (e.size == 0) continue;
        const uint64_t at = boot_image::header_at + e.offset;
        r.part(trimmed(zet_sig_entry_name(get_le32(e.uuid.b))), at, e.size, encrypted);
        if (at + e.size > end) end = at + e.size;
    }
    {
        const size_t count = std::min<size_t>(header.ddr_listed(), ddr_entry::max_count);
        for (size_t i = 0; i < count; ++i) {
            const uint8_t* d = header.ddr_entry_at(i);
            const uint64_t at = header.ddr_area_at(i);
            const uint64_t size = header.ddr_area_size(i);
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
    zet_bl2u_place usb;
    if (zet_bl2u_record_read(file.data(), usb)) {
        r.part("USB BL2", usb.at, usb.length);
        if (usb.at + usb.length > end) end = usb.at + usb.length;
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
        const fip_toc_entry e = zet_package_header_view(fip).stage_entry(i);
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
        const fip_toc_entry e = zet_package_header_view(h).stage_entry(i);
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

}  // namespace

void zet_boot_loader_describe(std::span<const uint8_t> file, bool encrypted, const zet_info_keys& keys, zet_info_report& r,
                              zet_upgrade_part_describer upgrade_part)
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
        upgrade_part(file, upgrade_keys, r, keys.aes && !encrypted ? zet_info_needs_package : zet_info_needs_loader_keys);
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
