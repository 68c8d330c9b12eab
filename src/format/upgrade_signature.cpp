// SPDX-License-Identifier: Apache-2.0
// The upgrade signature block: built over content read in pieces, sealed and proven, checked with
// the public key, matched against a stored block, and described.
#include "format/key_package.h"
#include "format/upgrade_signature.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/rsa_verify.h"
#include "format/bl3x_encrypted.h"
#include "format/image_errors.h"
#include "format/key_record.h"
#include "keys/signer.h"
#include "util/failure.h"
#include "util/test_hooks.h"
#include "verify/verify_errors.h"

namespace {

namespace blk = upgrade_sig_blk;

bool whole_key(uint32_t words) { return words == 32 || words == 64 || words == 128; }

// The block as the public key opens it, chunk by chunk; false for a key of no supported length or
// a chunk the key does not open.
bool open_block(const uint8_t* key, const uint8_t* block, uint8_t opened[blk::size])
{
    const uint32_t words = rsa_key_words(key);
    if (!whole_key(words)) return false;
    std::memcpy(opened, block, blk::size);
    uint32_t ws[verifier_key::max_workspace_words];
    for (size_t at = 0; at < blk::size; at += 4 * size_t(words))
        if (mod_pow_F4(key, opened + at, ws) != 0) return false;
    return true;
}

// The parts verify mode compares, in block order, each with its code and its name in the message.
struct match_step {
    size_t from, to;
    const char* part;
    int code;
};

const match_step match_steps[] = {
    {0, blk::content_digest, "control block", ZET_E_UPG_CTRL_CORRUPT},
    {blk::content_digest, blk::root_hash, "IMG", ZET_E_UPG_IMG_CORRUPT},
    {blk::root_hash, blk::aes_key, "RSA root key", ZET_E_UPG_ROOT_CORRUPT},
    {blk::aes_key, blk::checked, "AES key", ZET_E_UPG_AES_CORRUPT},
};

// What an upgrade signature over the last 512 bytes must bind: the digest of the bytes before it
// and the root-key hash (given, or of the keymax). Returns 0, -1 without the keys it needs, or the
// code of a keymax whose root-key hash does not load.
int upgrade_expected(std::span<const uint8_t> file, const zet_info_keys& keys, uint8_t digest[32], uint8_t root[32])
{
    if (!keys.user_key || (keys.keymax.empty() && !keys.root_hash) || !keys.aes || file.size() < blk::size) return -1;
    zet_sha256_digest(file.data(), file.size() - blk::size, digest);
    if (keys.root_hash) {
        memcpy(root, keys.root_hash, 32);
        return 0;
    }
    return zet_load_sha2_from_keymax(keys.keymax.data(), root, keymax::root);
}

// The upgrade signature over the last 512 bytes with the signing key, the root-key hash and the
// AES key, or -1 without them.
int upgrade_code(std::span<const uint8_t> file, const zet_info_keys& keys)
{
    uint8_t digest[32], root[32];
    if (int ret = upgrade_expected(file, keys, digest, root)) return ret;
    return zet_upgrade_sig_check(keys.user_key, file.data() + file.size() - blk::size, digest, root, keys.aes);
}

// True when the last 512 bytes are an upgrade signature made with the given keys. The public-key
// operation turns any 512 bytes into some block, so what tells a signature from the tail of another
// file is what the opened block binds: the digest of the bytes before it, or the package's root-key
// hash and AES key together (a signature of this package over content changed since). Neither
// comes about by chance.
bool upgrade_block_of(std::span<const uint8_t> file, const zet_info_keys& keys)
{
    uint8_t digest[32], root[32];
    if (upgrade_expected(file, keys, digest, root) != 0) return false;
    uint8_t b[blk::size];
    if (!open_block(keys.user_key, file.data() + file.size() - blk::size, b)) return false;
    return memcmp(b + blk::content_digest, digest, 32) == 0 ||
           (memcmp(b + blk::root_hash, root, 32) == 0 && memcmp(b + blk::aes_key, keys.aes, 32) == 0);
}

}  // namespace

int zet_upgrade_sig_plain(zet_key_package& pkg, const zet_bulk_source& content, zet_fill_source& fill,
                          uint8_t block[blk::size])
{
    memset(block, 0, blk::size);
    uint8_t r[3];
    // Drawn again as a group until all three are nonzero.
    do {
        for (uint8_t& b : r) b = fill.next_byte();
    } while ((r[0] & r[1] & r[2]) == 0);
    for (size_t i = 0; i < 3; ++i) block[blk::random_at[i]] = r[i];
    if (!zet_sealable_key_length(pkg.user_key.length())) return ZET_E_UPG_KEY_LENGTH;
    static_assert(key_package::aes_size == blk::field_size);
    memcpy(block + blk::aes_key, pkg.aes_key().data(), key_package::aes_size);
    if (int ret = zet_load_sha2_from_keymax(pkg.keymax().data(), block + blk::root_hash, keymax::root)) return ret;
    if (content.size() % 16 || content.size() > INT_MAX) return ZET_E_UPG_DIGEST;
    return zet_bulk_sha256(content, content.size(), block + blk::content_digest);
}

