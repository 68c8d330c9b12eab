// SPDX-License-Identifier: Apache-2.0
// Secure kernel images from Android boot images: built piece by piece from a stream, checked with
// the package's public key, and described together with the Android boot images they come from.
#include "format/key_package.h"
#include "format/secure_kernel_image.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "crypto/crypto.h"
#include "crypto/rsa_verify.h"
#include "crypto/stream_proof.h"
#include "format/bl3x_encrypted.h"
#include "format/bl3x_image.h"
#include "format/boot_loader_check.h"
#include "format/image_errors.h"
#include "format/key_record.h"
#include "info/info_errors.h"
#include "keys/signer.h"
#include "util/failure.h"
#include "util/le_bytes.h"
#include "util/options.h"
#include "util/test_hooks.h"
#include "util/time_stamp.h"
#include "util/util_errors.h"
#include "verify/verify_errors.h"

namespace {

constexpr size_t page = android_hdr::page;
constexpr size_t signature_at = secure_kernel_hdr::signature_at;
constexpr int piece_count = secure_kernel_hdr::pieces;  // kernel, ramdisk, second stage
constexpr uint8_t android_magic[android_hdr::magic_size] = {'A', 'N', 'D', 'R', 'O', 'I', 'D', '!'};
constexpr uint8_t secure_magic[secure_kernel_hdr::magic_size] = {'Z', 'E', 'T', 'S', 'E', 'C', 'U', '!'};
static_assert(piece_desc::key_digest_size == sealed_payload::key_digest_size);

struct piece {
    uint32_t plain = 0;         // size from the input header; 0: absent
    long long in_offset = 0;    // where it lies in the input
    uint32_t stored = 0;        // stored length in the output
    uint8_t key_digest[sealed_payload::key_digest_size] = {};
};

// The bytes of the input's header page that the secure layout writes over: they must be free.
struct header_room {
    size_t from, to;
    const char* takes;
    int code;
};
const header_room header_rooms[] = {
    {secure_kernel_hdr::at, secure_kernel_hdr::at + secure_kernel_hdr::size, "the secure kernel header",
     ZET_E_IMGSIG_HEADER_ROOM},
    {signature_at, page, "the page signature and its random filler", ZET_E_IMGSIG_TAIL},
};

// The reason for a nonzero byte at `at` of `room`; in a version-0 header only the extra command
// line reaches there, so it says how long a command line does.
std::string overwrite_words(const header_room& room, size_t at)
{
    std::string s = "not an Android boot image whose header leaves room for the secure layout: bytes " +
                    std::to_string(room.from) + " to " + std::to_string(room.to - 1) + " of the header page take " +
                    room.takes + ", found a nonzero byte at " + std::to_string(at) + ", which it would overwrite";
    if (at >= android_hdr::extra_cmdline && at < android_hdr::extra_cmdline + android_hdr::extra_cmdline_size)
        s += " (the extra command line, which a command line longer than " +
             std::to_string(android_hdr::cmdline_size + room.from - android_hdr::extra_cmdline) + " characters reaches)";
    return s;
}

// What a nonzero header version is, for the reason line.
std::string version_words(uint32_t version)
{
    if (version > android_hdr::last_version)
        return "the value " + std::to_string(version) + " where the header version goes, which no header version has";
    std::string s = "header version " + std::to_string(version);
    if (version >= 3) return s + ", whose pieces lie on 4096-byte pages behind a header without a page size";
    return s + ", whose header reaches into bytes the page signature takes (from " + std::to_string(signature_at) + ")";
}

// What the check and the description call the pieces, and the names of their --info fields.
const char* const piece_names[piece_count] = {"kernel", "ramdisk", "second stage"};
const char* const piece_fields[piece_count] = {"kernel", "ramdisk", "second_stage"};

long long round_page(long long n) { return (n + (long long)page - 1) / (long long)page * (long long)page; }

// The refusal messages call a piece by the name of the file it was once cut into, "<name>.<i>";
// such a name is held to the length of a file name as it always was.
int piece_name_of(std::string& out, const char* name, int i, const zet_reporter& reporter)
{
    out = std::string(name) + "." + std::to_string(i);
    if (out.size() <= zet_path_max) return 0;
    out.clear();
    reporter.say("zet log : file name too long (more than %zu characters)!\n", zet_path_max);
    return zet_fail_what(ZET_E_NAME_TOO_LONG, "file name longer than " + std::to_string(zet_path_max) + " characters");
}

// The secure kernel header and the stored sizes; `pieces` hold what was stored.
int build_header(uint8_t* pg, const piece* pieces, zet_fill_source& fill)
{
    uint8_t* hdr = pg + secure_kernel_hdr::at;
    memset(hdr, 0, secure_kernel_hdr::size);
    memcpy(hdr + secure_kernel_hdr::magic, secure_magic, sizeof secure_magic);
    put_le32(hdr + secure_kernel_hdr::version, secure_kernel_hdr::version_value);
    // The kernel always counts; an absent ramdisk or second stage does not.
    put_le32(hdr + secure_kernel_hdr::piece_count, uint32_t(piece_count - !pieces[1].plain - !pieces[2].plain));
    // The date, the time and one drawn number, cut to 16 digits.
    struct tm t = zet_time_now();
    char stamp[64];
    snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_min, t.tm_sec, fill.next_int());
    memcpy(hdr + secure_kernel_hdr::stamp, stamp, secure_kernel_hdr::stamp_size);

