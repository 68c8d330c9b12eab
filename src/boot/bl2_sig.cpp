// Signed BL2, BL30 and BL40 files. One signer serves all three: they share the front area, the
// signed image header, the key area and the digest, and differ only in how long the payload is.
#include "boot/bl2_sig.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boot/boot_errors.h"
#include "keys/key_package.h"
#include "keys/key_record.h"
#include "keys/rsa_key.h"
#include "keys/signed_image.h"
#include "util/crypto.h"
#include "util/file_handle.h"
#include "util/guards.h"
#include "util/le_bytes.h"
#include "util/options.h"

namespace {

namespace layout {
constexpr uint32_t key_mode_key_area = signed_image::key_area_size;  // 1256: record header + key data
// Without a key record the key area reaches up to the payload at file offset 4096.
constexpr uint32_t digest_only_key_area =
    signed_stage::payload_at - uint32_t(signed_image::front_size) - signed_image::key_area_offset;  // 3504
constexpr uint32_t digest_size = 32;
constexpr uint32_t max_skip_sectors = 4;
// Skipping S sectors starts the second digest range at image offset 512 * S - 16, which is the
// file's sector boundary 512 * S: the range starts behind the header, so 80 bytes less are left out.
constexpr uint32_t sector_skip_bias = signed_image::header_size + uint32_t(signed_image::front_size);
// The signed keymax file's byte that holds the low byte of its signing key's word count
// (32, 64 or 128 for 1024-, 2048- and 4096-bit keys).
constexpr size_t keymax_key_words = 1712;
constexpr size_t key_data_buffer = 8192;

// Check values: the key area offset (ch1) and the key record's data offset (chk3).
constexpr size_t ch1_at = offsetof(sig_image_hdr, key_offset);  // 36
constexpr size_t chk3_at =
    signed_image::key_area_offset + offsetof(key_record_hdr, body) + offsetof(key_record_body, data_offset);  // 600
constexpr uint16_t chk3_value = uint16_t(signed_image::key_data_offset + key_data::desc_block_v3);             // 664
// A key-mode image starts behind the signed keymax, a digest-only one behind the 16 random bytes.
// Digest-only images repeat the check values at the file positions key-mode files have them.
constexpr size_t key_mode_shift = keymax::signed_file_size - signed_image::front_size;  // 2248
constexpr size_t ch1_mirror_at = ch1_at + key_mode_shift;                                // 2284
constexpr size_t chk4_at = chk3_at + key_mode_shift;                                     // 2848
}  // namespace layout

// Reads up to `len` bytes; a short read is fine (the rest stays zero), a read error is not.
bool read_up_to(FILE* f, uint8_t* buf, size_t len)
{
    size_t got = fread(buf, 1, len, f);
    return got == len || !ferror(f);
}

// The --skipsector count: hexadecimal, 0 when absent, above 4 counts as 4. A value that does not
// fit a non-negative 32-bit count ("-1", "80000000") has no place in the layout.
int skip_sectors(const char* text, uint32_t& sectors)
{
    sectors = 0;
    if (!text) return 0;
    unsigned long value = strtoul(text, nullptr, 16);
    if (value > 0x7FFFFFFFUL) {
        printf("zet log : error! Illegal skipsector [%s], the sector count must be 0 to 0x7FFFFFFF!\n", text);
        return ZET_E_STAGE_SKIP_RANGE;
    }
    sectors = uint32_t(std::min<unsigned long>(value, layout::max_skip_sectors));
    return 0;
}

// The signed keymax that goes in front of a key-mode image: bytes 4680..6943 of a key package,
// or a whole 2264-byte keymax file.
int read_signed_keymax(const char* package, const char* keymax_path, std::vector<uint8_t>& out)
{
    const char* source = package ? package : keymax_path;
    const long long want = package ? (long long)key_package::size : (long long)keymax::signed_file_size;
    const int wrong = package ? ZET_E_STAGE_PACKAGE : ZET_E_STAGE_KEYMAX_FILE;
    if (zet_file_size(source) != want) return wrong;
    zet_file_ptr f = zet_open(source, "rb");
    if (!f) return wrong;
    out.assign(keymax::signed_file_size, 0);
    long at = package ? long(key_package::keymax_offset) : 0;
    if (fseek(f.get(), at, SEEK_SET) != 0 || fread(out.data(), 1, out.size(), f.get()) != out.size())
        return ZET_E_STAGE_KEYMAX_READ;
    return 0;
}

// BL2 (`bl2`) has a fixed payload of 61440 bytes; BL30 and BL40 (`kind`) one of the input's length.
int sign_stage(const char* const path[bl2sig_slot::count], bool bl2, int kind)
{
    const char* input = path[bl2sig_slot::input];
    const char* package = path[bl2sig_slot::zetuserkey];
    const char* userkey = path[bl2sig_slot::userkey];
    const char* keymax_file = path[bl2sig_slot::keymax];
    // A lone --userkey or --keymax is not enough for a signature: the image is then digest-only.
    const bool key_mode = package || (userkey && keymax_file);
    if (!input) return ZET_E_STAGE_NO_INPUT;

    uint32_t sectors;
    if (int ret = skip_sectors(path[bl2sig_slot::skipsector], sectors)) return ret;
    if (key_mode && sectors != 0) return ZET_E_STAGE_SKIP_WITH_KEY;

    std::string out_name;
    if (path[bl2sig_slot::output])
        out_name = path[bl2sig_slot::output];
    else if (int ret = zet_make_name(out_name, "%s%s", input, key_mode ? ".encrypt" : ".pkg"))
        return ret;

    uint32_t payload_len = signed_stage::payload_room;
    if (!bl2) {
        if (kind != signed_stage::kind_bl30 && kind != signed_stage::kind_bl40) return ZET_E_STAGE_KIND;
        long long size = zet_file_size(input);
        if (size < 0) {
            printf("zet log: error! Illegal input [%s]\n", input);
            return ZET_E_STAGE_INPUT_MISSING;
        }
        unsigned long long rounded = (unsigned long long)(size + signed_stage::payload_unit - 1) /
                                     signed_stage::payload_unit * signed_stage::payload_unit;
        if (rounded > signed_stage::payload_room) {
            printf("zet log: error! Illegal BL%x file length [%s] len=0x%llx, max is 0x%x\n", unsigned(kind), input,
                   rounded, signed_stage::payload_room);
            return ZET_E_STAGE_TOO_LONG;
        }
        payload_len = uint32_t(rounded);
    }

    // The old output is removed before the new one is written: it must not be one of the inputs.
    for (const char* source : {input, package, userkey, keymax_file})
        if (int ret = zet_check_output_not_input(out_name.c_str(), source)) return ret;

    zet_file_ptr in = zet_open(input, "rb");
    if (!in) return ZET_E_STAGE_INPUT_OPEN;
    unlink(out_name.c_str());  // a directory at the name is kept, and the creation below fails
    zet_file_ptr out = zet_create_file(out_name.c_str(), zet_create::truncate);
    if (!out) return ZET_E_STAGE_OUTPUT_CREATE;
    zet_output_guard guard(out_name);

    // The random front bytes come before the key record's stamp in the rand sequence.
    uint8_t random_front[signed_image::front_size];
    for (auto& b : random_front) b = zet_rand_byte();

    std::vector<uint8_t> front;
    if (key_mode) {
        if (int ret = read_signed_keymax(package, keymax_file, front)) return ret;
        memcpy(front.data(), random_front, sizeof random_front);
        uint8_t words = front[layout::keymax_key_words];
        if (words != 32 && words != 64 && words != 128) return ZET_E_STAGE_KEYMAX_KEYLEN;
    } else {
        front.assign(random_front, random_front + sizeof random_front);
    }

    // Room for a signed image header at offset 16 whatever the payload length, so an input that is
    // itself a signed stage file is recognised and gives up its payload instead of being nested.
    std::vector<uint8_t> payload(signed_stage::bl2_file_size);
    if (!read_up_to(in.get(), payload.data(), payload_len)) return ZET_E_STAGE_INPUT_READ;
    sig_image_hdr nested;
    memcpy(&nested, payload.data() + signed_image::front_size, sizeof nested);
    if (zet_is_signed_image_hdr(nested)) {
        std::fill(payload.begin(), payload.end(), uint8_t(0));
        if (fseek(in.get(), long(signed_stage::payload_at), SEEK_SET) != 0 ||
            !read_up_to(in.get(), payload.data(), payload_len))
            return ZET_E_STAGE_INPUT_READ;
    }
    in.reset();

    zet_rsa_holder key;
    key_record_hdr rec;
    zet_place_key_record(&rec);
    std::vector<uint8_t> key_data(layout::key_data_buffer);
    size_t key_data_len = 0;
    uint32_t skip, key_area;
    if (key_mode) {
        const char* key_path = package ? package : userkey;
        if (zet_tq_load_rsa_key_file(key.get(), key_path) != 0) return ZET_E_STAGE_KEY_LOAD;
        int built = zet_create_key_from_file_x(0, key_path, key_data.data(), &rec, int(signed_image::key_data_offset));
        if (rec.key_type == 0 || built <= 0) {
            printf("zet log : error! Illegal key [%s], no key record can be made of it!\n", key_path);
            return ZET_E_STAGE_KEY_RECORD;
        }
        key_data_len = size_t(built);
        size_t rounded = (key_data_len + 15) & ~size_t(15);
        if (rounded > signed_image::key_data_room || key->len > signed_image::sig_slot) {
            printf("zet log : error! Illegal key [%s], it does not fit the key area!\n", key_path);
            return ZET_E_STAGE_KEY_TOO_LARGE;
        }
        skip = uint32_t(key->len);
        key_area = layout::key_mode_key_area;
    } else {
        skip = sectors == 0 ? layout::digest_size : signed_stage::payload_unit * sectors - layout::sector_skip_bias;
        key_area = layout::digest_only_key_area;
    }

    sig_image_hdr hdr = {};
    hdr.magic = signed_image_magic;
    hdr.header_length = signed_image::header_size;
    hdr.key_index = 0;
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
        uint32_t ch1 = get_le32(image.data() + layout::ch1_at);
        if (ch1 != signed_image::key_area_offset) {
            printf("zet log : sig fail! Ln=%d ch1=0x%x\n", ZET_E_STAGE_CH1, ch1);
            return ZET_E_STAGE_CH1;
        }
        uint16_t chk3 = get_le16(image.data() + layout::chk3_at);
        if (chk3 != layout::chk3_value) {
            // A short BL30/BL40 image ends before the place chk4 is read from.
            uint16_t chk4 = layout::chk4_at + 2 <= image.size() ? get_le16(image.data() + layout::chk4_at) : 0;
            printf("zet log : sig fail! Ln=%d chk3=0x%x chk4 = 0x%x\n", ZET_E_STAGE_CHK3, chk3, chk4);
            return ZET_E_STAGE_CHK3;
        }
    } else {
        put_le32(image.data() + layout::ch1_mirror_at, signed_image::key_area_offset);
        put_le16(image.data() + layout::chk3_at, layout::chk3_value);
        put_le16(image.data() + layout::chk4_at, layout::chk3_value);
    }

    uint8_t digest[layout::digest_size];
    zet_sha256 sha;
    sha.update(image.data(), signed_image::header_size);
    sha.update(image.data() + hdr.range2_start, hdr.range2_length);
    sha.finish(digest);
    if (key_mode) {
        if (zet_rsa_pkcs1_sign_sha256(key.get(), digest, image.data() + signed_image::header_size) != 0)
            return ZET_E_STAGE_SIGN;
    } else {
        memcpy(image.data() + signed_image::header_size, digest, sizeof digest);
    }

    if (!zet_write_all(out.get(), front.data(), front.size()) ||
        !zet_write_all(out.get(), image.data(), image.size()) || !zet_close_checked(out))
        return ZET_E_STAGE_WRITE;
    guard.finish();
    return 0;
}

}  // namespace

int zet_bl2_sig_file_v3(const char* const path[bl2sig_slot::count]) { return sign_stage(path, true, 0); }

int zet_bl2_sig_file(const char* const path[bl2sig_slot::count]) { return sign_stage(path, true, 0); }

int zet_bl30_bl40_sig_file(const char* const path[bl2sig_slot::count], int kind)
{
    return sign_stage(path, false, kind);
}
