// SPDX-License-Identifier: Apache-2.0
// Signed and encrypted BL2, BL30 and BL40 files. One signer serves all three: they share the front
// area, the signed image header, the key area and the digest, and differ only in how long the
// payload is.
#include "format/signed_stage.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "format/boot_errors.h"
#include "format/key_record.h"
#include "keys/output_proof.h"
#include "keys/signer.h"
#include "crypto/crypto.h"
#include "util/failure.h"
#include "util/file_handle.h"
#include "util/input_file.h"
#include "util/le_bytes.h"
#include "util/output_file.h"
#include "util/test_hooks.h"
#include "util/util_errors.h"
#include "format/artefact_check.h"
#include "format/boot_loader_check.h"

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
// The signed keymax file's byte that holds the low byte of its signing key's word count
// (32, 64 or 128 for 1024-, 2048- and 4096-bit keys).
constexpr size_t keymax_key_words = 1712;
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

// Reads the first 65536 bytes of the input (all of a shorter one): a signer looks no further than
// a signed file's front and payload room.
int read_stage_input(const char* input, std::vector<uint8_t>& out)
{
    zet_input_file in;
    if (int ret = in.open(input, ZET_E_STAGE_INPUT_OPEN)) return ret;
    out.assign(size_t(std::min<long long>(in.size(), signed_stage::bl2_file_size)), 0);
    errno = 0;
    if (fread(out.data(), 1, out.size(), in.stream()) != out.size())
        return zet_fail(ZET_E_STAGE_INPUT_READ, input, errno ? errno : EIO);
    return 0;
}

// The key and the signed keymax of key mode: a key package holds both; otherwise a user key file
// and a keymax file.
struct stage_keys {
    zet_key_file key;
    std::vector<uint8_t> package_or_keymax;
    std::span<const uint8_t> keymax;
};

int load_stage_keys(const char* package, const char* userkey, const char* keymax_path, stage_keys& k)
{
    if (package) {
        if (int ret = zet_read_file(package, k.package_or_keymax, key_package::size, ZET_E_STAGE_PACKAGE)) return ret;
        if (k.package_or_keymax.size() != key_package::size)
            return zet_boot_fail_size(ZET_E_STAGE_PACKAGE, "not a key package", key_package::size,
                                      k.package_or_keymax.size(), false, package);
        k.keymax = std::span<const uint8_t>(k.package_or_keymax).subspan(key_package::keymax_offset, keymax::signed_file_size);
        if (int ret = k.key.load(k.package_or_keymax))
            return zet_key_load_failure(ret, ZET_E_STAGE_KEY_LOAD, "the key package holds no key that loads", package);
        return zet_signing_keys_check(k.key, package, k.keymax, package);
    }
    if (int ret = zet_read_file(keymax_path, k.package_or_keymax, keymax::signed_file_size, ZET_E_STAGE_KEYMAX_FILE))
        return ret;
    if (k.package_or_keymax.size() != keymax::signed_file_size)
        return zet_boot_fail_size(ZET_E_STAGE_KEYMAX_FILE, "not a signed keymax", keymax::signed_file_size,
                                  k.package_or_keymax.size(), false, keymax_path);
    k.keymax = k.package_or_keymax;
    int ret = k.key.load_path(userkey, ZET_E_STAGE_KEY_LOAD);
    if (ret && ret != ZET_E_STAGE_KEY_LOAD)
        ret = zet_key_load_failure(ret, ZET_E_STAGE_KEY_LOAD, "the key file holds no key that loads", userkey);
    return ret ? ret : zet_signing_keys_check(k.key, userkey, k.keymax, keymax_path);
}

