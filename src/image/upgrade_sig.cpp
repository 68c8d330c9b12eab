// The upgrade signature worker: append a sealed block, or check an appended one.
#include "image/upgrade_sig.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "image/ctrl_blk.h"
#include "image/image_errors.h"
#include "keys/key_package.h"
#include "keys/key_record.h"
#include "keys/rsa_key.h"
#include "util/crypto.h"
#include "util/file_handle.h"
#include "util/region_crypto.h"

namespace {

namespace blk = upgrade_sig_blk;

// Every chunk of the block must start at a zero byte of it, which holds for these key lengths only.
bool sealable_length(size_t len) { return len == 128 || len == 256 || len == 512; }

void draw_random_bytes(uint8_t* block)
{
    uint8_t r[3];
    // Drawn again as a group until all three are nonzero.
    do {
        for (uint8_t& b : r) b = zet_rand_byte();
    } while ((r[0] & r[1] & r[2]) == 0);
    for (size_t i = 0; i < 3; ++i) block[blk::random_at[i]] = r[i];
}

// The package's signed keymax and AES key into the block.
int read_package(const char* package, uint8_t* block)
{
    uint8_t buf[key_package::size];
    zet_file_ptr f = zet_open(package, "rb");
    if (!f || fread(buf, 1, sizeof buf, f.get()) != sizeof buf) return ZET_E_UPG_PACKAGE_READ;
    memcpy(block + blk::aes_key, buf + key_package::aes_offset, key_package::aes_size);
    return zet_load_sha2_from_keymax(buf + key_package::keymax_offset, block + blk::root_hash, keymax::root);
}

// SHA-256 of the first `len` bytes of the stream.
int content_digest(FILE* f, long long len, uint8_t* digest)
{
    if (len > INT_MAX || fseek(f, 0, SEEK_SET) != 0) return ZET_E_UPG_DIGEST;
    // The region routine reads a length of 0 as "to the end", which would take the stored block in.
    if (len == 0) {
        const uint8_t none = 0;
        zet_sha256_digest(&none, 0, digest);
        return 0;
    }
    return zet_file_sha2(f, digest, int(len)) == 0 ? 0 : ZET_E_UPG_DIGEST;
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

int zet_upgrade_sig_file(const char* const path[upgsig_slot::count])
{
    uint8_t block[blk::size] = {};
    draw_random_bytes(block);

    const char* file = path[upgsig_slot::file];
    const char* package = path[upgsig_slot::zetuserkey];
    const char* option = path[upgsig_slot::option];
    const bool verify = option && strcmp(option, zet_upgrade_verify_word) == 0;
    if (!file || !zet_file_exists(file)) return ZET_E_UPG_FILE;
    long long len = zet_file_size(file);
    if (!package || !zet_file_exists(package)) return ZET_E_UPG_PACKAGE;
    if (zet_file_size(package) != (long long)key_package::size) return ZET_E_UPG_PACKAGE_SIZE;

    zet_rsa_holder key;
    if (int ret = zet_tq_load_rsa_key_file(key.get(), package)) return ret;
    if (!sealable_length(key->len)) return ZET_E_UPG_KEY_LENGTH;
    if (int ret = read_package(package, block)) return ret;

    zet_file_ptr f = zet_open(file, "rb+");
    if (!f) return ZET_E_UPG_OPEN;
    uint8_t stored[blk::size] = {};
    if (verify) {
        if (len < (long long)blk::size) return ZET_E_UPG_SHORT;
        len -= (long long)blk::size;
        // Only the first chunk is read; the others stay zero.
        if (fseek(f.get(), long(len), SEEK_SET) != 0 || fread(stored, 1, key->len, f.get()) != key->len)
            return ZET_E_UPG_READ;
    }
    if (int ret = content_digest(f.get(), len, block + blk::content_digest)) return ret;

    if (!verify) {
        if (zet_rsa_seal_chunks(key.get(), block, sizeof block) != 0) return ZET_E_UPG_SEAL;
        if (fseek(f.get(), long(len), SEEK_SET) != 0 || !zet_write_all(f.get(), block, sizeof block) ||
            !zet_close_checked(f)) {
            // A block that reached the disk only in part must not stay behind as a signature.
            f.reset();
            if (truncate(file, off_t(len)) != 0) printf("zet log : [%s] could not be cut back!\n", file);
            return ZET_E_UPG_WRITE;
        }
        return 0;
    }

    f.reset();
    if (zet_rsa_unseal_chunks(key.get(), stored, sizeof stored) != 0) {
        printf("zet log: RSA key corrupt!\n");
        return ZET_E_UPG_RSA_CORRUPT;
    }
    for (const auto& step : verify_steps) {
        if (memcmp(stored + step.from, block + step.from, step.to - step.from) != 0) {
            printf("%s\n", step.message);
            return step.code;
        }
    }
    return 0;
}

int zet_upgrade_sig_block(std::span<const uint8_t> content, zet_key_package& package, uint8_t block[blk::size])
{
    memset(block, 0, blk::size);
    draw_random_bytes(block);
    const zet_signer signer = package.signer();
    if (!sealable_length(signer.length)) return ZET_E_UPG_KEY_LENGTH;
    memcpy(block + blk::aes_key, package.aes_key().data(), key_package::aes_size);
    if (int ret = zet_load_sha2_from_keymax(package.keymax().data(), block + blk::root_hash, keymax::root)) return ret;
    if (content.size() % 16 || content.size() > size_t(INT_MAX)) return ZET_E_UPG_DIGEST;
    zet_sha256_digest(content.data(), content.size(), block + blk::content_digest);
    return zet_signer_seal_chunks(signer, block, blk::size) == 0 ? 0 : ZET_E_UPG_SEAL;
}