int zet_upgrade_sig_block(zet_key_package& pkg, const zet_bulk_source& content, zet_fill_source& fill,
                          uint8_t block[blk::size], const char* name, uint8_t* content_digest)
{
    if (int ret = zet_upgrade_sig_plain(pkg, content, fill, block)) return ret;
    uint8_t meant[blk::size];
    memcpy(meant, block, sizeof meant);
    if (content_digest) memcpy(content_digest, meant + blk::content_digest, blk::field_size);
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

int zet_upgrade_sig_check(const uint8_t* key, const uint8_t* block, const uint8_t digest[32],
                          const uint8_t root_hash[32], const uint8_t aes[32])
{
    uint8_t b[blk::size];
    if (!open_block(key, block, b)) return ZET_E_UPGCHK_KEY;
    const struct {
        size_t at;
        const uint8_t* want;
        int code;
    } fields[] = {{blk::content_digest, digest, ZET_E_UPGCHK_CONTENT},
                  {blk::root_hash, root_hash, ZET_E_UPGCHK_ROOT_HASH},
                  {blk::aes_key, aes, ZET_E_UPGCHK_AES}};
    for (const auto& f : fields) {
        if (std::memcmp(b + f.at, f.want, blk::field_size) != 0) return f.code;
        std::memset(b + f.at, 0, blk::field_size);
    }
    // What is left is zero but for the three nonzero random bytes.
    for (size_t r : blk::random_at) {
        if (b[r] == 0) return ZET_E_UPGCHK_FILL;
        b[r] = 0;
    }
    return std::all_of(b, b + sizeof b, [](uint8_t x) { return x == 0; }) ? 0 : ZET_E_UPGCHK_FILL;
}

int zet_upgrade_sig_match(zet_key_package& pkg, const zet_bulk_source& content, zet_fill_source& fill,
                          uint8_t stored[blk::size], const char*& part)
{
    part = nullptr;
    uint8_t expected[blk::size];
    if (int ret = zet_upgrade_sig_plain(pkg, content, fill, expected)) return ret;
    if (zet_rsa_unseal_chunks(pkg.user_key.key(), stored, blk::size) != 0) {
        part = "RSA key";
        return ZET_E_UPG_RSA_CORRUPT;
    }
    for (const auto& step : match_steps) {
        if (memcmp(stored + step.from, expected + step.from, step.to - step.from) != 0) {
            part = step.part;
            return step.code;
        }
    }
    return 0;
}

int zet_upgrade_sig_at_end(std::span<const uint8_t> file, std::span<const uint8_t> keymax, const uint8_t* user_key,
                           const uint8_t* aes)
{
    const size_t at = file.size() - blk::size;
    uint8_t digest[32], root[32];
    zet_sha256_digest(file.data(), at, digest);
    if (int ret = zet_load_sha2_from_keymax(keymax.data(), root, keymax::root)) return ret;
    return zet_upgrade_sig_check(user_key, file.data() + at, digest, root, aes);
}

void zet_info_upgrade_part(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& r,
                           const char* needs)
{
    r.part("upgrade signature", file.size() - blk::size, blk::size);
    const int ret = upgrade_code(file, keys);
    if (ret < 0)
        r.skip("upgrade signature",
               "it is checked with the key package's user key: give --zetuserkey (or --efuse for a signed boot loader)",
               needs);
    else
        r.check("upgrade signature", ret, "binds the bytes before it, the keymax's root-key hash and the AES key");
    if (ret == 0) r.keys.push_back(zet_info_verifier_key(keys.user_key, "upgrade signer", keys.keymax));
}

void zet_info_file_end(std::span<const uint8_t> file, uint64_t end, const zet_info_keys& keys, zet_info_report& r,
                       const char* what)
{
    if (end <= file.size() && file.size() - end == blk::size)
        zet_info_upgrade_part(file, keys, r);
    else
        r.check(what, file.size() == end ? 0 : ZET_E_ART_SIZE);
}

bool zet_upgrade_signed_describe(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& r)
{
    if (!upgrade_block_of(file, keys)) return false;
    r.kind = "upgrade-signature";
    r.part("content", 0, file.size() - blk::size);
    zet_info_upgrade_part(file, keys, r);
    return true;
}