// The key options of a stage signer name one source of the key and the keymax, each of them used.
int stage_key_sources(const char* const path[bl2sig_slot::count])
{
    const char* package = path[bl2sig_slot::zetuserkey];
    const char* userkey = path[bl2sig_slot::userkey];
    const char* keymax_file = path[bl2sig_slot::keymax];
    if (package && (userkey || keymax_file)) {
        const char* extra = userkey ? userkey : keymax_file;
        printf("zet log : error! [%s] is not used: the key package [%s] gives the key and the keymax!\n", extra, package);
        return zet_fail_what(ZET_E_STAGE_KEY_SOURCES,
                             std::string("--") + (userkey ? "userkey" : "keymax") +
                                 " is not used with --zetuserkey, whose package gives the key and the keymax: give "
                                 "the package alone, or --userkey with --keymax",
                             extra);
    }
    if (userkey && !keymax_file) {
        printf("zet log : error! key [%s] needs --keymax, the signed keymax that lists it!\n", userkey);
        return zet_fail_what(ZET_E_STAGE_USERKEY_ALONE,
                             "--userkey signs only with --keymax (the signed keymax that lists it), which is missing; "
                             "or give the key package with --zetuserkey",
                             userkey);
    }
    if (keymax_file && !userkey) {
        printf("zet log : error! keymax [%s] needs --userkey, the key it lists!\n", keymax_file);
        return zet_fail_what(ZET_E_STAGE_KEYMAX_ALONE,
                             "--keymax signs only with --userkey (a user key it lists), which is missing", keymax_file);
    }
    if (const char* aes = path[bl2sig_slot::aeskey]) {
        printf("zet log : error! [%s] is not used: signing does not encrypt!\n", aes);
        return zet_fail_what(ZET_E_STAGE_AESKEY_UNUSED,
                             "--aeskey is not used by the stage signers: --bl2enc, --bl30enc or --bl40enc encrypt "
                             "the signed file with it",
                             aes);
    }
    return 0;
}

// The --skipsector count: hexadecimal, 0 when absent, above 4 counts as 4.
int skip_sector_count(const char* text, uint32_t& sectors)
{
    sectors = 0;
    if (!text) return 0;
    unsigned long value = strtoul(text, nullptr, 16);
    if (value > 0x7FFFFFFFUL) {
        printf("zet log : error! Illegal skipsector [%s], the sector count must be 0 to 0x7FFFFFFF!\n", text);
        return ZET_E_STAGE_SKIP_RANGE;
    }
    sectors = uint32_t(std::min<unsigned long>(value, signed_stage::max_skip_sectors));
    return 0;
}

constexpr size_t aes_unit = 2048;
constexpr size_t aes_block = 16;
// The largest file the encryptors ever took: their offsets counted in int.
constexpr long long max_file = INT_MAX - 4096LL;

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

