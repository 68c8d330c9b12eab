// Secure kernel images from Android boot images.
#include "image/kernel_img.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "image/image_errors.h"
#include "image/payload_seal.h"
#include "image/upgrade_sig.h"
#include "keys/rsa_key.h"
#include "util/crypto.h"
#include "util/file_handle.h"
#include "util/file_helpers.h"
#include "util/guards.h"
#include "util/le_bytes.h"
#include "util/options.h"
#include "util/time_stamp.h"

namespace {

// Both the size of the header page and the unit on which the pieces are laid out, in the input and
// in the output.
constexpr size_t page = android_hdr::page;
constexpr uint8_t android_magic[android_hdr::magic_size] = {'A', 'N', 'D', 'R', 'O', 'I', 'D', '!'};
constexpr uint8_t secure_magic[secure_kernel_hdr::magic_size] = {'Z', 'E', 'T', 'S', 'E', 'C', 'U', '!'};
// The index is the piece's identity: it picks the Android size field, the temporary file name and
// the descriptor slot.
constexpr int piece_count = 3;  // kernel, ramdisk, second stage

// Filled in two passes: zet_img_sig_file sets plain and in_offset while checking the input, then
// store_piece sets the rest. An absent piece skips the second pass, so its stored length stays 0
// and takes no room in the output.
struct piece {
    uint32_t plain = 0;         // size from the input header; 0: absent
    long long in_offset = 0;    // where it lies in the input
    uint32_t stored = 0;        // stored length in the output
    uint8_t key_digest[sealed_payload::key_digest_size] = {};
};

// Rounds up to whole pages: 0 stays 0, 1 and 2048 give 2048, 2049 gives 4096. The sum is done in
// long long so that a 32-bit size near its maximum cannot wrap.
long long round_page(long long n) { return (n + (long long)page - 1) / (long long)page * (long long)page; }

// Cuts piece `i` out of the input, encrypts and seals it, and appends its stored form to `dst`.
int store_piece(const char* in, FILE* src, int i, const char* package, FILE* dst, piece& p)
{
    // For an input "boot.img" and piece 1 the base is "boot.img.1"; the encrypted and sealed
    // stages add ".enc" and ".enc.sig" to it.
    std::string base;
    if (int ret = zet_make_name(base, "%s.%d", in, i)) return ret;
    zet_temp_file raw, enc, sig;
    if (int ret = zet_temp_create_named(raw, base)) return ret;
    if (int ret = zet_temp_create_named(enc, base + ".enc")) return ret;
    if (int ret = zet_temp_create_named(sig, base + ".enc.sig")) return ret;

    // The copy below takes its length as an int, so a larger size must be turned away before the
    // cast.
    if (p.plain > INT_MAX) return ZET_E_IMGSIG_TOO_LARGE;
    {
        zet_file_ptr t = zet_create_file(raw.c_str(), zet_create::truncate);
        // The close is checked because buffered bytes may fail to reach the disk only then, and
        // zet_seal_payload reads this file by name right after.
        if (!t || fseek(src, long(p.in_offset), SEEK_SET) != 0 || zet_file_copy(src, t.get(), int(p.plain)) != 0 ||
            !zet_close_checked(t))
            return ZET_E_IMGSIG_PIECE_COPY;
    }
    if (int ret = zet_seal_payload(raw.c_str(), enc.c_str(), sig.c_str(), package, int(page))) return ret;

    // What is left behind the fixed part at the front of the sealed file is what goes into the
    // output.
    const long long stored = zet_file_size(sig.c_str()) - (long long)sealed_payload::body;
    // Whole pages are required because the pieces are appended with no padding between them, while
    // build_header places each one on a page boundary. The upper limit keeps the int cast of the
    // copy valid.
    if (stored <= 0 || stored % (long long)page || stored > INT_MAX) return ZET_E_PSEAL_SHAPE;
    zet_file_ptr s = zet_open(sig.c_str(), "rb");
    if (!s || fseek(s.get(), long(sealed_payload::key_digest), SEEK_SET) != 0 ||
        fread(p.key_digest, 1, sizeof p.key_digest, s.get()) != sizeof p.key_digest)
        return ZET_E_PSEAL_SHAPE;
    // Goes on from where the digest read stopped, with no seek, so it relies on the stored part
    // following the digest directly.
    if (zet_file_copy(s.get(), dst, int(stored)) != 0) return ZET_E_IMGSIG_WRITE;
    p.stored = uint32_t(stored);
    return 0;
}

// "%04d%02d%02d%02d%02d%02d%02d" of the date, the time and one `rand` number, cut to 16 digits.
void put_stamp(uint8_t* at)
{
    struct tm t = zet_time_now();
    char text[64];
    // The date and time fill 14 characters, which leaves two for the random number: 12345
    // contributes "12" and 7 is padded to "07". The text thus has at least 16 characters, and the
    // copy takes no terminator.
    snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_min, t.tm_sec, rand());
    memcpy(at, text, secure_kernel_hdr::stamp_size);
}

