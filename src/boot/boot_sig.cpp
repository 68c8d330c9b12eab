// Boot loader signing: take a digest-only boot loader image apart, sign and encrypt every part with
// the key package, and assemble the signed image from the parts.
#include "boot/boot_sig.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boot/bl2_sig.h"
#include "boot/bl_enc.h"
#include "boot/boot_errors.h"
#include "boot/boot_make.h"
#include "boot/fip_header.h"
#include "image/bl3_sig.h"
#include "image/ctrl_blk.h"
#include "image/lz4c.h"
#include "keys/key_package.h"
#include "util/file_handle.h"
#include "util/file_helpers.h"
#include "util/guards.h"
#include "util/le_bytes.h"
#include "util/input_file.h"
#include "util/options.h"

namespace {

// The stages the driver knows, by the first word of their image UUID.
struct stage_kind {
    uint32_t uuid_word;
    const char* name;     // also the BL3x image type
    int slot;             // assembler slot, or -1: signed, then left out
    int header_block;     // information block whose load information leads the stage, or -1
    bool coprocessor;     // signed and encrypted as a co-processor image first
};

constexpr stage_kind stage_kinds[] = {
    {0x3dfd6697, "bl30", bootmk_slot::bl30, -1, true},
    {0x6d08d447, "bl31", bootmk_slot::bl31, 1, false},
    {0x89e1d005, "bl32", bootmk_slot::bl32, 2, false},
    {0xa7eed0d6, "bl33", bootmk_slot::bl33, -1, false},
    {0xaabbccdd, "bl301", -1, -1, false},
};

// What an entry's data starts with and the driver leaves out: the BL3x signature block, or for
// BL30 the whole front area of its signed co-processor file.
constexpr long long cut_front = bl3_sig_blk::size;
constexpr long long bl30_cut_front = signed_stage::payload_at;
constexpr int bl30_kind = signed_stage::kind_bl30;

const stage_kind* find_stage(uint32_t word)
{
    for (const auto& k : stage_kinds)
        if (k.uuid_word == word) return &k;
    return nullptr;
}

// The temporary files of one stage: the cut-out stage, its signed BL3x image, and for BL30 the
// co-processor signature and encryption.
struct stage_files {
    zet_temp_file bin, sig, r57, r57_enc;
};

int claim(zet_temp_file& t, const std::string& name)
{
    std::string checked;
    if (int ret = zet_make_name(checked, "%s", name.c_str())) return ret;
    return zet_temp_create_named(t, checked);
}

// The leading image header sector of an extracted BL31 or BL32: the load information of its
// information block as five 64-bit words A, B, D, C, E, which the BL3X header block turns back.
void leading_header(const uint8_t* hdr, int block, uint8_t sector[image_header::sector])
{
    memset(sector, 0, image_header::sector);
    fip_load_info li;
    memcpy(&li, hdr + fip_hdr::info_block(block) + fip_info::load_info, sizeof li);
    put_le32(sector, image_header::magic);
    const uint64_t words[] = {li.a, li.b, li.d, li.c, li.e};
    for (size_t i = 0; i < 5; ++i) put_le64(sector + 8 + 8 * i, words[i]);
}

// Signs the stage file `in` with the package and encrypts it into `enc`.
int sign_and_encrypt(const char* in, const char* package, int kind, const char* enc)
{
    std::vector<uint8_t> input, pkg, file;
    if (int ret = zet_read_file(in, input, INT_MAX, ZET_E_STAGE_INPUT_READ)) return ret;
    if (int ret = zet_read_file(package, pkg, key_package::size, ZET_E_STAGE_PACKAGE)) return ret;
    zet_key_file key;
    if (key.load(pkg) != 0) return ZET_E_STAGE_KEY_LOAD;
    zet_stage_sign_request req;
    req.input = input;
    req.kind = kind;
    req.key = &key;
    req.key_name = package;
    req.keymax = std::span<const uint8_t>(pkg).subspan(key_package::keymax_offset, keymax::signed_file_size);
    if (int ret = zet_stage_sign(req, file)) return ret;
    if (int ret = zet_stage_encrypt(file, kind, pkg.data() + key_package::aes_offset)) return ret;
    zet_file_ptr f = zet_create_file(enc, zet_create::truncate);
    if (!f || !zet_write_all(f.get(), file.data(), file.size()) || !zet_close_checked(f)) return ZET_E_BOOTSIG_STAGE_WRITE;
    return 0;
}

int sign_bl2(const char* in, const char* package, const char* /*sig*/, const char* enc, bool /*usb*/)
{
    return sign_and_encrypt(in, package, signed_stage::kind_bl2, enc);
}

// Cuts one stage out of the source and signs it into files.sig.
int extract_stage(FILE* src, long long src_size, const uint8_t* hdr, const fip_toc_entry& entry,
                  const stage_kind& kind, const char* input, const char* package, int r, stage_files& files)
{
    const long long front = kind.coprocessor ? bl30_cut_front : cut_front;
    // Offsets and sizes come from the file: they are checked against it before anything is cut.
    if (entry.size <= uint64_t(front)) {
        printf("zet log : error! %s entry of [%s] is too short: 0x%llx bytes!\n", kind.name, input,
               (unsigned long long)entry.size);
        return ZET_E_BOOTSIG_STAGE_SHORT;
    }
    const uint64_t room = uint64_t(src_size) - boot_image::header_at;
    if (entry.offset > room || entry.size > room - entry.offset) {
        printf("zet log : error! %s entry of [%s] lies beyond its end!\n", kind.name, input);
        return ZET_E_BOOTSIG_STAGE_RANGE;
    }
    const long long from = (long long)(boot_image::header_at + entry.offset) + front;
    const long long count = (long long)entry.size - front;

    std::string base;
    if (int ret = zet_make_name(base, "%s.%s.%d.bin", input, kind.name, r)) return ret;
    if (int ret = claim(files.bin, base)) return ret;
    if (int ret = claim(files.sig, base + ".sig")) return ret;
    {
        zet_file_ptr f = zet_create_file(files.bin.c_str(), zet_create::truncate);
        if (!f) return ZET_E_BOOTSIG_STAGE_WRITE;
        if (kind.header_block >= 0) {
            uint8_t sector[image_header::sector];
            leading_header(hdr, kind.header_block, sector);
            if (!zet_write_all(f.get(), sector, sizeof sector)) return ZET_E_BOOTSIG_STAGE_WRITE;
        }
        if (fseek(src, long(from), SEEK_SET) != 0) return ZET_E_BOOTSIG_READ;
        if (int ret = zet_file_copy(src, f.get(), int(count))) return ret;
        if (!zet_close_checked(f)) return ZET_E_BOOTSIG_STAGE_WRITE;
    }

    if (kind.coprocessor) {
        if (int ret = claim(files.r57, base + ".r57.sig")) return ret;
        if (int ret = claim(files.r57_enc, base + ".r57.sig.enc")) return ret;
        if (int ret = sign_and_encrypt(files.bin.c_str(), package, bl30_kind, files.r57_enc.c_str())) return ret;
        files.r57.remove_now();
        if (zet_file_duplicate(files.r57_enc.c_str(), files.bin.c_str(), nullptr) != 0) return ZET_E_BOOTSIG_BL30_COPY;
        files.r57_enc.remove_now();
    }

    // BL30 is signed and encrypted already: it is wrapped without a key.
    const char* b[bl3sig_slot::count] = {};
    b[bl3sig_slot::input] = files.bin.c_str();
    b[bl3sig_slot::zetuserkey] = kind.coprocessor ? nullptr : package;
    b[bl3sig_slot::output] = files.sig.c_str();
    b[bl3sig_slot::type] = kind.name;
    return zet_bl3_sig_file_v3(b);
}

// The USB BL2 behind a BL2U record, decompressed, signed and encrypted into `usb[2]`. Sources
// without such a record, or whose record points at something else, have no USB BL2.
int extract_usb_bl2(FILE* src, long long src_size, const char* input, const char* package,
                    std::vector<zet_temp_file>& usb, bool& found)
{
    found = false;
    uint8_t rec[bl2u_record::size];
    if (fseek(src, 0, SEEK_SET) != 0 || fread(rec, 1, sizeof rec, src) != sizeof rec) return ZET_E_BOOTSIG_READ;
    if (get_le32(rec + bl2u_record::magic) != bl2u_record::magic_value ||
        get_le32(rec + bl2u_record::magic_copy) != bl2u_record::magic_value)
        return 0;
    const long long at = get_le32(rec + bl2u_record::offset);
    if (at >= src_size) return 0;
    if (src_size - at < (long long)lz4c::header_size) return ZET_E_BOOTSIG_USB_SHORT;
    std::vector<uint8_t> data(lz4c::header_size);
    if (fseek(src, long(at), SEEK_SET) != 0 || fread(data.data(), 1, data.size(), src) != data.size())
        return ZET_E_BOOTSIG_READ;
    if (!zet_is_lz4c_header(data.data())) return 0;
    const long long packed = get_le32(data.data() + lz4c::packed_len);
    if (packed > src_size - at - (long long)lz4c::header_size) {
        printf("zet log : error! the USB BL2 of [%s] runs past its end!\n", input);
        return ZET_E_BOOTSIG_USB_RANGE;
    }
    data.resize(lz4c::header_size + size_t(packed));
    if (fread(data.data() + lz4c::header_size, 1, size_t(packed), src) != size_t(packed)) return ZET_E_BOOTSIG_READ;
    std::vector<uint8_t> plain;
    if (zet_lz4c_decompress(data.data(), data.size(), plain) != 0) {
        printf("zet log : error! the USB BL2 of [%s] does not decompress!\n", input);
        return ZET_E_BOOTSIG_USB_DECOMPRESS;
    }

    const std::string in = input;
    if (int ret = zet_temp_create_set(usb,
                                      {[&](int r) { return in + ".usb.bl2." + std::to_string(r); },
                                       [&](int r) { return in + ".usb.bl2." + std::to_string(r) + ".sig"; },
                                       [&](int r) { return in + ".usb.bl2." + std::to_string(r) + ".sig.enc"; }},
                                      zet_temp_draw_rand16))
        return ret;
    {
        zet_file_ptr f = zet_create_file(usb[0].c_str(), zet_create::truncate);
        if (!f || !zet_write_all(f.get(), plain.data(), plain.size()) || !zet_close_checked(f))
            return ZET_E_BOOTSIG_USB_WRITE;
    }
    if (int ret = sign_bl2(usb[0].c_str(), package, usb[1].c_str(), usb[2].c_str(), true)) return ret;
    usb[0].remove_now();
    usb[1].remove_now();
    found = true;
    return 0;
}

}  // namespace

