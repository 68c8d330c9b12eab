// The upgrade signature: build and seal the block over content read in pieces, check an appended
// one, and the --upgsig worker that appends a block in place or checks it.
#include "image/upgrade_sig.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "image/ctrl_blk.h"
#include "image/image_errors.h"
#include "keys/key_package.h"
#include "keys/key_record.h"
#include "keys/signer.h"
#include "util/failure.h"
#include "util/file_handle.h"
#include "util/input_file.h"
#include "util/output_file.h"

namespace {

namespace blk = upgrade_sig_blk;

// The block before sealing: random bytes, the package's root-key hash and AES key, the content digest.
int plain_block(zet_key_package& pkg, const zet_bulk_source& content, uint8_t* block)
{
    memset(block, 0, blk::size);
    uint8_t r[3];
    // Drawn again as a group until all three are nonzero.
    do {
        for (uint8_t& b : r) b = zet_rand_byte();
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

}  // namespace

int zet_upgrade_package_load(const char* path, zet_key_package& pkg, int code)
{
    if (zet_file_size(path) != (long long)key_package::size)
        return zet_fail_what(ZET_E_UPG_PACKAGE_SIZE, "not a key package (6976 bytes)", path);
    if (int ret = zet_read_file(path, pkg.bytes, (long long)key_package::size, code)) return ret;
    if (pkg.bytes.size() != key_package::size) return zet_fail_what(code, "not a key package (6976 bytes)", path);
    if (int ret = pkg.user_key.load(pkg.bytes)) return zet_fail_what(ret, "the key package holds no key that loads", path);
    return 0;
}

int zet_upgrade_sig_block(zet_key_package& pkg, const zet_bulk_source& content, uint8_t block[blk::size])
{
    if (int ret = plain_block(pkg, content, block)) return ret;
    if (zet_signer_seal_chunks(pkg.signer(), block, blk::size) != 0) return ZET_E_UPG_SEAL;
    return 0;
}

int zet_append_upgrade_sig(zet_output_file& out, zet_key_package& pkg, int code)
{
    FILE* f = out.stream();
    errno = 0;
    if (!f || fflush(f) != 0 || fseeko(f, 0, SEEK_END) != 0) return zet_fail(code, out.path(), errno ? errno : EIO);
    const off_t end = ftello(f);
    if (end < 0) return zet_fail(code, out.path(), errno);
    uint8_t block[blk::size];
    if (int ret = zet_upgrade_sig_block(pkg, zet_bulk_source(f, 0, end, out.path(), code), block)) return ret;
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

    if (verify) {
        zet_input_file in;
        if (int ret = in.open(file, ZET_E_UPG_OPEN)) return ret;
        if (in.size() < (long long)blk::size) return zet_fail(ZET_E_UPG_SHORT, file);
        const long long len = in.size() - (long long)blk::size;
        const zet_bulk_source whole(in.stream(), 0, in.size(), file, ZET_E_UPG_READ);
        // Only the first chunk is read; the others stay zero.
        uint8_t got[blk::size] = {};
        if (int ret = whole.read(len, got, std::min(pkg.user_key.length(), blk::size))) return ret;
        uint8_t expected[blk::size];
        if (int ret = plain_block(pkg, whole.range(0, len), expected)) return ret;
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
    uint8_t block[blk::size];
    if (int ret = zet_upgrade_sig_block(pkg, zet_bulk_source(f.get(), 0, len, file, ZET_E_UPG_DIGEST), block))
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