    const uint32_t page_size = get_le32(pg + android_hdr::page_size);
    long long offset = (long long)page;
    for (int i = 0; i < piece_count; ++i) {
        const piece& p = pieces[i];
        if (i > 0) offset += round_page(pieces[i - 1].stored);
        if (offset + (long long)p.stored > (long long)UINT32_MAX) return ZET_E_IMGSIG_TOO_LARGE;
        put_le32(pg + android_hdr::size_field[i], p.stored);
        if (!p.plain) continue;
        uint8_t* d = hdr + secure_kernel_hdr::descriptors + size_t(i) * piece_desc::size;
        put_le32(d + piece_desc::offset, uint32_t(offset));
        put_le32(d + piece_desc::plain_size, p.plain);
        put_le32(d + piece_desc::stored_len, p.stored);
        put_le32(d + piece_desc::page_size, page_size);
        put_le32(d + piece_desc::stored_copy, p.stored);
        memcpy(d + piece_desc::key_digest, p.key_digest, sizeof p.key_digest);
    }
    return 0;
}

}  // namespace

bool zet_android_magic_at(std::span<const uint8_t> file)
{
    return file.size() >= sizeof android_magic && memcmp(file.data(), android_magic, sizeof android_magic) == 0;
}

bool zet_secure_kernel_page_signed(const uint8_t* key, std::span<const uint8_t> pg)
{
    if (!key || pg.size() < page) return false;
    uint8_t digest[32];
    zet_sha256_digest(pg.data(), signature_at, digest);
    uint32_t ws[verifier_key::max_workspace_words];
    return rsa_verify(key, pg.data() + signature_at, digest, ws) == 1;
}

bool zet_secure_kernel_magic_at(std::span<const uint8_t> file)
{
    constexpr size_t at = secure_kernel_hdr::at + secure_kernel_hdr::magic;
    return file.size() >= at + sizeof secure_magic && memcmp(file.data() + at, secure_magic, sizeof secure_magic) == 0;
}

int zet_secure_kernel_parse(std::span<const uint8_t> file, zet_secure_kernel_view& v)
{
    v = zet_secure_kernel_view();
    if (file.size() < page + upgrade_sig_blk::size) return ZET_E_ART_SHORT;
    v.header_page = file.first(page);
    const uint8_t* hdr = file.data() + secure_kernel_hdr::at;
    v.version = get_le32(hdr + secure_kernel_hdr::version);
    v.piece_count = get_le32(hdr + secure_kernel_hdr::piece_count);
    for (int i = 0; i < piece_count; ++i) {
        const uint8_t* d = hdr + secure_kernel_hdr::descriptors + size_t(i) * piece_desc::size;
        zet_secure_kernel_piece& p = v.pieces[i];
        p.offset = get_le32(d + piece_desc::offset);
        p.plain_size = get_le32(d + piece_desc::plain_size);
        p.stored = get_le32(d + piece_desc::stored_len);
        p.key_digest = d + piece_desc::key_digest;
    }
    v.pieces_end = file.size() - upgrade_sig_blk::size;
    return 0;
}