int zet_boot_sig_file_v3(const char* const path[bootsig_slot::count])
{
    const char* package = path[bootsig_slot::zetuserkey];
    if (int ret = zet_key_blob_check(package)) return ret;
    const char* input = path[bootsig_slot::input];
    const long long src_size = zet_file_size(input);
    if (src_size < 0) return ZET_E_BOOTSIG_INPUT;
    // The file helpers count in int; the assembler takes no larger image either.
    if (src_size > INT_MAX - 4096LL) return ZET_E_BOOTSIG_TOO_LARGE;

    std::string out_name;
    if (path[bootsig_slot::output])
        out_name = path[bootsig_slot::output];
    else if (int ret = zet_make_name(out_name, "%s.encrypt", input))
        return ret;
    if (int ret = zet_check_output_not_input(out_name.c_str(), input)) return ret;
    if (int ret = zet_check_output_not_input(out_name.c_str(), package)) return ret;

    // Every temporary name carries one 16-bit random number; all are created exclusively, so no
    // file or link already at such a name is followed or clobbered, and all are removed on return.
    const std::string in = input;
    std::vector<zet_temp_file> bl2;
    int r = 0;
    if (int ret = zet_temp_create_set(bl2,
                                      {[&](int n) { return in + ".bl2." + std::to_string(n) + ".bin"; },
                                       [&](int n) { return in + ".bl2." + std::to_string(n) + ".bin.sig"; },
                                       [&](int n) { return in + ".bl2." + std::to_string(n) + ".bin.sig.enc"; }},
                                      zet_temp_draw_rand16, &r))
        return ret;

    zet_file_ptr src = zet_open(input, "rb");
    if (!src) return ZET_E_BOOTSIG_READ;
    if (src_size < (long long)boot_image::bl2_area) return ZET_E_BOOTSIG_SHORT_BL2;
    {
        zet_file_ptr f = zet_create_file(bl2[0].c_str(), zet_create::truncate);
        if (!f) return ZET_E_BOOTSIG_BL2_COPY;
        if (int ret = zet_file_copy(src.get(), f.get(), int(boot_image::bl2_area))) return ret;
        if (!zet_close_checked(f)) return ZET_E_BOOTSIG_BL2_COPY;
    }
    if (int ret = sign_bl2(bl2[0].c_str(), package, bl2[1].c_str(), bl2[2].c_str(), false)) return ret;

    if (src_size < (long long)boot_image::min_size) return ZET_E_BOOTSIG_SHORT_HEADER;
    std::vector<uint8_t> hdr(fip_hdr::size);
    if (fseek(src.get(), long(boot_image::header_at), SEEK_SET) != 0 ||
        fread(hdr.data(), 1, hdr.size(), src.get()) != hdr.size())
        return ZET_E_BOOTSIG_READ;

    const char* rec[bootmk_slot::count] = {};
    rec[bootmk_slot::bl2] = bl2[2].c_str();
    rec[bootmk_slot::userkey] = package;
    rec[bootmk_slot::output] = out_name.c_str();

    stage_files stages[boot_image::stages];
    const stage_kind* seen[boot_image::stages] = {};
    for (int i = 0; i < boot_image::stages; ++i) {
        fip_toc_entry entry;
        memcpy(&entry, hdr.data() + fip_hdr::image_entry(i), sizeof entry);
        const stage_kind* kind = find_stage(get_le32(entry.uuid.b));
        if (entry.size == 0 || !kind) continue;
        // One stage twice would give two images one name and one assembler slot.
        for (const stage_kind* k : seen) {
            if (k == kind) {
                printf("zet log : error! [%s] lists %s twice!\n", input, kind->name);
                return ZET_E_BOOTSIG_STAGE_TWICE;
            }
        }
        seen[i] = kind;
        if (int ret = extract_stage(src.get(), src_size, hdr.data(), entry, *kind, input, package, r, stages[i]))
            return ret;
        if (kind->slot >= 0) rec[kind->slot] = stages[i].sig.c_str();
    }

    std::vector<zet_temp_file> usb;
    bool has_usb = false;
    if (int ret = extract_usb_bl2(src.get(), src_size, input, package, usb, has_usb)) return ret;
    if (has_usb) rec[bootmk_slot::bl2usb] = usb[2].c_str();

    src.reset();
    rec[bootmk_slot::input] = input;
    return zet_boot_make_file_v3(rec);
}
