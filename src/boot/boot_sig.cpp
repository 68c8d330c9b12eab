// Boot loader signing: take a digest-only boot loader image apart, sign and encrypt every part with
// the key package, and assemble the signed image from the parts, all in memory.
#include "boot/boot_sig.h"

#include <cerrno>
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
#include "keys/signed_image.h"
#include "keys/keys_errors.h"
#include "util/failure.h"
#include "util/file_handle.h"
#include "util/guards.h"
#include "util/input_file.h"
#include "util/le_bytes.h"
#include "util/options.h"

namespace {

// The stages the signer knows, by the first word of their image UUID.
struct stage_kind {
    uint32_t uuid_word;
    const char* name;     // also the BL3x image type
    int slot;             // stage number in the assembled image, or -1: signed, then left out
    int header_block;     // information block whose load information leads the stage, or -1
    bool coprocessor;     // signed and encrypted as a co-processor image first
};

constexpr stage_kind stage_kinds[] = {
    {0x3dfd6697, "bl30", 0, -1, true},
    {0x6d08d447, "bl31", 1, 1, false},
    {0x89e1d005, "bl32", 2, 2, false},
    {0xa7eed0d6, "bl33", 3, -1, false},
    {0xaabbccdd, "bl301", -1, -1, false},
};

// What an entry's data starts with and the signer leaves out: the BL3x signature block, or for
// BL30 the whole front area of its signed co-processor file.
constexpr uint64_t cut_front = bl3_sig_blk::size;
constexpr uint64_t bl30_cut_front = signed_stage::payload_at;

const stage_kind* find_stage(uint32_t word)
{
    for (const auto& k : stage_kinds)
        if (k.uuid_word == word) return &k;
    return nullptr;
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

// A stage signed in key mode with the package and encrypted with its AES key.
int sign_and_encrypt(std::span<const uint8_t> input, int kind, zet_key_package& pkg, const char* name,
                     std::vector<uint8_t>& out)
{
    zet_stage_sign_request req;
    req.input = input;
    req.kind = kind;
    req.key = &pkg.user_key;
    req.key_name = name;
    req.keymax = pkg.keymax();
    if (int ret = zet_stage_sign(req, out)) return ret;
    return zet_stage_encrypt(out, kind, pkg.aes_key().data());
}

// Cuts one stage out of the source and makes its BL3x image.
int sign_stage(std::span<const uint8_t> src, const uint8_t* hdr, const fip_toc_entry& entry, const stage_kind& kind,
               zet_key_package& pkg, const char* source_name, std::vector<uint8_t>& image)
{
    const uint64_t front = kind.coprocessor ? bl30_cut_front : cut_front;
    // Offsets and sizes come from the file: they are checked against it before anything is cut.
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
    const size_t from = size_t(boot_image::header_at + entry.offset + front);
    const size_t count = size_t(entry.size - front);

    std::vector<uint8_t> stage;
    if (kind.header_block >= 0) {
        stage.resize(image_header::sector);
        leading_header(hdr, kind.header_block, stage.data());
    }
    stage.insert(stage.end(), src.begin() + long(from), src.begin() + long(from + count));

    if (kind.coprocessor) {
        std::vector<uint8_t> sealed;
        if (int ret = sign_and_encrypt(stage, signed_stage::kind_bl30, pkg, source_name, sealed)) {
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

    // The file-based step drew a number for its temporary name here.
    zet_temp_draw_rand();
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
    return zet_bl3_sign_v3(req, image);
}

// The draws of a stage signature whose result a key-mode image never carries: the 16 random front
// bytes and the key record's stamp.
void draw_as_stage_signature()
{
    for (size_t i = 0; i < signed_image::front_size; ++i) zet_rand_byte();
    rand();
}

// The USB BL2 behind a BL2U record, checked and decompressed. A key-mode image carries no USB
// appendix, so it is not signed; the numbers its signature and scratch names drew are drawn all
// the same. Sources without such a record, or whose record points at something else, have none.
int check_usb_bl2(std::span<const uint8_t> src, const char* source_name)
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
    // The file-based step drew a 16-bit number for its three temporary names here.
    zet_temp_draw_rand16();
    draw_as_stage_signature();
    return 0;
}

}  // namespace

int zet_boot_sign(std::span<const uint8_t> src, zet_key_package& pkg, const char* source_name, zet_boot_image& out)
{
    // The file-based steps drew a 16-bit number for the names of the BL2 scratch files here.
    zet_temp_draw_rand16();
    if (src.size() < boot_image::bl2_area)
        return zet_boot_fail_size(ZET_E_BOOTSIG_SHORT_BL2, "not a boot loader image", boot_image::bl2_area, src.size(),
                                  true, source_name);
    std::vector<uint8_t> bl2;
    if (int ret = sign_and_encrypt(src.first(boot_image::bl2_area), signed_stage::kind_bl2, pkg, source_name, bl2))
        return ret;

    if (src.size() < boot_image::min_size)
        return zet_boot_fail_size(ZET_E_BOOTSIG_SHORT_HEADER, "not a boot loader image", boot_image::min_size,
                                  src.size(), true, source_name);
    const uint8_t* hdr = src.data() + boot_image::header_at;

    zet_boot_make_request req;
    req.bl2 = bl2;
    req.key = &pkg;
    req.source = src;
    std::vector<uint8_t> images[boot_image::stages];
    std::vector<uint8_t> left_out;
    const stage_kind* seen[boot_image::stages] = {};
    for (int i = 0; i < boot_image::stages; ++i) {
        fip_toc_entry entry;
        memcpy(&entry, hdr + fip_hdr::image_entry(i), sizeof entry);
        const stage_kind* kind = find_stage(get_le32(entry.uuid.b));
        if (entry.size == 0 || !kind) continue;
        // One stage twice would give two images one table slot.
        for (const stage_kind* k : seen) {
            if (k == kind) {
                printf("zet log : error! [%s] lists %s twice!\n", source_name, kind->name);
                return zet_fail_what(ZET_E_BOOTSIG_STAGE_TWICE, std::string("the header lists ") + kind->name + " twice",
                                     source_name);
            }
        }
        seen[i] = kind;
        std::vector<uint8_t>& image = kind->slot >= 0 ? images[kind->slot] : left_out;
        if (int ret = sign_stage(src, hdr, entry, *kind, pkg, source_name, image)) return ret;
        if (kind->slot >= 0) {
            req.stages[kind->slot] = &images[kind->slot];
            req.stage_names[kind->slot] = source_name;
        }
    }

    if (int ret = check_usb_bl2(src, source_name)) return ret;

    if (int ret = zet_boot_make(req, out)) {
        if (zet_failure().code == ret && zet_failure().path.empty())
            zet_fail_what(ret, zet_failure().what, source_name, zet_failure().error);
        return ret;
    }
    return 0;
}

int zet_boot_sig_file_v3(const char* const path[bootsig_slot::count])
{
    const char* package_path = path[bootsig_slot::zetuserkey];
    const char* input = path[bootsig_slot::input];
    // Without a package the command fails with the package check's code, as it always did.
    if (!package_path) return zet_fail_what(ZET_E_BLOB_MISSING, "no --zetuserkey given");
    if (!input) return zet_fail_what(ZET_E_BOOTSIG_INPUT, "no --input given");
    // Loaded once: every step signs with this package's key.
    zet_key_package pkg;
    if (int ret = zet_key_package_load(package_path, pkg, ZET_E_BOOTSIG_PACKAGE)) return ret;

    const long long size = zet_file_size(input);
    if (size < 0) return zet_fail(ZET_E_BOOTSIG_INPUT, input, errno);
    if (size > boot_image::max_size)
        return zet_fail_what(ZET_E_BOOTSIG_TOO_LARGE, "the source image is 2 GiB or larger", input);

    std::string out_name;
    if (path[bootsig_slot::output])
        out_name = path[bootsig_slot::output];
    else if (int ret = zet_make_name(out_name, "%s.encrypt", input))
        return ret;
    if (int ret = zet_check_output_not_input(out_name.c_str(), input)) return ret;
    if (int ret = zet_check_output_not_input(out_name.c_str(), package_path)) return ret;

    std::vector<uint8_t> src;
    if (int ret = zet_read_file(input, src, boot_image::max_size, ZET_E_BOOTSIG_READ)) return ret;
    zet_boot_image made;
    if (int ret = zet_boot_sign(src, pkg, input, made)) return ret;
    const char* const inputs[] = {input, package_path};
    return zet_boot_image_write(out_name, made, nullptr, &pkg, inputs);
}