int zet_kernel_image_sign_stream(const zet_bulk_source& in, const char* name, zet_key_package& pkg, zet_fill_source& fill,
                                 zet_bulk_sink& out, const zet_reporter& reporter)
{
    uint8_t pg[page];
    if (in.size() < (long long)page) return zet_fail(ZET_E_IMGSIG_SHORT_HEADER, name);
    if (int ret = in.read(0, pg, sizeof pg)) return ret;
    if (!zet_android_magic_at(pg))
        return zet_fail_what(ZET_E_IMGSIG_MAGIC,
                             "not an Android boot image: expected ANDROID! at its start (mkbootimg), found other bytes",
                             name);
    if (zet_secure_kernel_magic_at(pg))
        return zet_fail_what(ZET_E_IMGSIG_SIGNED,
                             "not an unsigned Android boot image: expected a boot image of mkbootimg, found a secure "
                             "kernel image (ZETSECU! in its header page: an output of --imgsig)",
                             name);
    // Later versions put fields where the secure layout writes, and versions 3 and 4 lay their
    // pieces out on pages of another size: signed as version 0, their pieces and fields would be lost.
    if (const uint32_t version = get_le32(pg + android_hdr::header_version))
        return zet_fail_what(ZET_E_IMGSIG_HEADER_VERSION,
                             "not a boot image of header version 0 (mkbootimg --header_version 0): found " +
                                 version_words(version),
                             name);
    // Pieces are read on 2048-byte pages; an image laid out on other pages would lose its pieces.
    if (get_le32(pg + android_hdr::page_size) != page) {
        reporter.say("zet log : [%s] has a page size of %u, only 2048 is supported!\n", name,
                     unsigned(get_le32(pg + android_hdr::page_size)));
        return zet_fail_what(ZET_E_IMGSIG_PAGE_SIZE,
                             "not a boot image of 2048-byte pages: expected a page size of 2048, found " +
                                 std::to_string(get_le32(pg + android_hdr::page_size)),
                             name);
    }
    // What the input holds there would be lost without a word.
    for (const auto& room : header_rooms)
        for (size_t i = room.from; i < room.to; ++i)
            if (pg[i]) return zet_fail_what(room.code, overwrite_words(room, i), name);

    piece pieces[piece_count];
    long long at = (long long)page;
    for (int i = 0; i < piece_count; ++i) {
        pieces[i].plain = get_le32(pg + android_hdr::size_field[i]);
        pieces[i].in_offset = at;
        if (pieces[i].plain && at + (long long)pieces[i].plain > in.size())
            return zet_fail(ZET_E_IMGSIG_SHORT_PIECE, name);
        at += round_page(pieces[i].plain);
    }

    const zet_signer signer = pkg.signer();
    const long long start = out.position();
    if (int ret = out.write(pg, sizeof pg)) return ret;  // a stand-in until the pieces are known
    zet_bl3_seal_request request;
    request.signer = &signer;
    request.key_record_source = pkg.bytes;
    request.align = page;
    for (int i = 0; i < piece_count; ++i) {
        piece& p = pieces[i];
        if (!p.plain) continue;
        std::string piece_name;
        if (int ret = piece_name_of(piece_name, name, i, reporter)) return ret;
        request.name = piece_name.c_str();
        long long stored = 0;
        if (int ret = zet_seal_payload_stream(in.range(p.in_offset, p.plain), request, fill, out, p.key_digest, &stored,
                                              reporter)) {
            // The note names the piece by its old file name; the file the user gave is the image.
            if (zet_failure().code == ret && zet_failure().path == piece_name)
                return zet_fail_what(ret, "piece " + std::to_string(i) + " " + zet_failure().what, name);
            return ret;
        }
        if (stored <= 0 || stored % (long long)page || stored > INT_MAX) return ZET_E_PAYLOAD_SEAL_SHAPE;
        p.stored = uint32_t(stored);
    }
    if (int ret = build_header(pg, pieces, fill)) return ret;
    uint8_t digest[32];
    zet_sha256_digest(pg, signature_at, digest);
    if (signer.length > page - signature_at) return ZET_E_IMGSIG_KEY_LENGTH;
    if (int ret = signer.sign(digest, pg + signature_at)) return zet_signer_failure(ret, ZET_E_IMGSIG_SIGN);
    for (size_t i = signature_at + signer.length; i < page; ++i) pg[i] = fill.next_byte();
    ZET_TEST_HOOK(zet_stream_fault::strike(zet_stream_fault::header_page, 0, pg, sizeof pg));
    // The page as it goes out: its signature over the bytes in front of it, by the package's key.
    if (!zet_secure_kernel_page_signed(signer.verifier_key, pg))
        return zet_fail_what(ZET_E_PROOF_PAGE,
                             "the header page signature made for it does not verify under the public key (nothing "
                             "was written)",
                             name);
    return out.patch(start, pg, sizeof pg);
}