// The secure kernel header and the stored sizes; `pieces` hold what was stored.
int build_header(uint8_t* pg, const piece* pieces)
{
    // The header is written inside the input's own page, so the Android fields around it are kept.
    uint8_t* hdr = pg + secure_kernel_hdr::at;
    memset(hdr, 0, secure_kernel_hdr::size);
    memcpy(hdr + secure_kernel_hdr::magic, secure_magic, sizeof secure_magic);
    put_le32(hdr + secure_kernel_hdr::version, secure_kernel_hdr::version_value);
    // Starts at 3 and drops one each for a missing ramdisk and second stage. The count does not
    // say which slots are filled: with no ramdisk it is 2, yet the second stage still uses slot 2.
    uint32_t count = piece_count;
    if (!pieces[1].plain) --count;
    if (!pieces[2].plain) --count;
    put_le32(hdr + secure_kernel_hdr::piece_count, count);
    put_stamp(hdr + secure_kernel_hdr::stamp);

    const uint32_t page_size = get_le32(pg + android_hdr::page_size);
    // Offsets are recomputed from the stored lengths and must match the order in which the pieces
    // were appended. Stored lengths of 4096, 0 and 2048 give offsets 2048, 6144 and 6144.
    long long offset = (long long)page;
    for (int i = 0; i < piece_count; ++i) {
        const piece& p = pieces[i];
        if (i > 0) offset += round_page(pieces[i - 1].stored);
        // Tests the end of the piece, which also proves that its offset fits the 32-bit field.
        if (offset + (long long)p.stored > (long long)UINT32_MAX) return ZET_E_IMGSIG_TOO_LARGE;
        // The Android size field now holds the stored length; the input's size survives only in
        // the descriptor's plain_size.
        put_le32(pg + android_hdr::size_field[i], p.stored);
        // The descriptor of an absent piece stays all zero from the memset above.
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

// Must run after build_header, since the digest has to cover the finished header and sizes.
// Signature and filler are written into the same page afterwards.
int sign_page(uint8_t* pg, const char* package)
{
    uint8_t digest[32];
    zet_sha256_digest(pg, kernel_page::signed_len, digest);
    // Loaded right before use: the sealing workers load keys too, which resets the key-format flag.
    zet_rsa_holder key;
    if (int ret = zet_tq_load_rsa_key_file(key.get(), package)) return ret;
    // The signature area runs from byte 1536 to the end of the page, so 512 bytes, a 4096-bit key,
    // is the most that fits.
    if (key->len > page - kernel_page::signature) return ZET_E_IMGSIG_KEY_LENGTH;
    if (zet_rsa_pkcs1_sign_sha256(key.get(), digest, pg + kernel_page::signature) != 0) return ZET_E_IMGSIG_SIGN;
    // Random bytes fill what a shorter key leaves: a 256-byte signature is followed by 256 of
    // them.
    for (size_t i = kernel_page::signature + key->len; i < page; ++i) pg[i] = zet_rand_byte();
    return 0;
}

}  // namespace

// Checks the whole input layout before it creates the output, then writes in this order: a
// placeholder page, the sealed pieces, the final signed page over the placeholder, and the upgrade
// signature at the end. Returns 0 or the code of the first step that failed.
int zet_img_sig_file(const char* const path[imgsig_slot::count])
{
    const char* in = path[imgsig_slot::input];
    const char* package = path[imgsig_slot::zetuserkey];
    const char* out = path[imgsig_slot::output];
    if (!in || !zet_file_exists(in)) return ZET_E_IMGSIG_INPUT;
    if (!package || !zet_file_exists(package)) return ZET_E_IMGSIG_KEY;
    if (!out) return ZET_E_IMGSIG_OUTPUT_CREATE;
    // Both checks must come before the output is created, because truncating it would destroy an
    // input or key package under the same path.
    if (int ret = zet_check_output_not_input(out, in)) return ret;
    if (int ret = zet_check_output_not_input(out, package)) return ret;

    zet_file_ptr src = zet_open(in, "rb");
    if (!src) return ZET_E_IMGSIG_OPEN;
    uint8_t pg[page];
    if (fread(pg, 1, sizeof pg, src.get()) != sizeof pg)
        return ferror(src.get()) ? ZET_E_IMGSIG_OPEN : ZET_E_IMGSIG_SHORT_HEADER;
    if (memcmp(pg, android_magic, sizeof android_magic) != 0) return ZET_E_IMGSIG_MAGIC;
    // The size fields of a signed page hold stored lengths, so signing it again would seal pieces
    // that are sealed already.
    if (memcmp(pg + secure_kernel_hdr::at + secure_kernel_hdr::magic, secure_magic, sizeof secure_magic) == 0)
        return ZET_E_IMGSIG_SIGNED;
    // Pieces are read on 2048-byte pages; an image laid out on other pages would lose its pieces.
    if (get_le32(pg + android_hdr::page_size) != page) {
        printf("zet log : [%s] has a page size of %u, only 2048 is supported!\n", in,
               unsigned(get_le32(pg + android_hdr::page_size)));
        return ZET_E_IMGSIG_PAGE_SIZE;
    }
    // The signature and its filler go there.
    for (size_t i = kernel_page::signature; i < page; ++i)
        if (pg[i]) return ZET_E_IMGSIG_TAIL;

    piece pieces[piece_count];
    const long long in_size = zet_file_size(in);
    long long at = (long long)page;
    // Each piece starts on the page after the one before. Sizes of 5000, 0 and 100 give offsets
    // 2048, 8192 and 8192. The unrounded end is compared with the file size, so the last piece may
    // lack its padding.
    for (int i = 0; i < piece_count; ++i) {
        pieces[i].plain = get_le32(pg + android_hdr::size_field[i]);
        pieces[i].in_offset = at;
        if (pieces[i].plain && at + (long long)pieces[i].plain > in_size) return ZET_E_IMGSIG_SHORT_PIECE;
        at += round_page(pieces[i].plain);
    }

    zet_file_ptr dst = zet_create_file(out, zet_create::truncate);
    if (!dst) return ZET_E_IMGSIG_OUTPUT_CREATE;
    zet_output_guard guard(out);
    // Keeps the first 2048 bytes free. The real page needs the stored lengths and key digests,
    // which are known only once the pieces are sealed.
    if (!zet_write_all(dst.get(), pg, sizeof pg)) return ZET_E_IMGSIG_WRITE;  // placeholder
    for (int i = 0; i < piece_count; ++i) {
        if (!pieces[i].plain) continue;
        if (int ret = store_piece(in, src.get(), i, package, dst.get(), pieces[i])) return ret;
    }
    src.reset();

    if (int ret = build_header(pg, pieces)) return ret;
    if (int ret = sign_page(pg, package)) return ret;
    // Closed here because the upgrade signature works on the output by its path and needs the
    // final page on disk.
    if (fseek(dst.get(), 0, SEEK_SET) != 0 || !zet_write_all(dst.get(), pg, sizeof pg) || !zet_close_checked(dst))
        return ZET_E_IMGSIG_WRITE;

    // The null option selects signing; the word for verify mode would go in that slot.
    const char* upg[upgsig_slot::count] = {out, package, nullptr};
    if (int ret = zet_upgrade_sig_file(upg)) return ret;
    // Comes last, so that a failed upgrade signature still returns with the guard unfinished.
    guard.finish();
    return 0;
}
