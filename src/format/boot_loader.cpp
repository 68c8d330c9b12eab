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
#include "format/signed_binary.h"
#include "format/key_record.h"
#include "keys/keys_errors.h"
#include "keys/output_proof.h"
#include "keys/signer.h"
#include "crypto/crypto.h"
#include "util/failure.h"
#include "util/file_handle.h"
#include "util/input_file.h"
#include "util/le_bytes.h"
#include "util/options.h"
#include "util/output_file.h"
#include "util/test_hooks.h"
#include "format/artefact_check.h"
#include "format/boot_loader_check.h"
#include "verify/verify_errors.h"

namespace {

const char* const stage_names[boot_image::stages] = {"BL30", "BL31", "BL32", "BL33"};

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
constexpr size_t key_file_limit = 1 << 20;  // far beyond every key file form; a key package is 6976 bytes

long long round_up(long long n, long long unit) { return (n + unit - 1) / unit * unit; }

// A DDR firmware file is its digest, its descriptor and its data. One that is not is refused: left
// out, the boot loader would come up without the DDR training it was built for.
int check_ddr_file(std::span<const uint8_t> file, const char* name)
{
    if (file.size() < ddr_file::data)
        return zet_boot_fail_size(ZET_E_BOOTMK_DDR_SHORT, "not a DDR firmware file (SHA-256, then a 64-byte @DFM descriptor)",
                                  ddr_file::data, file.size(), true, name);
    const uint32_t magic = get_le32(file.data() + ddr_file::descriptor + ddr_entry::magic);
    if (magic != fip_hdr::ddr_magic_value) {
        char found[16];
        snprintf(found, sizeof found, "0x%08x", magic);
        return zet_fail_what(ZET_E_BOOTMK_DDR_MAGIC,
                             std::string("not a DDR firmware file: expected its descriptor at offset 32 to begin "
                                         "with @DFM, found the word ") + found,
                             name);
    }
    uint8_t digest[32];
    zet_sha256_digest(file.data() + ddr_file::descriptor, file.size() - ddr_file::descriptor, digest);
    if (memcmp(digest, file.data() + ddr_file::digest, sizeof digest) != 0)
        return zet_fail_what(ZET_E_BOOTMK_DDR_DIGEST,
                             "a damaged DDR firmware file: expected its first 32 bytes to be the SHA-256 of the " +
                                 std::to_string(file.size() - ddr_file::descriptor) +
                                 " bytes behind them, found another digest",
                             name);
    return 0;
}

// The DDR areas of the firmware files, each zero-padded to whole units, and their entries in the header.
int collect_ddr_files(const std::vector<std::span<const uint8_t>>& files, const std::vector<const char*>& names,
                      uint8_t* hdr, std::vector<uint8_t>& areas)
{
    uint16_t count = 0;
    long long offset = fip_hdr::size;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::span<const uint8_t> file = files[i];
        const char* name = i < names.size() ? names[i] : "";
        if (int ret = check_ddr_file(file, name)) return ret;
        if (count == ddr_entry::max_count) return ZET_E_BOOTMK_TOO_LARGE;
        const long long area = round_up((long long)(file.size() - ddr_file::data), boot_image::area_unit);
        if (offset + area > boot_image::max_size)
            return zet_fail_what(ZET_E_BOOTMK_DDR_TOO_LARGE,
                                 "a DDR firmware file too large for the image: its area of " + std::to_string(area) +
                                     " bytes would end at header offset " + std::to_string(offset + area) +
                                     ", beyond the 2 GiB an image holds",
                                 name);
        const size_t at = areas.size();
        areas.resize(at + size_t(area), 0);
        // A file of descriptor alone has an empty area; an empty vector may have no address.
        if (file.size() > ddr_file::data)
            memcpy(areas.data() + at, file.data() + ddr_file::data, file.size() - ddr_file::data);

        uint8_t* e = hdr + fip_hdr::ddr_entries + count * ddr_entry::size;
        memcpy(e, file.data() + ddr_file::descriptor, ddr_entry::size);
        put_le32(e + ddr_entry::offset, uint32_t(offset));
        put_le32(e + ddr_entry::area_size, uint32_t(area));
        zet_sha256_digest(areas.data() + at, size_t(area), e + ddr_entry::digest);
        offset += area;
        ++count;
    }
    put_le32(hdr + fip_hdr::ddr_magic, fip_hdr::ddr_magic_value);
    put_le16(hdr + fip_hdr::ddr_count, count);
    return 0;
}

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
    if (get_le32(hdr + fip_hdr::ddr_magic) != fip_hdr::ddr_magic_value) return 0;
    const unsigned count = get_le16(hdr + fip_hdr::ddr_count);
    if (count == 0) return 0;
    if (count > ddr_entry::max_count)
        return zet_fail_what(ZET_E_BOOTMK_SOURCE_DDR, "the source's DDR table lists " + std::to_string(count) +
                                                          " entries, the header holds at most " +
                                                          std::to_string(ddr_entry::max_count));
    const long long room = source_size - (long long)boot_image::header_at;
    auto entry = [&](unsigned i) { return hdr + fip_hdr::ddr_entries + i * ddr_entry::size; };
    const uint8_t* last = entry(count - 1);
    copy_end = (long long)get_le32(last + ddr_entry::offset) + get_le32(last + ddr_entry::area_size);
    if (copy_end < (long long)fip_hdr::size || copy_end > room)
        return zet_fail_what(ZET_E_BOOTMK_SOURCE_DDR, "the source's DDR areas end at header offset " +
                                                          std::to_string(copy_end) + ", the source holds " +
                                                          std::to_string(room) + " bytes behind the BL2 area");
    // The areas that key mode encrypts in place must lie in the copied front behind the header.
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t* e = entry(i);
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
int read_stage(std::span<const uint8_t> img, int n, const char* name, bool from_source, stage_part& s)
{
    const bool has_hdr = zet_bl3x_hdr_present(img);
    const size_t shift = has_hdr ? bl3_entry::header_shift : 0;
    const size_t start = shift + (n == 0 ? bl3_entry::bl30_data_start : bl3_entry::data_start);
    if (img.size() < start) {
        printf("zet log : error! %s image [%s] is shorter than its entry data start 0x%zx!\n", stage_names[n], name,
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
int check_clear_input(std::span<const uint8_t> file, int n, const char* name)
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
        printf("zet log : error! %s [%s] does not match what it carries!\n", part.c_str(), name);
    else
        printf("zet log : error! the %s does not match what it carries!\n", part.c_str());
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
    {0x3dfd6697, "bl30", 0, -1, true, signed_stage::payload_at},
    {0x6d08d447, "bl31", 1, 1, false, bl3_sig_blk::size},
    {0x89e1d005, "bl32", 2, 2, false, bl3_sig_blk::size},
    {0xa7eed0d6, "bl33", 3, -1, false, bl3_sig_blk::size},
    {0xaabbccdd, "bl301", -1, -1, false, bl3_sig_blk::size},
};

// A stage signed in key mode with the package and encrypted with its AES key.
int sign_and_encrypt(std::span<const uint8_t> input, int kind, zet_key_package& pkg, const char* name,
                     zet_fill_source& fill, std::vector<uint8_t>& out)
{
    zet_stage_sign_request req;
    req.input = input;
    req.kind = kind;
    req.key = &pkg.user_key;
    req.key_name = name;
    req.keymax = pkg.keymax();
    if (int ret = zet_stage_sign(req, fill, out)) return ret;
    return zet_stage_encrypt(out, kind, pkg.aes_key().data());
}

// The entry data of one stage in the source, checked against it: offsets and sizes come from the
// file, so they are checked before anything is cut.
int locate_stage_entry(std::span<const uint8_t> src, const fip_toc_entry& entry, const stage_kind& kind,
                       const char* source_name, std::span<const uint8_t>& data)
{
    const uint64_t front = kind.cut_front;
    if (entry.size <= front) {
        printf("zet log : error! %s entry of [%s] is too short: 0x%llx bytes!\n", kind.name, source_name,
               (unsigned long long)entry.size);
        return zet_fail_what(ZET_E_BOOTSIG_STAGE_SHORT,
                             std::string("the ") + kind.name + " entry holds " + std::to_string(entry.size) +
                                 " bytes, expected more than the " + std::to_string(front) + " cut off its front",
                             source_name);
    }
    const uint64_t room = uint64_t(src.size()) - boot_image::header_at;
    if (entry.offset > room || entry.size > room - entry.offset) {
        printf("zet log : error! %s entry of [%s] lies beyond its end!\n", kind.name, source_name);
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
                       const char* source_name)
{
    const std::string entry = std::string("the ") + kind.name + " entry";
    auto refuse = [&](int code, const std::string& found) {
        printf("zet log : error! %s entry of [%s] is not what a digest-only boot loader holds!\n", kind.name,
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
               zet_key_package& pkg, const char* source_name, zet_fill_source& fill, std::vector<uint8_t>& image)
{
    std::span<const uint8_t> data;
    if (int ret = locate_stage_entry(src, entry, kind, source_name, data)) return ret;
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
        if (int ret = sign_and_encrypt(stage, signed_stage::kind_bl30, pkg, source_name, fill, sealed)) {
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
int check_usb_bl2(std::span<const uint8_t> src, const char* source_name, zet_fill_source& fill, bool left_out)
{
    const uint8_t* rec = src.data();
    if (get_le32(rec + bl2u_record::magic) != bl2u_record::magic_value ||
        get_le32(rec + bl2u_record::magic_copy) != bl2u_record::magic_value)
        return 0;
    const size_t at = get_le32(rec + bl2u_record::offset);
    if (at >= src.size()) return 0;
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
        printf("zet log : error! the USB BL2 of [%s] runs past its end!\n", source_name);
        return zet_fail_what(ZET_E_BOOTSIG_USB_RANGE,
                             "the USB BL2's compressed block of " + std::to_string(packed) +
                                 " bytes runs past the end of the image",
                             source_name);
    }
    std::vector<uint8_t> plain;
    if (zet_lz4c_decompress(form, lz4c::header_size + packed, plain) != 0) {
        printf("zet log : error! the USB BL2 of [%s] does not decompress!\n", source_name);
        return zet_fail_what(ZET_E_BOOTSIG_USB_DECOMPRESS,
                             "the USB BL2 does not decompress to exactly its stated length", source_name);
    }
    if (!left_out) return 0;
    // The key-mode assembly adds no USB appendix: the USB BL2 checked above is left out of the
    // signed image (its .usb.bl2 side file holds the signed BL2 area), and the run says so where a
    // build log shows it.
    printf("zet log : USB BL2 of [%s] left out: a signed boot loader carries none, its .usb.bl2 side file holds "
           "the signed BL2 area\n",
           source_name);
    fill.at(zet_draw_point::usb_bl2_left_out);
    return 0;
}

// What --bootsig takes is a digest-only boot loader of --bootmk: a signed BL2 file and the package
// header in the clear. A signed boot loader of either generation has both encrypted, and signing it
// again would encrypt them twice and cut its stages at the wrong places.
int check_digest_only_source(std::span<const uint8_t> src, const zet_key_package& pkg, const char* source_name)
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
    printf("zet log : error! [%s] is not a digest-only boot loader!\n", source_name);
    return zet_fail_what(ZET_E_BOOTSIG_NOT_DIGEST_ONLY,
                         "not a digest-only boot loader: expected a signed BL2 file and the package header in the "
                         "clear (--bootmk without a key), found " + found,
                         source_name);
}

// What a digest-only source carries, checked whole before anything is signed: signing a damaged
// part would give it a valid signature.
int check_digest_only_parts(std::span<const uint8_t> src, const char* source_name)
{
    zet_artefact_result result;
    const int ret = zet_digest_only_boot_check(src, result);
    if (ret == 0) return 0;
    const std::string part = result.failed_part();
    printf("zet log : error! the %s of [%s] does not match what it carries!\n", part.c_str(), source_name);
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

int zet_boot_make(const zet_boot_make_request& req, zet_fill_source& fill, zet_boot_image& out)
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
        if (int ret = check_clear_input(req.bl2, -1, "")) return ret;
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
            printf("zet log : error! the DDR table of the source does not fit the image!\n");
            return ret;
        }
        image.insert(image.end(), front, front + copy_end);
        running = round_up(copy_end, boot_image::area_unit);
        image.resize(boot_image::header_at + size_t(running), 0);
    } else {
        std::vector<uint8_t> ddr_areas;
        if (int ret = collect_ddr_files(req.ddr_files, req.ddr_names, hdr.data(), ddr_areas)) return ret;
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
            if (int ret = read_stage(*req.stages[n], n, req.stage_names[n], from_source, s)) return ret;
            if (!from_source) {
                if (int ret = check_stage_form(*req.stages[n], n, req.stage_names[n], req.key)) return ret;
                if (!key_mode)
                    if (int ret = check_clear_input(*req.stages[n], n, req.stage_names[n])) return ret;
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

namespace {

// The proof of a signed boot loader before it is committed: the check of --sigchk with the
// package's AES key and root-key hash, its lines not printed, over the very bytes that were
// written: the image and its upgrade signature behind it, which the check decrypts in place. The
// upgrade signature is opened against `image_digest`, the digest it was made over from these bytes.
int boot_loader_proof(std::span<uint8_t> written, const uint8_t* image_digest, const zet_key_package& key, int code,
                      const std::string& output)
{
    ZET_TEST_HOOK(zet_output_fault::damage(written));
    zet_package_artefact_keys keys;
    if (zet_package_artefact_keys_make(key.bytes, keys) != 0)
        return zet_output_unproven(code, "the key package gives no key to check it with", output);
    keys.keys.quiet = true;
    keys.keys.image_digest = image_digest;
    zet_artefact_result result;
    if (int ret = zet_boot_loader_check_in_place(written, keys.keys, result))
        return zet_output_unproven(
            code, std::string("the ") + result.failed_part() + " check fails with code " + std::to_string(ret), output);
    return 0;
}

}  // namespace

int zet_boot_image_write(const std::string& output, zet_boot_image& made, const std::vector<uint8_t>* usb_bl2,
                         zet_key_package* key, zet_fill_source& fill, std::span<const char* const> inputs,
                         int proof_code)
{
    std::string names[4] = {output};
    const char* const suffixes[3] = {".usb.bl2", ".usb.tpl", ".sd.bin"};
    for (int i = 0; i < 3; ++i)
        if (int ret = zet_make_name(names[i + 1], "%s%s", output.c_str(), suffixes[i])) return ret;
    // None of the four may replace an input.
    for (const std::string& name : names)
        for (const char* in : inputs)
            if (int ret = zet_check_output_not_input(name.c_str(), in)) return ret;

    zet_boot_side_files side;
    zet_boot_side_files_make(made.image, made.usb_appended ? usb_bl2 : nullptr, fill, side);
    // An image that should carry an upgrade signature and does not is a failure, not a result.
    uint8_t upgrade[upgrade_sig_blk::size];
    uint8_t image_digest[32];
    if (key) {
        if (int ret = zet_upgrade_sig_block(*key, zet_bulk_source(made.image), fill, upgrade, output.c_str(), image_digest))
            return ret;
    }

    zet_output_file files[4];
    const std::vector<uint8_t>* contents[4] = {&made.image, &side.usb_bl2, &side.usb_tpl, &side.sd_bin};
    for (int i = 0; i < 4; ++i) {
        if (int ret = files[i].open(names[i], zet_output_mode::normal, i == 0 ? ZET_E_BOOTMK_OUTPUT_CREATE : ZET_E_UBOOT_CREATE,
                                    i == 0 ? ZET_E_BOOTMK_WRITE : ZET_E_UBOOT_WRITE))
            return ret;
        if (int ret = files[i].write(contents[i]->data(), contents[i]->size())) return ret;
        if (i == 0 && key) {
            if (int ret = files[0].write(upgrade, sizeof upgrade)) return ret;
        }
    }
    // What was written is proven before anything is committed, while the disk writes it; the image
    // is not needed after it.
    for (auto& f : files)
        if (int ret = f.start_writeback()) return ret;
    if (key && proof_code) {
        made.image.insert(made.image.end(), upgrade, upgrade + sizeof upgrade);
        if (int ret = boot_loader_proof(made.image, image_digest, *key, proof_code, output)) return ret;
    }
    // The image goes last: a new image under its name means its side files are new as well.
    return zet_commit_outputs({&files[1], &files[2], &files[3], &files[0]});
}

int zet_boot_make_files(const char* const path[bootmk_slot::count])
{
    zet_fill_source& fill = zet_run_fill_source();
    const char* bl2_path = path[bootmk_slot::bl2];
    if (!bl2_path) return zet_fail_what(ZET_E_BOOTMK_NO_BL2, "no --bl2 given");
    if (!zet_file_exists(bl2_path)) return zet_fail(ZET_E_BOOTMK_NO_BL2, bl2_path, ENOENT);

    // Key mode is asked for by naming a key package; one that is not there, does not load or is no
    // package must not quietly give an unsigned image that a build would ship as signed.
    zet_key_package package;
    const char* key_path = path[bootmk_slot::userkey];
    static const char* const not_an_rsa_key =
        "not an RSA key: the file holds no RSA key of 1024, 2048 or 4096 bits in any form this program reads "
        "(give the key package of --keybnd)";
    if (key_path) {
        if (!zet_file_exists(key_path)) {
            printf("zet log : error! key package [%s] does not exist!\n", key_path);
            return zet_fail(ZET_E_BOOTMK_KEY_MISSING, key_path, ENOENT);
        }
        if (int ret = zet_read_file(key_path, package.bytes, key_file_limit, ZET_E_BOOTMK_KEY_READ)) return ret;
        if (int ret = package.user_key.load(package.bytes)) {
            if (zet_is_key_holder_failure(ret)) return ret;
            printf("zet log : error! key package [%s] holds no RSA key!\n", key_path);
            return zet_fail_what(ZET_E_BOOTMK_KEY_LOAD, not_an_rsa_key, key_path);
        }
        const size_t len = package.user_key.length();
        // The text key reader takes any file that is no binary form, and a file without a modulus in
        // it (a PEM file, a cut package, anything else) comes out as a key of no length at all.
        if (len == 0) return zet_fail_what(ZET_E_BOOTMK_KEY_LENGTH, not_an_rsa_key, key_path);
        if (len != 128 && len != 256 && len != 512)
            return zet_fail_what(ZET_E_BOOTMK_KEY_LENGTH,
                                 "no RSA key of 1024, 2048 or 4096 bits: a key of " + std::to_string(len) + " bytes",
                                 key_path);
        // The AES key and the upgrade signature both need a whole package.
        if (package.bytes.size() != key_package::size) {
            printf("zet log : error! [%s] is not a key package of %zu bytes!\n", key_path, key_package::size);
            return zet_boot_fail_size(ZET_E_BOOTMK_KEY_PACKAGE, "not a key package", key_package::size,
                                      package.bytes.size(), false, key_path);
        }
        if (int ret = zet_key_package_verify(package, key_path)) return ret;
    }

    std::string out_name;
    if (int ret = zet_boot_output_name(out_name, path[bootmk_slot::output], bl2_path, key_path ? ".encrypt" : ".pkg"))
        return ret;
    std::vector<const char*> inputs;
    for (int s = 0; s < bootmk_slot::count; ++s)
        if (s != bootmk_slot::output && path[s]) inputs.push_back(path[s]);

    zet_boot_make_request req;
    req.key = key_path ? &package : nullptr;
    std::vector<uint8_t> bl2;
    if (int ret = zet_read_file(bl2_path, bl2, boot_image::max_size, ZET_E_BOOTMK_BL2_SHORT)) return ret;
    req.bl2 = bl2;

    std::vector<uint8_t> ddr[bootmk_slot::ddrfw9 - bootmk_slot::ddrfw0 + 1];
    for (int s = bootmk_slot::ddrfw0; s <= bootmk_slot::ddrfw9; ++s) {
        if (!zet_file_exists(path[s])) continue;
        std::vector<uint8_t>& file = ddr[s - bootmk_slot::ddrfw0];
        if (int ret = zet_read_file(path[s], file, boot_image::max_size, ZET_E_BOOTMK_DDR_OPEN)) {
            printf("zet log : error! DDR firmware file [%s] cannot be read!\n", path[s]);
            return ret;
        }
        req.ddr_files.push_back(file);
        req.ddr_names.push_back(path[s]);
    }
    std::vector<uint8_t> stages[boot_image::stages];
    for (int n = 0; n < boot_image::stages; ++n) {
        const char* p = path[bootmk_slot::bl30 + n];
        if (!zet_file_exists(p)) continue;
        // A stage that is there but cannot be read must not be left out: the stages behind it would
        // take its table slot.
        if (int ret = zet_read_file(p, stages[n], boot_image::max_size, ZET_E_BOOTMK_STAGE_OPEN)) {
            printf("zet log : error! %s image [%s] cannot be read!\n", stage_names[n], p);
            return ret;
        }
        req.stages[n] = &stages[n];
        req.stage_names[n] = p;
    }
    std::vector<uint8_t> usb;
    const char* usb_path = path[bootmk_slot::bl2usb];
    const long long usb_size = zet_file_size(usb_path);
    // A USB BL2 too long for its appendix is refused rather than left out of the image.
    if (!key_path && usb_size > (long long)bl2u_record::max_plain)
        return zet_fail_what(ZET_E_BOOTMK_USB_TOO_LONG,
                             "a USB BL2 too long for the appendix: expected at most " +
                                 std::to_string(bl2u_record::max_plain) + " bytes, found " + std::to_string(usb_size),
                             usb_path);
    if (!key_path && usb_size >= 0) {
        if (int ret = zet_read_file(usb_path, usb, bl2u_record::max_plain, ZET_E_BOOTMK_USB_READ)) return ret;
        req.usb_bl2 = &usb;
    }

    zet_boot_image made;
    if (int ret = zet_boot_make(req, fill, made)) {
        // The core says what was wrong with the BL2 area; the file it came from is known here.
        if ((ret == ZET_E_BOOTMK_BL2_SHORT || ret == ZET_E_BOOTMK_BL2_TOO_LONG || ret == ZET_E_BOOTMK_BL2_FORM ||
             (ret == ZET_E_BOOTMK_INPUT_DIGEST && zet_failure().path.empty())) &&
            zet_failure().code == ret)
            return zet_fail_what(ret, zet_failure().what, bl2_path);
        return ret;
    }
    return zet_boot_image_write(out_name, made, req.usb_bl2, req.key, fill, inputs, ZET_E_BOOTMK_UNPROVEN);
}

int zet_boot_sign(std::span<const uint8_t> src, zet_key_package& pkg, const char* source_name, zet_fill_source& fill,
                  zet_boot_image& out)
{
    fill.at(zet_draw_point::boot_loader_signing);
    if (src.size() < boot_image::bl2_area)
        return zet_boot_fail_size(ZET_E_BOOTSIG_SHORT_BL2, "not a boot loader image", boot_image::bl2_area, src.size(),
                                  true, source_name);
    if (src.size() < boot_image::min_size)
        return zet_boot_fail_size(ZET_E_BOOTSIG_SHORT_HEADER, "not a boot loader image", boot_image::min_size,
                                  src.size(), true, source_name);
    if (int ret = check_digest_only_source(src, pkg, source_name)) return ret;
    const uint8_t* hdr = src.data() + boot_image::header_at;

    // Every listed stage is found and looked at before anything is signed.
    fip_toc_entry entries[boot_image::stages];
    const stage_kind* seen[boot_image::stages] = {};
    for (int i = 0; i < boot_image::stages; ++i) {
        fip_toc_entry& entry = entries[i];
        memcpy(&entry, hdr + fip_hdr::image_entry(i), sizeof entry);
        const uint32_t word = get_le32(entry.uuid.b);
        const stage_kind* kind = std::find_if(std::begin(stage_kinds), std::end(stage_kinds),
                                              [&](const stage_kind& k) { return k.uuid_word == word; });
        if (entry.size == 0 || kind == std::end(stage_kinds)) continue;
        // One stage twice would give two images one table slot.
        if (std::find(std::begin(seen), std::end(seen), kind) != std::end(seen)) {
            printf("zet log : error! [%s] lists %s twice!\n", source_name, kind->name);
            return zet_fail_what(ZET_E_BOOTSIG_STAGE_TWICE, std::string("the header lists ") + kind->name + " twice",
                                 source_name);
        }
        seen[i] = kind;
        std::span<const uint8_t> data;
        if (int ret = locate_stage_entry(src, entry, *kind, source_name, data)) return ret;
        if (int ret = check_source_stage(data, *kind, pkg, source_name)) return ret;
    }
    // The layout is checked with the codes that name each fault, then every digest and length the
    // source carries: what is signed is what --bootmk put together.
    {
        long long copy_end;
        std::vector<source_area> areas;
        if (int ret = check_source_ddr(hdr, (long long)src.size(), copy_end, areas)) {
            printf("zet log : error! the DDR table of the source does not fit the image!\n");
            return zet_failure().code == ret && zet_failure().path.empty()
                       ? zet_fail_what(ret, zet_failure().what, source_name, zet_failure().error)
                       : ret;
        }
    }
    if (int ret = check_usb_bl2(src, source_name, fill, false)) return ret;
    if (int ret = check_digest_only_parts(src, source_name)) return ret;

    std::vector<uint8_t> bl2;
    if (int ret = sign_and_encrypt(src.first(boot_image::bl2_area), signed_stage::kind_bl2, pkg, source_name, fill, bl2))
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
        if (int ret = sign_stage(src, hdr, entries[i], *kind, pkg, source_name, fill, image)) return ret;
        if (kind->slot >= 0) {
            req.stages[kind->slot] = &images[kind->slot];
            req.stage_names[kind->slot] = source_name;
        }
    }

    if (int ret = check_usb_bl2(src, source_name, fill, true)) return ret;

    if (int ret = zet_boot_make(req, fill, out)) {
        if (zet_failure().code == ret && zet_failure().path.empty())
            zet_fail_what(ret, zet_failure().what, source_name, zet_failure().error);
        return ret;
    }
    return 0;
}

int zet_boot_sign_files(const char* const path[bootsig_slot::count])
{
    const char* package_path = path[bootsig_slot::zetuserkey];
    const char* input = path[bootsig_slot::input];
    // Without a package the command fails with the package check's code: scripts that read the
    // codes of earlier releases see the same number.
    if (!package_path) return zet_fail_what(ZET_E_PACKAGE_CHECK_MISSING, "no --zetuserkey given");
    if (!input) return zet_fail_what(ZET_E_BOOTSIG_INPUT, "no --input given");
    // Loaded once: every step signs with this package's key.
    zet_fill_source& fill = zet_run_fill_source();
    zet_key_package pkg;
    if (int ret = zet_key_package_load(package_path, pkg, ZET_E_BOOTSIG_PACKAGE, fill)) return ret;

    const long long size = zet_file_size(input);
    if (size < 0) return zet_fail(ZET_E_BOOTSIG_INPUT, input, errno);
    if (size > boot_image::max_size)
        return zet_fail_what(ZET_E_BOOTSIG_TOO_LARGE, "the source image is 2 GiB or larger", input);

    std::string out_name;
    if (int ret = zet_boot_output_name(out_name, path[bootsig_slot::output], input, ".encrypt")) return ret;
    if (int ret = zet_check_output_not_input(out_name.c_str(), input)) return ret;
    if (int ret = zet_check_output_not_input(out_name.c_str(), package_path)) return ret;

    std::vector<uint8_t> src;
    if (int ret = zet_read_file(input, src, boot_image::max_size, ZET_E_BOOTSIG_READ)) return ret;
    zet_boot_image made;
    if (int ret = zet_boot_sign(src, pkg, input, fill, made)) return ret;
    const char* const inputs[] = {input, package_path};
    return zet_boot_image_write(out_name, made, nullptr, &pkg, fill, inputs, ZET_E_BOOTSIG_UNPROVEN);
}
