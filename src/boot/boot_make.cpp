// Boot loader image assembly: from separate files (--bootmk, --bootmk3) and, for the boot loader
// signing, from freshly signed parts and the image they were cut from.
#include "boot/boot_make.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

#include <lz4.h>
#include <lz4hc.h>

#include "boot/boot_errors.h"
#include "boot/fip_header.h"
#include "image/ctrl_blk.h"
#include "image/lz4c.h"
#include "image/upgrade_sig.h"
#include "keys/key_package.h"
#include "keys/rsa_key.h"
#include "util/crypto.h"
#include "util/file_handle.h"
#include "util/file_helpers.h"
#include "util/guards.h"
#include "util/le_bytes.h"
#include "util/options.h"
#include "util/region_crypto.h"
#include "util/time_stamp.h"

namespace {

enum class assembly { from_files, from_source };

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

constexpr uint8_t bl3x_magic[bl3x_hdr::magic_size] = {'B', 'L', '3', 'X', '-', 'H', 'D', 'R'};

// The file helpers count in int: the whole image, with the sector in front of the SD-card copy,
// must stay below that.
constexpr long long max_image = INT_MAX - 4096LL;
constexpr size_t usb_pad = 16;
constexpr size_t usb_room = 1024;  // the compressor's output room beyond the input length
constexpr size_t sd_sector = 512;

long long round_up(long long n, long long unit) { return (n + unit - 1) / unit * unit; }

struct key_state {
    zet_rsa_holder key;
    bool on = false;
    uint8_t aes[zet_aes_record_size] = {};  // the package's AES key and a zero IV
};

// Key mode is asked for by naming a key package; one that is not there, does not load or is no
// package must not quietly give an unsigned image that a build would ship as signed.
int decide_key_mode(const char* path, key_state& ks)
{
    if (!path) return 0;
    if (!zet_file_exists(path)) {
        printf("zet log : error! key package [%s] does not exist!\n", path);
        return ZET_E_BOOTMK_KEY_MISSING;
    }
    if (zet_tq_load_rsa_key_file(ks.key.get(), path) != 0) {
        printf("zet log : error! key package [%s] holds no RSA key!\n", path);
        return ZET_E_BOOTMK_KEY_LOAD;
    }
    const size_t len = ks.key->len;
    if (len != 128 && len != 256 && len != 512) return ZET_E_BOOTMK_KEY_LENGTH;
    // The AES key and the upgrade signature both need a whole package.
    if (zet_file_size(path) != (long long)key_package::size) {
        printf("zet log : error! [%s] is not a key package of %zu bytes!\n", path, key_package::size);
        return ZET_E_BOOTMK_KEY_PACKAGE;
    }
    zet_file_ptr f = zet_open(path, "rb");
    if (!f || fseek(f.get(), long(key_package::aes_offset), SEEK_SET) != 0 ||
        fread(ks.aes, 1, key_package::aes_size, f.get()) != key_package::aes_size)
        return ZET_E_BOOTMK_KEY_READ;
    ks.on = true;
    return 0;
}

struct side_names {
    std::string usb_bl2, usb_tpl, sd_bin;
};

int make_side_names(const char* image, side_names& n)
{
    if (!image) return ZET_E_UBOOT_OPEN;
    if (int ret = zet_make_name(n.usb_bl2, "%s.usb.bl2", image)) return ret;
    if (int ret = zet_make_name(n.usb_tpl, "%s.usb.tpl", image)) return ret;
    return zet_make_name(n.sd_bin, "%s.sd.bin", image);
}

// Removes the file or link at `name` and creates it afresh, never following a link left there. A
// directory at the name stays (unlink refuses it) and the creation fails.
zet_file_ptr create_fresh(const char* name)
{
    unlink(name);
    return zet_create_file(name, zet_create::exclusive);
}

// A DDR firmware file is taken when its descriptor has the magic and its leading digest matches
// everything behind it; any other file is passed over.
bool ddr_file_accepted(const std::vector<uint8_t>& file)
{
    if (file.size() < ddr_file::data) return false;
    if (get_le32(file.data() + ddr_file::descriptor + ddr_entry::magic) != fip_hdr::ddr_magic_value) return false;
    uint8_t digest[32];
    zet_sha256_digest(file.data() + ddr_file::descriptor, file.size() - ddr_file::descriptor, digest);
    return memcmp(digest, file.data() + ddr_file::digest, sizeof digest) == 0;
}

// The DDR areas of the files named in slots ddrfw0..ddrfw9, each zero-padded to whole units, and
// their entries in the header.
int collect_ddr_files(const char* const path[bootmk_slot::count], uint8_t* hdr, std::vector<uint8_t>& areas)
{
    uint16_t count = 0;
    long long offset = fip_hdr::size;
    for (int s = bootmk_slot::ddrfw0; s <= bootmk_slot::ddrfw9; ++s) {
        if (!zet_file_exists(path[s])) continue;
        std::vector<uint8_t> file;
        if (!zet_file_read_whole(path[s], file, max_image)) {
            printf("zet log : error! DDR firmware file [%s] cannot be read!\n", path[s]);
            return ZET_E_BOOTMK_DDR_OPEN;
        }
        if (!ddr_file_accepted(file)) continue;
        const long long area = round_up((long long)(file.size() - ddr_file::data), boot_image::area_unit);
        if (offset + area > max_image) return ZET_E_BOOTMK_TOO_LARGE;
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

// The source's DDR table, checked against the source before anything is cut out of it: where the
// copied front (old header and DDR areas) ends, as a header offset.
int check_source_ddr(const uint8_t* hdr, long long source_size, long long& copy_end)
{
    copy_end = fip_hdr::size;
    if (get_le32(hdr + fip_hdr::ddr_magic) != fip_hdr::ddr_magic_value) return 0;
    const unsigned count = get_le16(hdr + fip_hdr::ddr_count);
    if (count == 0) return 0;
    if (count > ddr_entry::max_count) return ZET_E_BOOTMK_SOURCE_DDR;
    const long long room = source_size - (long long)boot_image::header_at;
    auto entry = [&](unsigned i) { return hdr + fip_hdr::ddr_entries + i * ddr_entry::size; };
    const uint8_t* last = entry(count - 1);
    copy_end = (long long)get_le32(last + ddr_entry::offset) + get_le32(last + ddr_entry::area_size);
    if (copy_end < (long long)fip_hdr::size || copy_end > room) return ZET_E_BOOTMK_SOURCE_DDR;
    // The areas that key mode encrypts in place must lie in the copied front behind the header.
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t* e = entry(i);
        if (get_le32(e + ddr_entry::magic) != fip_hdr::ddr_magic_value) continue;
        const long long off = get_le32(e + ddr_entry::offset), len = get_le32(e + ddr_entry::area_size);
        if (off < (long long)fip_hdr::size || off + len > copy_end || len % 16 != 0) return ZET_E_BOOTMK_SOURCE_DDR;
    }
    return 0;
}

// Encrypts the source's DDR areas in the output, each as one AES-256-CBC chain with a zero IV.
int encrypt_ddr_areas(FILE* out, const uint8_t* hdr, const uint8_t aes[zet_aes_record_size])
{
    if (get_le32(hdr + fip_hdr::ddr_magic) != fip_hdr::ddr_magic_value) return 0;
    const unsigned count = get_le16(hdr + fip_hdr::ddr_count);
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t* e = hdr + fip_hdr::ddr_entries + i * ddr_entry::size;
        if (get_le32(e + ddr_entry::magic) != fip_hdr::ddr_magic_value) continue;
        const uint32_t len = get_le32(e + ddr_entry::area_size);
        if (len == 0) continue;
        if (fseek(out, long(boot_image::header_at + get_le32(e + ddr_entry::offset)), SEEK_SET) != 0 ||
            zet_file_aes(out, int(len), aes, 1) != 0)
            return ZET_E_BOOTMK_AES;
    }
    return 0;
}

struct stage_part {
    fip_load_info load;
    uint8_t key_material[fip_info::key_material_size];
    long long start, size;  // entry data: from `start` to the end of the image
};

// Opens the BL3x image of stage `n` and finds its entry data, load information and key material.
int read_stage(const char* p, int n, assembly how, zet_file_ptr& f, stage_part& s)
{
    const long long size = zet_file_size(p);
    uint8_t head[bl3x_hdr::size] = {};
    f = zet_open(p, "rb");
    // A stage that is there but cannot be read must not be left out: the stages behind it would
    // take its table slot.
    if (!f || size < 0 || (fread(head, 1, sizeof head, f.get()) < sizeof head && ferror(f.get()))) {
        printf("zet log : error! %s image [%s] cannot be read!\n", stage_names[n], p);
        return ZET_E_BOOTMK_STAGE_OPEN;
    }
    const bool has_hdr = memcmp(head + bl3x_hdr::magic, bl3x_magic, sizeof bl3x_magic) == 0 &&
                         get_le32(head + bl3x_hdr::block_size) == bl3x_hdr::size &&
                         get_le32(head + bl3x_hdr::header_copy) == image_header::magic;
    const long long shift = has_hdr ? (long long)bl3_entry::header_shift : 0;
    s.start = shift + (long long)(n == 0 ? bl3_entry::bl30_data_start : bl3_entry::data_start);
    if (size < s.start) {
        printf("zet log : error! %s image [%s] is shorter than its entry data start 0x%llx!\n", stage_names[n], p,
               s.start);
        return ZET_E_BOOTMK_STAGE_SHORT;
    }
    s.size = size - s.start;
    if (has_hdr)
        memcpy(&s.load, head + bl3x_hdr::load_info, sizeof s.load);
    else
        s.load = (how == assembly::from_files ? file_defaults : source_defaults)[n];
    if (fseek(f.get(), long(shift + (long long)bl3_entry::key_material), SEEK_SET) != 0 ||
        fread(s.key_material, 1, sizeof s.key_material, f.get()) != sizeof s.key_material ||
        fseek(f.get(), long(s.start), SEEK_SET) != 0) {
        printf("zet log : error! %s image [%s] cannot be read!\n", stage_names[n], p);
        return ZET_E_BOOTMK_STAGE_OPEN;
    }
    return 0;
}


// Appends the LZ4C form of the USB BL2 file and points the BL2U record at offset 0 to it.
int append_usb_bl2(FILE* out, const char* usb_path)
{
    std::vector<uint8_t> plain;
    if (!zet_file_read_whole(usb_path, plain, max_image) || plain.size() > bl2u_record::max_plain) return ZET_E_BOOTMK_USB_READ;
    const int n = int(plain.size());
    std::vector<uint8_t> packed(plain.size() + usb_room, 0);
    static_assert(bl2u_record::max_plain + usb_room >= size_t(LZ4_COMPRESSBOUND(bl2u_record::max_plain)));
    const char no_data = 0;  // an empty vector may have no address to hand over
    const char* src = n ? reinterpret_cast<const char*>(plain.data()) : &no_data;
    const int m = LZ4_compress_HC(src, reinterpret_cast<char*>(packed.data()), n, int(packed.size()), lz4c::level);
    if (m <= 0) return ZET_E_BOOTMK_USB_COMPRESS;
    const size_t padded = size_t(round_up(m, usb_pad));

    uint8_t h[lz4c::header_size];
    zet_lz4c_header_fill(h, usb_path, uint32_t(n), uint32_t(m));
    if (fseek(out, 0, SEEK_END) != 0) return ZET_E_BOOTMK_WRITE;
    const long at = ftell(out);
    if (at < 0) return ZET_E_BOOTMK_WRITE;
    if ((long long)at + (long long)(lz4c::header_size + padded) > max_image) return ZET_E_BOOTMK_TOO_LARGE;
    if (!zet_write_all(out, h, sizeof h) || !zet_write_all(out, packed.data(), padded)) return ZET_E_BOOTMK_WRITE;

    uint8_t rec[bl2u_record::size];
    put_le32(rec + bl2u_record::magic, bl2u_record::magic_value);
    put_le32(rec + bl2u_record::offset, uint32_t(at));
    put_le32(rec + bl2u_record::length, uint32_t(padded + lz4c::header_size));
    put_le32(rec + bl2u_record::magic_copy, bl2u_record::magic_value);
    if (fseek(out, 0, SEEK_SET) != 0 || !zet_write_all(out, rec, sizeof rec)) return ZET_E_BOOTMK_WRITE;
    return 0;
}

// The inputs an output or side file must not overwrite.
int refuse_overwriting_inputs(const char* const path[bootmk_slot::count], const std::string& out, const side_names& side)
{
    for (const std::string* name : {&out, &side.usb_bl2, &side.usb_tpl, &side.sd_bin}) {
        for (int s = 0; s < bootmk_slot::count; ++s) {
            if (s == bootmk_slot::output) continue;
            if (int ret = zet_check_output_not_input(name->c_str(), path[s])) return ret;
        }
    }
    return 0;
}

int assemble(const char* const path[bootmk_slot::count], assembly how)
{
    const char* bl2 = path[bootmk_slot::bl2];
    if (!zet_file_exists(bl2)) return ZET_E_BOOTMK_NO_BL2;
    const char* source = path[bootmk_slot::input];
    long long source_size = -1;
    if (how == assembly::from_source) {
        source_size = zet_file_size(source);
        if (source_size < 0) return ZET_E_BOOTMK_NO_SOURCE;
        if (source_size < (long long)boot_image::min_size) return ZET_E_BOOTMK_SOURCE_SHORT;
        if (source_size > max_image) return ZET_E_BOOTMK_TOO_LARGE;
    }

    key_state ks;
    if (int ret = decide_key_mode(path[bootmk_slot::userkey], ks)) return ret;

    std::string out_name;
    if (path[bootmk_slot::output])
        out_name = path[bootmk_slot::output];
    else if (int ret = zet_make_name(out_name, "%s%s", bl2, ks.on ? ".encrypt" : ".pkg"))
        return ret;
    side_names side;
    if (int ret = make_side_names(out_name.c_str(), side)) return ret;
    if (int ret = refuse_overwriting_inputs(path, out_name, side)) return ret;

    std::vector<uint8_t> hdr(fip_hdr::size, 0);
    std::vector<uint8_t> ddr_areas;
    long long copy_end = 0;
    zet_file_ptr src;
    if (how == assembly::from_source) {
        src = zet_open(source, "rb");
        if (!src || fseek(src.get(), long(boot_image::header_at), SEEK_SET) != 0 ||
            fread(hdr.data(), 1, hdr.size(), src.get()) != hdr.size())
            return ZET_E_BOOTMK_SOURCE_READ;
        if (int ret = check_source_ddr(hdr.data(), source_size, copy_end)) {
            printf("zet log : error! the DDR table of [%s] does not fit the image!\n", source);
            return ret;
        }
    }

    // Created afresh, then written through an update stream: the header goes in last, and key
    // mode encrypts the copied DDR areas in place.
    zet_file_ptr out = create_fresh(out_name.c_str());
    if (!out) return ZET_E_BOOTMK_OUTPUT_CREATE;
    zet_output_guard guard(out_name);
    if (!zet_close_checked(out)) return ZET_E_BOOTMK_OUTPUT_CREATE;
    out = zet_open(out_name.c_str(), "rb+");
    if (!out) return ZET_E_BOOTMK_OUTPUT_CREATE;

    put_le32(hdr.data() + fip_hdr::toc_name, fip_hdr::toc_name_value);
    put_le32(hdr.data() + fip_hdr::serial, fip_hdr::serial_value);
    put_le64(hdr.data() + fip_hdr::flags, 0);
    if (how == assembly::from_files) {
        if (int ret = collect_ddr_files(path, hdr.data(), ddr_areas)) return ret;
    }

    // The information entries point at their blocks; those of absent stages are cleared below.
    // Re-assembly keeps the fifth entry and its block as the source has them.
    const int infos = how == assembly::from_files ? fip_hdr::info_count : boot_image::stages;
    for (int n = 0; n < infos; ++n) {
        fip_toc_entry e = {fip_uuids::infos[n], fip_hdr::info_block(n), fip_hdr::info_block_size, 0};
        memcpy(hdr.data() + fip_hdr::info_entry(n), &e, sizeof e);
    }

    // The BL2 area, the header's place, then the DDR areas.
    {
        std::vector<uint8_t> area(boot_image::bl2_area);
        zet_file_ptr b = zet_open(bl2, "rb");
        if (!b || fread(area.data(), 1, area.size(), b.get()) != area.size()) return ZET_E_BOOTMK_BL2_SHORT;
        if (!zet_write_all(out.get(), area.data(), area.size())) return ZET_E_BOOTMK_WRITE;
    }
    long long running;
    if (how == assembly::from_files) {
        if (!zet_write_all(out.get(), hdr.data(), hdr.size()) ||
            !zet_write_all(out.get(), ddr_areas.data(), ddr_areas.size()))
            return ZET_E_BOOTMK_WRITE;
        running = (long long)fip_hdr::size + (long long)ddr_areas.size();
    } else {
        if (fseek(src.get(), long(boot_image::header_at), SEEK_SET) != 0) return ZET_E_BOOTMK_SOURCE_READ;
        if (int ret = zet_file_copy(src.get(), out.get(), int(copy_end))) return ret;
        running = round_up(copy_end, boot_image::area_unit);
        if (zet_file_pad(out.get(), int(running - copy_end), 0) != 0) return ZET_E_BOOTMK_WRITE;
        src.reset();
    }

    for (int n = 0; n < boot_image::stages; ++n) {
        const char* p = path[bootmk_slot::bl30 + n];
        uint8_t* block = hdr.data() + fip_hdr::info_block(n);
        fip_toc_entry e = {fip_uuids::images[n], uint64_t(running), 0, 0};
        memset(block, 0, fip_hdr::info_block_size);
        if (zet_file_exists(p)) {
            zet_file_ptr f;
            stage_part s;
            if (int ret = read_stage(p, n, how, f, s)) return ret;
            if (running + s.size > max_image) return ZET_E_BOOTMK_TOO_LARGE;
            if (fseek(out.get(), 0, SEEK_END) != 0) return ZET_E_BOOTMK_WRITE;
            if (s.size > 0) {
                if (int ret = zet_file_copy(f.get(), out.get(), int(s.size))) return ret;
            }
            e.size = uint64_t(s.size);
            memcpy(block + fip_info::load_info, &s.load, sizeof s.load);
            if (ks.on) {
                put_le32(block + fip_info::key_flag, fip_info::key_flag_value);
                memcpy(block + fip_info::aes_key, ks.aes, key_package::aes_size);
            }
            memcpy(block + fip_info::key_material, s.key_material, sizeof s.key_material);
            running += s.size;
        } else {
            const fip_load_info& d = (how == assembly::from_files ? file_defaults : source_defaults)[n];
            memcpy(block + fip_info::load_info, &d, sizeof d);
            memset(hdr.data() + fip_hdr::info_entry(n), 0, sizeof(fip_toc_entry));
        }
        memcpy(hdr.data() + fip_hdr::image_entry(n), &e, sizeof e);
    }

    if (!ks.on) {
        zet_sha256_digest(hdr.data() + fip_hdr::signed_from, fip_hdr::digest - fip_hdr::signed_from,
                          hdr.data() + fip_hdr::digest);
    } else {
        const size_t sig_at = fip_hdr::size - ks.key->len;
        uint8_t digest[32];
        zet_sha256_digest(hdr.data() + fip_hdr::signed_from, sig_at - fip_hdr::signed_from, digest);
        if (zet_rsa_pkcs1_sign_sha256(ks.key.get(), digest, hdr.data() + sig_at) != 0) return ZET_E_BOOTMK_SIGN;
        if (how == assembly::from_source) {
            if (int ret = encrypt_ddr_areas(out.get(), hdr.data(), ks.aes)) return ret;
        }
        zet_aes256_cbc aes;
        uint8_t iv[16] = {};
        if (aes.set_key(ks.aes, true) != 0 || aes.crypt(iv, hdr.data(), hdr.data(), hdr.size()) != 0)
            return ZET_E_BOOTMK_AES;
    }
    if (fseek(out.get(), long(boot_image::header_at), SEEK_SET) != 0 || !zet_write_all(out.get(), hdr.data(), hdr.size()))
        return ZET_E_BOOTMK_WRITE;

    // Only a digest-only image carries the USB copy of BL2.
    const char* usb = path[bootmk_slot::bl2usb];
    bool appended = false;
    const long long usb_size = zet_file_size(usb);
    if (!ks.on && usb_size >= 0 && usb_size <= (long long)bl2u_record::max_plain) {
        if (int ret = append_usb_bl2(out.get(), usb)) return ret;
        appended = true;
    }
    if (!zet_close_checked(out)) return ZET_E_BOOTMK_WRITE;

    const char* side_path[uboot_slot::count] = {out_name.c_str(), ks.on ? path[bootmk_slot::userkey] : nullptr,
                                                appended ? usb : nullptr};
    if (int ret = zet_uboot_process(side_path, 0)) return ret;
    guard.finish();
    return 0;
}

// Writes the first `count` bytes of `img` from its current position to a fresh file `name`,
// behind `front` bytes of `lead`.
int write_side_file(const char* name, FILE* img, long long count, const uint8_t* lead, size_t front)
{
    zet_file_ptr f = create_fresh(name);
    if (!f || !zet_write_all(f.get(), lead, front)) return ZET_E_UBOOT_WRITE;
    if (count > 0 && zet_file_copy(img, f.get(), int(count)) != 0) return ZET_E_UBOOT_WRITE;
    return zet_close_checked(f) ? 0 : ZET_E_UBOOT_WRITE;
}

}  // namespace

