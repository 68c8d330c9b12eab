// SPDX-License-Identifier: Apache-2.0
// The upgrade signature, built over content read in pieces, appended in place or checked, and
// secure kernel images from Android boot images.
#include "format/signed_binary.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "format/bl3x_image.h"
#include "format/bl3x_encrypted.h"
#include "format/image_errors.h"
#include "crypto/stream_proof.h"
#include "format/key_record.h"
#include "keys/signer.h"
#include "crypto/crypto.h"
#include "util/failure.h"
#include "util/fill_source.h"
#include "util/file_handle.h"
#include "util/input_file.h"
#include "util/le_bytes.h"
#include "util/options.h"
#include "util/output_file.h"
#include "util/run_inputs.h"
#include "util/test_hooks.h"
#include "util/time_stamp.h"
#include "crypto/rsa_verify.h"
#include "format/boot_loader_check.h"
#include "format/key_package.h"

namespace {

namespace blk = upgrade_sig_blk;

// Takes an advisory lock of `kind` (LOCK_SH to read, LOCK_EX to append) on the open file and gives
// its size under the lock: runs on one file take their turns, and each appends behind the block of
// the one before. Returns 0 or ZET_E_UPG_LOCK with a note.
int lock_and_measure(int fd, int kind, const char* name, long long& size)
{
    int ret;
    while ((ret = flock(fd, kind)) != 0 && errno == EINTR) {
    }
    struct stat st;
    if (ret != 0 || fstat(fd, &st) != 0) return zet_fail(ZET_E_UPG_LOCK, name, errno);
    size = (long long)st.st_size;
    return 0;
}

// The block before sealing: random bytes, the package's root-key hash and AES key, the content digest.
int plain_block(zet_key_package& pkg, const zet_bulk_source& content, zet_fill_source& fill, uint8_t* block)
{
    memset(block, 0, blk::size);
    uint8_t r[3];
    // Drawn again as a group until all three are nonzero.
    do {
        for (uint8_t& b : r) b = fill.next_byte();
    } while ((r[0] & r[1] & r[2]) == 0);
    for (size_t i = 0; i < 3; ++i) block[blk::random_at[i]] = r[i];
    if (!zet_sealable_key_length(pkg.user_key.length())) return ZET_E_UPG_KEY_LENGTH;
    memcpy(block + blk::aes_key, pkg.aes_key().data(), key_package::aes_size);
    if (int ret = zet_load_sha2_from_keymax(pkg.keymax().data(), block + blk::root_hash, keymax::root)) return ret;
    if (content.size() % 16 || content.size() > INT_MAX) return ZET_E_UPG_DIGEST;
    return zet_bulk_sha256(content, content.size(), block + blk::content_digest);
}

struct verify_step {
    size_t from, to;
    const char* message;
    int code;
};

const verify_step verify_steps[] = {
    {0, blk::content_digest, "zet log: control block corrupt!", ZET_E_UPG_CTRL_CORRUPT},
    {blk::content_digest, blk::root_hash, "zet log: IMG corrupt!", ZET_E_UPG_IMG_CORRUPT},
    {blk::root_hash, blk::aes_key, "zet log: RSA root key corrupt!", ZET_E_UPG_ROOT_CORRUPT},
    {blk::aes_key, blk::checked, "zet log: AES key corrupt!", ZET_E_UPG_AES_CORRUPT},
};

constexpr size_t page = android_hdr::page;
constexpr uint8_t android_magic[android_hdr::magic_size] = {'A', 'N', 'D', 'R', 'O', 'I', 'D', '!'};
constexpr uint8_t secure_magic[secure_kernel_hdr::magic_size] = {'Z', 'E', 'T', 'S', 'E', 'C', 'U', '!'};
constexpr int piece_count = 3;  // kernel, ramdisk, second stage
// The SHA-256 of the header page up to here is signed; the signature and random filler end the page.
constexpr size_t signature_at = 1536;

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

long long round_page(long long n) { return (n + (long long)page - 1) / (long long)page * (long long)page; }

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

int zet_upgrade_package_load(const char* path, zet_key_package& pkg, int code)
{
    if (zet_file_size(path) != (long long)key_package::size)
        return zet_fail_what(ZET_E_UPG_PACKAGE_SIZE, "not a key package (6976 bytes)", path);
    if (int ret = zet_read_file(path, pkg.bytes, (long long)key_package::size, code)) return ret;
    if (pkg.bytes.size() != key_package::size) return zet_fail_what(code, "not a key package (6976 bytes)", path);
    if (int ret = pkg.user_key.load(pkg.bytes))
        return zet_key_load_failure(ret, ret, "the key package holds no key that loads", path);
    return zet_key_package_verify(pkg, path);
}

int zet_upgrade_sig_block(zet_key_package& pkg, const zet_bulk_source& content, zet_fill_source& fill,
                          uint8_t block[blk::size],
                          const char* name, uint8_t* content_digest)
{
    if (int ret = plain_block(pkg, content, fill, block)) return ret;
    uint8_t meant[blk::size];
    memcpy(meant, block, sizeof meant);
    if (content_digest) memcpy(content_digest, meant + blk::content_digest, 32);
    const zet_signer signer = pkg.signer();
    if (int ret = zet_signer_seal_chunks(signer, block, blk::size)) return zet_signer_failure(ret, ZET_E_UPG_SEAL);
    ZET_TEST_HOOK(zet_stream_fault::strike(zet_stream_fault::upgrade_block, 0, block, blk::size));
    // Opened with the public key, the block must bind what was meant: the content's digest, the
    // keymax's root-key hash and the AES key, and nothing else but its random bytes.
    if (!signer.verifier_key ||
        zet_upgrade_sig_check(signer.verifier_key, block, meant + blk::content_digest, meant + blk::root_hash,
                              meant + blk::aes_key) != 0)
        return zet_fail_what(ZET_E_PROOF_UPGRADE,
                             "the upgrade signature block made for it does not open with the public key to the block "
                             "meant (nothing was written)",
                             name);
    return 0;
}

int zet_append_upgrade_sig(zet_output_file& out, zet_key_package& pkg, zet_fill_source& fill, int code)
{
    FILE* f = out.stream();
    errno = 0;
    if (!f || fflush(f) != 0 || fseeko(f, 0, SEEK_END) != 0) return zet_fail(code, out.path(), errno ? errno : EIO);
    const off_t end = ftello(f);
    if (end < 0) return zet_fail(code, out.path(), errno);
    uint8_t block[blk::size];
    if (int ret = zet_upgrade_sig_block(pkg, zet_bulk_source(f, 0, end, out.path(), code), fill, block, out.path().c_str()))
        return ret;
    if (fseeko(f, 0, SEEK_END) != 0) return zet_fail(code, out.path(), errno ? errno : EIO);
    return out.write(block, sizeof block);
}

int zet_upgrade_sig_file(const char* const path[upgsig_slot::count])
{
    const char* file = path[upgsig_slot::file];
    const char* package = path[upgsig_slot::zetuserkey];
    const char* option = path[upgsig_slot::option];
    const bool verify = option && strcmp(option, zet_upgrade_verify_word) == 0;
    if (!file || !zet_file_exists(file)) return zet_fail(ZET_E_UPG_FILE, file ? file : "", ENOENT);
    if (!package || !zet_file_exists(package)) return zet_fail(ZET_E_UPG_PACKAGE, package ? package : "", ENOENT);
    zet_key_package pkg;
    if (int ret = zet_upgrade_package_load(package, pkg, ZET_E_UPG_PACKAGE_READ)) return ret;
    zet_fill_source& fill = zet_run_fill_source();

    if (verify) {
        zet_input_file in;
        if (int ret = in.open(file, ZET_E_UPG_OPEN)) return ret;
        // Shared: a signing run on the same file appends before or after this check, never during it.
        long long size = 0;
        if (int ret = lock_and_measure(fileno(in.stream()), LOCK_SH, file, size)) return ret;
        if (size < (long long)blk::size) return zet_fail(ZET_E_UPG_SHORT, file);
        const long long len = size - (long long)blk::size;
        const zet_bulk_source whole(in.stream(), 0, size, file, ZET_E_UPG_READ);
        // Only the first chunk is read; the others stay zero.
        uint8_t got[blk::size] = {};
        if (int ret = whole.read(len, got, std::min(pkg.user_key.length(), blk::size))) return ret;
        uint8_t expected[blk::size];
        if (int ret = plain_block(pkg, whole.range(0, len), fill, expected)) return ret;
        if (zet_rsa_unseal_chunks(pkg.user_key.key(), got, sizeof got) != 0) {
            printf("zet log: RSA key corrupt!\n");
            return ZET_E_UPG_RSA_CORRUPT;
        }
        for (const auto& step : verify_steps) {
            if (memcmp(got + step.from, expected + step.from, step.to - step.from) != 0) {
                printf("%s\n", step.message);
                return step.code;
            }
        }
        return 0;
    }

    // The file is extended in place by design; the package, read whole already, must not be it.
    if (int ret = zet_refuse_input_clash(file, "--input")) return ret;
    long long len = 0;
    const int fd = zet_open_regular(file, O_RDWR, ZET_E_UPG_OPEN, &len);
    if (fd < 0) return -fd;
    // The stream reads the content; the block goes in through the descriptor itself.
    const zet_file_ptr f(fdopen(fd, "rb"));
    if (!f) {
        const int e = errno;
        ::close(fd);
        return zet_fail(ZET_E_UPG_OPEN, file, e);
    }
    // Held until the file is closed: the content is read, signed and extended as one step, so
    // parallel runs on one file each add their block and none is written over. The size counts
    // as it is under the lock, with the blocks of the runs before.
    if (int ret = lock_and_measure(fd, LOCK_EX, file, len)) return ret;
    uint8_t block[blk::size];
    if (int ret = zet_upgrade_sig_block(pkg, zet_bulk_source(f.get(), 0, len, file, ZET_E_UPG_DIGEST), fill, block, file))
        return ret;
    // One write at the end, then a sync: the file ends up as it was or with its whole block.
    errno = 0;
    const ssize_t put = pwrite(fd, block, sizeof block, off_t(len));
    if (put != ssize_t(sizeof block) || fsync(fd) != 0) {
        const int e = errno ? errno : ENOSPC;
        // A block that reached the disk only in part must not stay behind as a signature.
        if (ftruncate(fd, off_t(len)) != 0) printf("zet log : [%s] could not be cut back!\n", file);
        return zet_fail(ZET_E_UPG_WRITE, file, e);
    }
    return 0;
}

int zet_kernel_image_sign_stream(const zet_bulk_source& in, const char* name, zet_key_package& pkg, zet_fill_source& fill,
                                 zet_bulk_sink& out)
{
    uint8_t pg[page];
    if (in.size() < (long long)page) return zet_fail(ZET_E_IMGSIG_SHORT_HEADER, name);
    if (int ret = in.read(0, pg, sizeof pg)) return ret;
    if (memcmp(pg, android_magic, sizeof android_magic) != 0)
        return zet_fail_what(ZET_E_IMGSIG_MAGIC,
                             "not an Android boot image: expected ANDROID! at its start (mkbootimg), found other bytes",
                             name);
    if (memcmp(pg + secure_kernel_hdr::at + secure_kernel_hdr::magic, secure_magic, sizeof secure_magic) == 0)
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
        printf("zet log : [%s] has a page size of %u, only 2048 is supported!\n", name,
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
        // The refusal messages call a piece by the name of the file it was once cut into.
        std::string piece_name;
        if (int ret = zet_make_name(piece_name, "%s.%d", name, i)) return ret;
        request.name = piece_name.c_str();
        long long stored = 0;
        if (int ret = zet_seal_payload_stream(in.range(p.in_offset, p.plain), request, fill, out, p.key_digest, &stored)) {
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
    zet_sha256_digest(pg, signature_at, digest);
    uint32_t ws[verifier_key::max_workspace_words];
    if (!signer.verifier_key || rsa_verify(signer.verifier_key, pg + signature_at, digest, ws) != 1)
        return zet_fail_what(ZET_E_PROOF_PAGE,
                             "the header page signature made for it does not verify under the public key (nothing "
                             "was written)",
                             name);
    return out.patch(start, pg, sizeof pg);
}

int zet_kernel_image_sign(std::span<const uint8_t> in, const char* name, zet_key_package& pkg, zet_fill_source& fill,
                          std::vector<uint8_t>& out)
{
    std::vector<uint8_t> image;
    zet_bulk_sink sink(image);
    if (int ret = zet_kernel_image_sign_stream(zet_bulk_source(in), name, pkg, fill, sink)) return ret;
    uint8_t block[upgrade_sig_blk::size];
    if (int ret = zet_upgrade_sig_block(pkg, zet_bulk_source(image), fill, block)) return ret;
    image.insert(image.end(), block, block + sizeof block);
    out = std::move(image);
    return 0;
}
