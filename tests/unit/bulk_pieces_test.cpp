// SPDX-License-Identifier: Apache-2.0
// AES-256-CBC, SHA-256 and the stage units on runs longer than one 1 MiB piece, fed off any piece
// or block boundary: the bytes must be those of the openssl command line (one CBC chain, digests,
// the derived key) and of mbed TLS (2048-byte units with a zero IV).
#include <mbedtls/aes.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "support/test_support.h"
#include "format/signed_stage.h"
#include "crypto/crypto.h"

namespace {

using zt::bytes;
using zt::slice;

constexpr size_t mib = size_t(1) << 20;
constexpr size_t head = 1168;                       // a first piece off any piece or unit boundary
constexpr size_t region = 2 * mib + 2048 + 512 + 16;  // whole pieces, whole units and a short one

class bulk_pieces : public zt::scratch_test {
protected:
    bytes openssl_cbc(const std::string& key, const std::string& iv, const bytes& data)
    {
        zt::write_file(path("i.bin"), data);
        auto r = zt::run_shell("openssl enc -aes-256-cbc -nopad -K " + key + " -iv " + iv + " -in i.bin -out o.bin", dir());
        EXPECT_EQ(r.status, 0) << r.err;
        return zt::read_file(path("o.bin"));
    }

    std::string openssl_sha256(const bytes& data)
    {
        zt::write_file(path("i.bin"), data);
        auto r = zt::run_shell("openssl dgst -sha256 -binary -out o.bin i.bin", dir());
        EXPECT_EQ(r.status, 0) << r.err;
        return zt::to_hex(zt::read_file(path("o.bin")));
    }
};

bytes units_by_mbedtls(const bytes& data, const uint8_t key[32], bool encrypt)
{
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    if (encrypt)
        mbedtls_aes_setkey_enc(&aes, key, 256);
    else
        mbedtls_aes_setkey_dec(&aes, key, 256);
    bytes out(data.size());
    for (size_t at = 0; at < data.size(); at += 2048) {
        uint8_t iv[16] = {};
        size_t n = std::min<size_t>(2048, data.size() - at);
        mbedtls_aes_crypt_cbc(&aes, encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, n, iv, &data[at], &out[at]);
    }
    mbedtls_aes_free(&aes);
    return out;
}

TEST_F(bulk_pieces, chain_units_and_digest_over_several_pieces)
{
    const bytes plain = zt::pattern_bytes(region, 4);
    uint8_t key[32], iv0[16];
    for (size_t i = 0; i < 32; ++i) key[i] = uint8_t(0xA0 + i);
    for (size_t i = 0; i < 16; ++i) iv0[i] = uint8_t(0xD0 + i);

    // One chain with the given IV, continued across 1 MiB pieces, is openssl's single chain.
    bytes chained = plain;
    {
        zet_aes256_cbc aes;
        ASSERT_EQ(aes.set_key(key, true), 0);
        uint8_t iv[16];
        std::copy(iv0, iv0 + 16, iv);
        for (size_t at = 0; at < chained.size(); at += mib)
            ASSERT_EQ(aes.crypt(iv, &chained[at], &chained[at], std::min(mib, chained.size() - at)), 0);
    }
    EXPECT_TRUE(chained == openssl_cbc(zt::to_hex(key, 32), zt::to_hex(iv0, 16), plain));

    // Digests fed in pieces that start off any block boundary.
    zet_sha256 sha;
    for (size_t at = 0, n = head; at < chained.size(); at += n, n = mib)
        sha.update(&chained[at], std::min(n, chained.size() - at));
    uint8_t digest[32];
    sha.finish(digest);
    EXPECT_EQ(zt::to_hex(digest, 32), openssl_sha256(chained));

    // Stage units of 2048 bytes, each from a zero IV, to the end of the file; BL40 under the key
    // SHA-256(first 16 key bytes), computed here by openssl.
    const bytes derived = zt::from_hex(openssl_sha256(bytes(key, key + 16)));
    const struct {
        int kind;
        const uint8_t* unit_key;
    } cases[] = {{0x30, key}, {0x40, derived.data()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        bytes file = plain;
        ASSERT_EQ(zet_stage_encrypt(file, c.kind, key), 0);
        EXPECT_TRUE(file == units_by_mbedtls(plain, c.unit_key, true));
        const uint8_t zero_iv[16] = {};
        EXPECT_TRUE(slice(file, region - 528, 528) ==
                    openssl_cbc(zt::to_hex(c.unit_key, 32), zt::to_hex(zero_iv, 16), slice(plain, region - 528, 528)))
            << "the short last unit";
    }
}

}  // namespace