// The reason of a BL2 input the payload room cannot hold.
int bl2_too_long(const char* input, long long size)
{
    printf("zet log: error! Illegal BL2 file length [%s] len=0x%llx, max is 0x%x\n", input, size,
           signed_stage::payload_room);
    return zet_fail_what(ZET_E_STAGE_BL2_TOO_LONG,
                         "a BL2 too long to sign: expected a BL2 binary of at most " +
                             std::to_string(signed_stage::payload_room) + " bytes or a signed BL2 file of " +
                             std::to_string(signed_stage::bl2_file_size) + ", found " + std::to_string(size) +
                             (size <= (long long)signed_stage::bl2_file_size ? " bytes with no signed image in the clear"
                                                                             : " bytes"),
                         input);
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

int zet_stage_sign(const zet_stage_sign_request& req, zet_fill_source& fill, std::vector<uint8_t>& result)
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
            printf("zet log : error! Illegal key [%s], no key record can be made of it!\n", req.key_name);
            return ZET_E_STAGE_KEY_RECORD;
        }
        key_data_len = size_t(built);
        size_t rounded = (key_data_len + 15) & ~size_t(15);
        if (rounded > signed_image::key_data_room || req.key->length() > signed_image::sig_slot) {
            printf("zet log : error! Illegal key [%s], it does not fit the key area!\n", req.key_name);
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
            printf("zet log : sig fail! Ln=%d ch1=0x%x\n", ZET_E_STAGE_KEY_AREA_OFFSET, key_area_offset);
            return ZET_E_STAGE_KEY_AREA_OFFSET;
        }
        uint16_t key_data_offset = get_le16(image.data() + layout::key_data_offset_at);
        if (key_data_offset != layout::key_data_offset_value) {
            // A short BL30/BL40 image ends before the place the mirrored value is read from.
            uint16_t mirrored = layout::key_data_offset_mirror_at + 2 <= image.size()
                                    ? get_le16(image.data() + layout::key_data_offset_mirror_at)
                                    : 0;
            printf("zet log : sig fail! Ln=%d chk3=0x%x chk4 = 0x%x\n", ZET_E_STAGE_KEY_DATA_OFFSET, key_data_offset,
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

int zet_stage_sign_files(const char* const path[bl2sig_slot::count], int kind)
{
    const char* input = path[bl2sig_slot::input];
    const char* package = path[bl2sig_slot::zetuserkey];
    const char* userkey = path[bl2sig_slot::userkey];
    const char* keymax_file = path[bl2sig_slot::keymax];
    if (!input) return zet_fail_what(ZET_E_STAGE_NO_INPUT, "no --input given");
    // Key mode takes its key and keymax from one source, the package or --userkey with --keymax. A
    // key that is named and then not used would give a file the build takes for what it is not
    // (a digest-only BL2 where a signed one was asked for): it is refused, naming what is missing.
    if (int ret = stage_key_sources(path)) return ret;
    const bool key_mode = package || userkey;

    zet_stage_sign_request req;
    req.kind = kind;
    if (int ret = skip_sector_count(path[bl2sig_slot::skipsector], req.skip_sectors)) return ret;
    if (key_mode && req.skip_sectors != 0) return ZET_E_STAGE_SKIP_WITH_KEY;

    std::string out_name;
    if (int ret = zet_boot_output_name(out_name, path[bl2sig_slot::output], input, key_mode ? ".encrypt" : ".pkg"))
        return ret;

    if (kind == signed_stage::kind_bl2) {
        // Only the first 65536 bytes are read: anything longer is refused before, not cut.
        const long long size = zet_file_size(input);
        if (size > (long long)signed_stage::bl2_file_size) return bl2_too_long(input, size);
    } else {
        long long size = zet_file_size(input);
        if (size < 0) {
            const int error = errno;
            printf("zet log: error! Illegal input [%s]\n", input);
            return zet_fail(ZET_E_STAGE_INPUT_MISSING, input, error);
        }
        unsigned long long rounded = (unsigned long long)(size + signed_stage::payload_unit - 1) /
                                     signed_stage::payload_unit * signed_stage::payload_unit;
        if (rounded > signed_stage::payload_room) {
            printf("zet log: error! Illegal BL%x file length [%s] len=0x%llx, max is 0x%x\n", unsigned(kind), input,
                   rounded, signed_stage::payload_room);
            return zet_fail_what(ZET_E_STAGE_TOO_LONG,
                                 "the input is longer than a stage payload of " +
                                     std::to_string(signed_stage::payload_room) + " bytes",
                                 input);
        }
    }

    // An output that is one of the inputs is refused: writing it would destroy the input it was made from.
    for (const char* source : {input, package, userkey, keymax_file})
        if (int ret = zet_check_output_not_input(out_name.c_str(), source)) return ret;

    std::vector<uint8_t> in;
    if (int ret = read_stage_input(input, in)) return ret;
    req.input = in;
    stage_keys keys;
    if (key_mode) {
        if (int ret = load_stage_keys(package, userkey, keymax_file, keys)) return ret;
        req.key = &keys.key;
        req.key_name = package ? package : userkey;
        req.keymax = keys.keymax;
    }

    // A file encrypted with the package already is no binary to sign: signed whole, the boot ROM
    // would run its cipher text.
    if (package) {
        const zet_stage_form form = zet_stage_recognise(in, kind, std::span(keys.package_or_keymax).last(key_package::aes_size));
        if (form == zet_stage_form::encrypted_digest_only || form == zet_stage_form::encrypted_key_mode) {
            printf("zet log : error! [%s] is encrypted already!\n", input);
            return zet_fail_what(ZET_E_STAGE_ENCRYPTED,
                                 std::string("not a stage to sign: expected a stage binary or a signed stage file in "
                                             "the clear, found ") +
                                     zet_stage_form_words(form),
                                 input);
        }
    }
    std::vector<uint8_t> signed_file;
    if (int ret = zet_stage_sign(req, zet_run_fill_source(), signed_file)) {
        if (ret == ZET_E_STAGE_KEYMAX_KEYLEN)
            return zet_fail_what(ret, "the keymax's key-length byte is not 32, 64 or 128",
                                 package ? package : keymax_file);
        if (ret == ZET_E_STAGE_KEY_RECORD)
            return zet_fail_what(ret, "no key record can be made of the key file (a binary key of 1696, 4680 or 6976 bytes)",
                                 req.key_name);
        if (ret == ZET_E_STAGE_BL2_TOO_LONG) return bl2_too_long(input, (long long)in.size());
        if (ret == ZET_E_STAGE_KEY_TOO_LARGE)
            return zet_fail_what(ret, "the key's record does not fit the key area of " +
                                          std::to_string(signed_image::key_data_room) + " bytes",
                                 req.key_name);
        return ret;
    }
    if (int ret = key_mode ? zet_stage_sign_proof(signed_file, req.key->signer(), req.keymax, out_name)
                           : zet_stage_digest_proof(signed_file, out_name))
        return ret;
    zet_output_file out;
    if (int ret = out.open(out_name, zet_output_mode::normal, ZET_E_STAGE_OUTPUT_CREATE, ZET_E_STAGE_WRITE)) return ret;
    if (int ret = out.write(signed_file.data(), signed_file.size())) return ret;
    return out.commit();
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
    keys.quiet = true;
    zet_artefact_result result;
    if (int ret = zet_signed_stage_check(signed_file, keys, result))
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

int zet_stage_encrypt_files(const char* const path[blenc_slot::count], int kind)
{
    const char* input = path[blenc_slot::input];
    const char* key_source = path[blenc_slot::aeskey];
    if (!input) return zet_fail_what(ZET_E_ENC_NO_INPUT, "no --input given");
    if (!zet_file_exists(input)) return zet_fail(ZET_E_ENC_NO_INPUT, input, ENOENT);
    if (!key_source) return zet_fail_what(ZET_E_ENC_NO_KEY, "no --aeskey given");
    if (!zet_file_exists(key_source)) return zet_fail(ZET_E_ENC_NO_KEY, key_source, ENOENT);

    uint8_t key[key_package::aes_size];
    if (int ret = zet_aes_key_file_read(key_source, key, ZET_E_ENC_KEY_OPEN, ZET_E_ENC_KEY_SIZE)) return ret;

    std::string out_name;
    if (int ret = zet_boot_output_name(out_name, path[blenc_slot::output], input, ".enc")) return ret;
    for (const char* source : {input, key_source})
        if (int ret = zet_check_output_not_input(out_name.c_str(), source)) return ret;

    std::vector<uint8_t> file;
    if (int ret = zet_read_file(input, file, max_file, ZET_E_ENC_INPUT_READ)) return ret;
    // Only a signed stage file in the clear is encrypted: one encrypted already would be twice, and
    // the boot ROM would find no signed image in either. Its length is checked first, by the encryptor.
    const zet_stage_form form = zet_stage_recognise(file, kind, std::span<const uint8_t>(key, sizeof key));
    // What a file in the clear carries is checked before it is encrypted, when it can still be
    // read: encrypted, a damaged stage would only fail on the board. BL2 is its first 65536 bytes.
    const bool clear = form == zet_stage_form::digest_only || form == zet_stage_form::key_mode;
    const int damage = !clear ? 0
                       : zet_clear_stage_file_check(kind == signed_stage::kind_bl2 && file.size() > signed_stage::bl2_file_size
                                                        ? std::span<const uint8_t>(file).first(signed_stage::bl2_file_size)
                                                        : std::span<const uint8_t>(file),
                                                    false);
    uint8_t plain_digest[32];
    zet_sha256_digest(file.data(), file.size(), plain_digest);
    if (int ret = zet_stage_encrypt(file, kind, key)) {
        if (ret == ZET_E_AES_LENGTH)
            return zet_boot_fail_size(ret, "not a signed BL2 file", signed_stage::bl2_file_size, file.size(), true,
                                      input);
        if (ret == ZET_E_AES_UNIT_ALIGN || ret == ZET_E_AES_DERIVED_UNIT_ALIGN)
            return zet_fail_what(ret, "not a signed stage file: expected whole 16-byte AES blocks, found " +
                                          std::to_string(file.size()) + " bytes", input);
        return ret;
    }
    if (form != zet_stage_form::digest_only && form != zet_stage_form::key_mode) {
        printf("zet log : error! [%s] is not a signed stage file in the clear!\n", input);
        return zet_fail_what(ZET_E_ENC_NOT_SIGNED,
                             std::string("not a stage file to encrypt: expected a signed stage file in the clear "
                                         "(--bl2sig, --bl30sig or --bl40sig), found ") +
                                 zet_stage_form_words(form),
                             input);
    }
    if (damage) {
        printf("zet log : error! [%s] does not match what it carries!\n", input);
        return zet_fail_what(ZET_E_ENC_INPUT_DIGEST,
                             std::string("a damaged signed stage file (") + zet_stage_form_words(form) + "): it fails its check (code " +
                                 std::to_string(damage) + ": " + zet_sigchk_code_words(damage) +
                                 "); remake it with --bl2sig, --bl30sig or --bl40sig",
                             input);
    }
    if (int ret = zet_stage_encrypt_proof(file, kind, key, plain_digest, out_name)) return ret;
    zet_output_file out;
    if (int ret = out.open(out_name, zet_output_mode::normal, ZET_E_ENC_OUTPUT_CREATE, ZET_E_ENC_WRITE)) return ret;
    if (int ret = out.write(file.data(), file.size())) return ret;
    return out.commit();
}
