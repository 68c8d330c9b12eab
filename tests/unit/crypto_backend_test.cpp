// SPDX-License-Identifier: Apache-2.0
// The SHA-2 and AES wrapper: digests fed in uneven pieces and one CBC chain carried across calls
// and directions, against the openssl command line; calls that cannot work fail.
#include <string>

#include "support/test_support.h"
#include "crypto/crypto.h"
#include "util/util_errors.h"

namespace {

using zt::bytes;

// Checks the SHA-2 and AES-CBC wrappers by running the same bytes through the openssl command line
// and comparing hex strings. The fixture helper passes data through files in the scratch
// directory, so its tests need openssl to be runnable from the shell. The refusal test stands
// apart on a plain TEST, since it compares with fixed zeros and needs no files.
class crypto_backend : public zt::scratch_test {
protected:
    // The arguments must name in.bin as input and out.bin as output, because the helper writes and
    // reads just those two names.
    bytes openssl(const std::string& args, const bytes& data)
    {
        zt::write_file(path("in.bin"), data);
        auto r = zt::run_shell("openssl " + args, dir());
        EXPECT_EQ(r.status, 0) << r.err;
        return zt::read_file(path("out.bin"));
    }
};

TEST_F(crypto_backend, digests_in_uneven_pieces_match_openssl)
{
    const bytes data = zt::pattern_bytes(100003, 7);
    zet_sha256 sha;
    // Steps grow 1, 4, 13, 40 and so on, so pieces start at 0, 1, 5, 18, 58, mostly off the
    // 64-byte block boundary. The eleventh step, 88573, passes the end, and std::min cuts it to
    // the 55722 bytes left from 44281.
    for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 + 1)
        sha.update(data.data() + at, std::min(step, data.size() - at));
    uint8_t d[32];
    sha.finish(d);
    EXPECT_EQ(zt::to_hex(d, 32), zt::to_hex(openssl("dgst -sha256 -binary -out out.bin in.bin", data)));

    zet_sha256_digest(data.data(), data.size(), d);
    EXPECT_EQ(zt::to_hex(d, 32), zt::to_hex(openssl("dgst -sha256 -binary -out out.bin in.bin", data)));
    zet_sha256_digest(data.data(), 0, d);
    EXPECT_EQ(zt::to_hex(d, 32), zt::to_hex(openssl("dgst -sha256 -binary -out out.bin in.bin", {})));
    uint8_t d224[28];
    zet_sha224_digest(data.data(), data.size(), d224);
    EXPECT_EQ(zt::to_hex(d224, 28), zt::to_hex(openssl("dgst -sha224 -binary -out out.bin in.bin", data)));
}

TEST_F(crypto_backend, one_chain_across_calls_in_both_directions)
{
    const bytes plain = zt::pattern_bytes(16 * 37, 8);
    uint8_t key[32], iv0[16];
    for (int i = 0; i < 32; ++i) key[i] = uint8_t(i * 7 + 1);
    for (int i = 0; i < 16; ++i) iv0[i] = uint8_t(0xF0 - i);
    const bytes want = openssl("enc -aes-256-cbc -nopad -K " + zt::to_hex(key, 32) + " -iv " + zt::to_hex(iv0, 16) +
                                   " -in in.bin -out out.bin",
                               plain);

    for (bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "in place" : "into another buffer");
        zet_aes256_cbc enc, dec;
        ASSERT_EQ(enc.set_key(key, true), 0);
        ASSERT_EQ(dec.set_key(key, false), 0);
        bytes c = plain, p(plain.size());
        uint8_t iv[16];
        std::copy(iv0, iv0 + 16, iv);
        // Pieces of 1, 5 and 31 blocks: each call continues the chain from the IV it hands back.
        for (size_t at = 0; size_t n : {16u, 80u, 496u}) {
            // The copy is taken before the call, while this range of c still holds plaintext, so
            // the separate-buffer case reads bytes that the output cannot overwrite.
            bytes src(c.begin() + long(at), c.begin() + long(at + n));
            ASSERT_EQ(enc.crypt(iv, in_place ? &c[at] : src.data(), &c[at], n), 0);
            at += n;
        }
        EXPECT_EQ(zt::to_hex(c), zt::to_hex(want));
        EXPECT_EQ(zt::to_hex(iv, 16), zt::to_hex(&want[want.size() - 16], 16));

        std::copy(iv0, iv0 + 16, iv);
        bytes cc = c;
        // Decryption cuts the 592 bytes at other places (31, 1 and 5 blocks), so the result cannot
        // depend on matching the encryption calls.
        for (size_t at = 0; size_t n : {496u, 16u, 80u}) {
            ASSERT_EQ(dec.crypt(iv, &cc[at], in_place ? &cc[at] : &p[at], n), 0);
            if (in_place) std::copy(cc.begin() + long(at), cc.begin() + long(at + n), p.begin() + long(at));
            at += n;
        }
        EXPECT_EQ(zt::to_hex(p), zt::to_hex(plain));
        EXPECT_EQ(zt::to_hex(iv, 16), zt::to_hex(&c[c.size() - 16], 16)) << "the next IV is the last ciphertext block";
    }
}

TEST(crypto_backend_refusals, crypt_without_a_key_or_on_part_of_a_block_fails_and_writes_nothing)
{
    zet_aes256_cbc aes;
    uint8_t iv[16] = {}, in[32] = {1}, out[32] = {};
    EXPECT_EQ(aes.crypt(iv, in, out, 32), ZET_E_CRYPTO_AES);
    EXPECT_EQ(zt::to_hex(out, 32), std::string(64, '0'));
    const uint8_t key[32] = {9};
    ASSERT_EQ(aes.set_key(key, true), 0);
    // With a key set, 20 bytes is one block and 4 over: the call must fail whole, leaving even the
    // first block unwritten and the IV unchanged.
    EXPECT_EQ(aes.crypt(iv, in, out, 20), ZET_E_CRYPTO_AES);
    EXPECT_EQ(zt::to_hex(out, 32), std::string(64, '0'));
    EXPECT_EQ(zt::to_hex(iv, 16), std::string(32, '0'));
    EXPECT_EQ(aes.crypt(iv, in, out, 0), 0);
}

}  // namespace