int zet_kernel_image_sign(std::span<const uint8_t> in, const char* name, zet_key_package& pkg, zet_fill_source& fill,
                          std::vector<uint8_t>& out, const zet_reporter& reporter)
{
    std::vector<uint8_t> image;
    zet_bulk_sink sink(image);
    if (int ret = zet_kernel_image_sign_stream(zet_bulk_source(in), name, pkg, fill, sink, reporter)) return ret;
    uint8_t block[upgrade_sig_blk::size];
    if (int ret = zet_upgrade_sig_block(pkg, zet_bulk_source(image), fill, block)) return ret;
    image.insert(image.end(), block, block + sizeof block);
    out = std::move(image);
    return 0;
}

int zet_kernel_image_check(std::span<const uint8_t> file, const zet_artefact_keys& keys, zet_artefact_result& result)
{
    result.kind = "secure kernel image";
    if (!zet_artefact_package_parts(result, keys))
        return result.first_failure();
    zet_secure_kernel_view v;
    if (int ret = zet_secure_kernel_parse(file, v)) {
        result.add("layout", ret);
        return result.first_failure();
    }
    if (!result.add("header page",
                    zet_secure_kernel_page_signed(keys.user_key, v.header_page) ? 0 : ZET_E_ART_PAGE_SIGNATURE))
        return result.first_failure();

    uint8_t key_digest[32];
    zet_sealed_key_digest(keys.user_key, key_digest);
    const uint64_t room = v.pieces_end;
    uint64_t end = page;
    for (int i = 0; i < piece_count; ++i) {
        const zet_secure_kernel_piece& p = v.pieces[i];
        if (p.plain_size == 0) continue;
        const uint64_t offset = p.offset, stored = p.stored;
        int ret = 0;
        if (offset < end || offset > room || stored > room - offset)
            ret = ZET_E_ART_PIECE_RANGE;
        else if (memcmp(p.key_digest, key_digest, piece_desc::key_digest_size) != 0)
            ret = ZET_E_ART_KEY_DIGEST;
        if (ret == 0) {
            std::vector<uint8_t> d(file.begin() + long(offset), file.begin() + long(offset + stored));
            uint8_t blk[ctrl_blk::size];
            int check = -1;
            ret = zet_sealed_file_open(keys.user_key, d.data(), d.size(), blk, check);
            end = offset + stored;
        }
        if (!result.add(piece_names[i], ret)) return result.first_failure();
    }
    if (!result.add("size", end == room ? 0 : ZET_E_ART_SIZE)) return result.first_failure();
    result.add("upgrade signature", zet_upgrade_sig_at_end(file, keys.keymax, keys.user_key, keys.aes));
    return result.first_failure();
}