int zet_boot_make_files_v3(const char* const path[bootmk_slot::count]) { return assemble(path, assembly::from_files); }

int zet_boot_make_file_v3(const char* const path[bootmk_slot::count]) { return assemble(path, assembly::from_source); }

int zet_uboot_process(const char* const path[uboot_slot::count], int /*flag*/)
{
    const char* image = path[uboot_slot::image];
    side_names names;
    if (int ret = make_side_names(image, names)) return ret;
    const long long size = zet_file_size(image);
    zet_file_ptr img = zet_open(image, "rb");
    if (!img || size < 0) return ZET_E_UBOOT_OPEN;
    if (size > max_image) return ZET_E_UBOOT_TOO_LARGE;

    // The BL2 area, zero-filled when the image is shorter.
    std::vector<uint8_t> area(boot_image::bl2_area, 0);
    if (fread(area.data(), 1, area.size(), img.get()) < area.size() && ferror(img.get())) return ZET_E_UBOOT_READ;
    zet_output_guard bl2_guard(names.usb_bl2);
    if (int ret = write_side_file(names.usb_bl2.c_str(), img.get(), 0, area.data(), area.size())) return ret;
    const char* usb = path[uboot_slot::usb_bl2];
    if (zet_file_exists(usb)) {
        if (int ret = zet_file_duplicate(usb, names.usb_bl2.c_str(), nullptr)) return ret;
    }

    zet_output_guard tpl_guard(names.usb_tpl);
    const long long tail = size > (long long)boot_image::bl2_area ? size - (long long)boot_image::bl2_area : 0;
    if (fseek(img.get(), long(boot_image::bl2_area), SEEK_SET) != 0) return ZET_E_UBOOT_READ;
    if (int ret = write_side_file(names.usb_tpl.c_str(), img.get(), tail, nullptr, 0)) return ret;

    zet_output_guard sd_guard(names.sd_bin);
    uint8_t sector[sd_sector];
    for (auto& b : sector) b = zet_rand_byte();
    if (fseek(img.get(), 0, SEEK_SET) != 0) return ZET_E_UBOOT_READ;
    if (int ret = write_side_file(names.sd_bin.c_str(), img.get(), size, sector, sizeof sector)) return ret;
    img.reset();

    // An image that should carry an upgrade signature and does not is a failure, not a result.
    if (const char* key = path[uboot_slot::key]) {
        const char* up[upgsig_slot::count] = {};
        up[upgsig_slot::file] = image;
        up[upgsig_slot::zetuserkey] = key;
        up[upgsig_slot::option] = "sig";
        if (int ret = zet_upgrade_sig_file(up)) return ret;
    }
    bl2_guard.finish();
    tpl_guard.finish();
    sd_guard.finish();
    return 0;
}