namespace {

// An Android boot image as mkbootimg writes it: header versions 0 to 2 on the pages their header
// names, with a recovery DTBO (1, 2) and a DTB (2) behind the second stage; versions 3 and 4 on
// 4096-byte pages with only a kernel and a ramdisk, and a boot signature behind them (4).
void android_boot_image(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& r)
{
    namespace h = android_hdr;
    r.kind = "android-boot-image";
    const uint8_t* p = file.data();
    if (file.size() < h::header_version + 4) {
        zet_info_truncated(r, h::header_version + 4, file.size());
        return;
    }
    const uint32_t version = get_le32(p + h::header_version);
    r.number("header_version", version);
    if (version > h::last_version) {
        r.problem = ZET_E_INFO_UNKNOWN;
        r.problem_detail = "the header version " + std::to_string(version) + " is none of 0 to " +
                           std::to_string(h::last_version);
        return;
    }
    const bool v3 = version >= 3;
    // Where the header's own fields end: every field read below lies in front of it.
    const uint64_t header_end = v3 ? (version == 4 ? h::v4_signature_size + 4 : h::v3_header_size + 4)
                                : version == 2 ? h::dtb_size + 4
                                : version == 1 ? h::header_size + 4
                                               : h::header_version + 4;
    if (file.size() < header_end) {
        zet_info_truncated(r, header_end, file.size());
        return;
    }
    const uint64_t page = v3 ? h::v3_page : get_le32(p + h::page_size);
    r.number("page_size", page);
    if (page == 0 || page > (1u << 20)) {
        r.problem = ZET_E_INFO_UNKNOWN;
        r.problem_detail = "the header's page size " + std::to_string(page) + " is no page size";
        return;
    }
    if (version) r.field("note", "--imgsig takes header version 0 only");
    auto round = [page](uint64_t n) { return (n + page - 1) / page * page; };
    struct piece {
        const char* name;
        size_t field;
    };
    static const piece v0_pieces[] = {{"kernel", h::size_field[0]}, {"ramdisk", h::size_field[1]},
                                      {"second stage", h::size_field[2]}, {"recovery DTBO", h::recovery_dtbo_size},
                                      {"DTB", h::dtb_size}};
    static const piece v3_pieces[] = {
        {"kernel", h::v3_kernel_size}, {"ramdisk", h::v3_ramdisk_size}, {"boot signature", h::v4_signature_size}};
    // Versions 0 to 2 carry the first 3, 4 or 5 pieces; version 3 the first 2 and version 4 all 3.
    const std::span<const piece> pieces = v3 ? std::span<const piece>(v3_pieces, version == 4 ? 3 : 2)
                                             : std::span<const piece>(v0_pieces, 3 + version);
    r.part("header", 0, page);
    uint64_t at = page;
    for (const piece& c : pieces) {
        const uint64_t size = get_le32(p + c.field);
        if (size) r.part(c.name, at, size);
        at += round(size);
    }
    if (at > file.size()) {
        zet_info_truncated(r, at, file.size());
        return;
    }
    if (file.size() == at + upgrade_sig_blk::size) zet_info_upgrade_part(file, keys, r);
    r.skip("signatures", "an Android boot image without a secure header carries none");
}

}  // namespace

void zet_android_image_describe(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& r)
{
    // A file cut inside the header's version or piece count is described as a plain boot image.
    const bool secure = file.size() >= secure_kernel_hdr::at + secure_kernel_hdr::piece_count + 4 &&
                        zet_secure_kernel_magic_at(file);
    if (!secure) {
        android_boot_image(file, keys, r);
        return;
    }
    r.kind = "secure-kernel-image";
    zet_secure_kernel_view v;
    if (zet_secure_kernel_parse(file, v) != 0) {
        zet_info_truncated(r, page + upgrade_sig_blk::size, file.size());
        return;
    }
    r.part("header page", 0, page);
    r.number("version", v.version);
    r.number("piece_count", v.piece_count);
    const uint64_t room = v.pieces_end;
    for (int i = 0; i < piece_count; ++i) {
        const zet_secure_kernel_piece& c = v.pieces[i];
        if (c.plain_size == 0) continue;
        const uint64_t offset = c.offset, stored = c.stored;
        r.part(piece_names[i], offset, stored, true);
        r.number(std::string(piece_fields[i]) + "_size", c.plain_size);
        r.field(std::string(piece_fields[i]) + "_key_digest", zet_info_hex(c.key_digest, piece_desc::key_digest_size));
        if (offset > room || stored > room - offset) {
            zet_info_truncated(r, offset + stored + upgrade_sig_blk::size, file.size());
            return;
        }
    }
    r.part("upgrade signature", room, upgrade_sig_blk::size);
    if (!keys.user_key || keys.keymax.empty()) {
        r.skip("header page signature, pieces and upgrade signature",
               "they are checked with the key package's user key: give --zetuserkey", zet_info_needs_package);
        return;
    }
    zet_artefact_result result;
    zet_kernel_image_check(file, zet_artefact_keys_of(keys), result);
    zet_info_artefact_checks(r, result, "");
    zet_info_signer_if_passed(r, result, "header page", keys);
}
