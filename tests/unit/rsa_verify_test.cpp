// SPDX-License-Identifier: Apache-2.0
// The small RSA verifier against the openssl command line: its signatures, its raw private-key
// operation and the PKCS#1 blocks it recovers. The verifier keys are built here from the modulus
// and exponent openssl prints, with R^2 mod N and n0inv from the cryptography library's big
// numbers, so nothing of the verifier's own arithmetic goes into its inputs.
//
// Keys, signatures and workspaces are heap vectors of exactly the size the verifier may use, so
// the sanitizer build catches any access beyond them.
#include <mbedtls/bignum.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <string>

#include "support/test_support.h"
#include "util/le_bytes.h"
#include "crypto/rsa_verify.h"
#include "verify/verify_errors.h"

namespace {

using zt::bytes;
using words = std::vector<uint32_t>;

struct mpi {
    mbedtls_mpi v;
    mpi() { mbedtls_mpi_init(&v); }
    ~mpi() { mbedtls_mpi_free(&v); }
    mpi(const mpi&) = delete;
    mpi& operator=(const mpi&) = delete;
};

// Big-endian bytes of `x`, `n` of them.
bytes mpi_be(const mpi& x, size_t n)
{
    bytes out(n);
    EXPECT_EQ(mbedtls_mpi_write_binary(&x.v, out.data(), n), 0);
    return out;
}

// The 1036-byte verifier key for modulus N (hex, as `openssl rsa -modulus` prints it) and e.
bytes make_verifier_key(const std::string& modulus_hex, int32_t e)
{
    mpi n, rr, low, r32, inv;
    EXPECT_EQ(mbedtls_mpi_read_string(&n.v, 16, modulus_hex.c_str()), 0);
    const uint32_t len = uint32_t((mbedtls_mpi_bitlen(&n.v) + 31) / 32);

    bytes key(verifier_key::size, 0);
    EXPECT_EQ(mbedtls_mpi_write_binary_le(&n.v, key.data() + verifier_key::modulus, 512), 0);
    put_le32(key.data() + verifier_key::exponent, uint32_t(e));
    EXPECT_EQ(mbedtls_mpi_lset(&rr.v, 1), 0);
    EXPECT_EQ(mbedtls_mpi_shift_l(&rr.v, 64 * size_t(len)), 0);
    EXPECT_EQ(mbedtls_mpi_mod_mpi(&rr.v, &rr.v, &n.v), 0);
    EXPECT_EQ(mbedtls_mpi_write_binary_le(&rr.v, key.data() + verifier_key::rr, 512), 0);
    EXPECT_EQ(mbedtls_mpi_lset(&r32.v, 1), 0);
    EXPECT_EQ(mbedtls_mpi_shift_l(&r32.v, 32), 0);
    EXPECT_EQ(mbedtls_mpi_mod_mpi(&low.v, &n.v, &r32.v), 0);
    EXPECT_EQ(mbedtls_mpi_inv_mod(&inv.v, &low.v, &r32.v), 0);
    uint8_t inv_le[4];
    EXPECT_EQ(mbedtls_mpi_write_binary_le(&inv.v, inv_le, 4), 0);
    put_le32(key.data() + verifier_key::n0inv, 0u - get_le32(inv_le));
    put_le32(key.data() + verifier_key::words, len);
    return key;
}

struct fixture_key {
    const char* file;
    uint32_t words;
    int32_t e;
};

const fixture_key fixture_keys[] = {
    {"verify/rsa1024.pem", 32, 65537},
    {"verify/rsa2048.pem", 64, 65537},
    {"verify/rsa4096.pem", 128, 65537},
    {"verify/rsa2048_e3.pem", 64, 3},
};

class rsa_verifier : public zt::scratch_test {
protected:
    std::string sh(const std::string& cmd)
    {
        auto r = zt::run_shell(cmd, dir());
        EXPECT_EQ(r.status, 0) << cmd << "\n" << r.err;
        return r.out;
    }

    // The verifier key of a fixture, from the numbers openssl reports for it.
    bytes load_key(const fixture_key& k)
    {
        const std::string pem = zt::shell_quote(zt::fixture(k.file));
        std::string modulus = sh("openssl rsa -in " + pem + " -noout -modulus");
        EXPECT_EQ(modulus.rfind("Modulus=", 0), 0u) << modulus;
        modulus = modulus.substr(8, modulus.find_first_of("\r\n") - 8);
        const std::string text = sh("openssl rsa -in " + pem + " -noout -text");
        const size_t at = text.find("publicExponent: ");
        EXPECT_NE(at, std::string::npos);
        EXPECT_EQ(std::stol(text.substr(at + 16)), k.e) << k.file;
        bytes key = make_verifier_key(modulus, k.e);
        EXPECT_EQ(rsa_key_words(key.data()), k.words) << k.file;
        return key;
    }

    // PKCS#1 v1.5 signature over the SHA-256 of `msg` and that hash, both by openssl.
    void sign(const fixture_key& k, const bytes& msg, bytes& sig, bytes& hash, const char* digest = "-sha256")
    {
        zt::write_file(path("msg"), msg);
        const std::string pem = zt::shell_quote(zt::fixture(k.file));
        sh(std::string("openssl dgst ") + digest + " -sign " + pem + " -out sig msg");
        sh(std::string("openssl dgst ") + digest + " -binary -out hash msg");
        sig = zt::read_file(path("sig"));
        hash = zt::read_file(path("hash"));
        EXPECT_EQ(sig.size(), 4 * size_t(k.words));
    }

    // openssl's raw RSA operation on one modulus-sized block: with the private key (`private_op`,
    // m^d mod N) or the public one (m^e mod N).
    bytes raw_rsa(const fixture_key& k, const bytes& block, bool private_op)
    {
        zt::write_file(path("raw.in"), block);
        sh(std::string("openssl pkeyutl ") + (private_op ? "-decrypt" : "-verifyrecover") + " -inkey " +
           zt::shell_quote(zt::fixture(k.file)) + " -pkeyopt rsa_padding_mode:none -in raw.in -out raw.out");
        return zt::read_file(path("raw.out"));
    }

    static words workspace(uint32_t len) { return words(verifier_key::workspace_words(len), 0xA5A5A5A5u); }
};

TEST_F(rsa_verifier, openssl_signatures_verify_and_any_flipped_bit_fails)
{
    for (const auto& k : fixture_keys) {
        SCOPED_TRACE(k.file);
        bytes key = load_key(k);
        bytes sig, hash;
        sign(k, zt::pattern_bytes(1000, k.words), sig, hash);
        const bytes sig_before = sig;
        words ws = workspace(k.words);
        EXPECT_EQ(rsa_verify(key.data(), sig.data(), hash.data(), ws.data()), 1);
        EXPECT_EQ(sig, sig_before);

        const size_t top = sig.size() - 1;
        for (size_t bit : {size_t(0), 8 * top / 2 + 3, 8 * top + 7}) {
            SCOPED_TRACE("signature bit " + std::to_string(bit));
            bytes bad = sig;
            bad[top - bit / 8] ^= uint8_t(1u << (bit % 8));
            EXPECT_EQ(rsa_verify(key.data(), bad.data(), hash.data(), ws.data()), 0);
        }
        for (size_t bit : {0, 130, 255}) {
            SCOPED_TRACE("hash bit " + std::to_string(bit));
            bytes bad = hash;
            bad[bit / 8] ^= uint8_t(1u << (bit % 8));
            EXPECT_EQ(rsa_verify(key.data(), sig.data(), bad.data(), ws.data()), 0);
        }
        // Modulus words are least significant first: bit 0 makes N even, the last one is N's top bit.
        for (size_t bit : {size_t(0), size_t(16) * k.words + 5, size_t(32) * k.words - 1}) {
            SCOPED_TRACE("modulus bit " + std::to_string(bit));
            bytes bad = key;
            bad[verifier_key::modulus + bit / 8] ^= uint8_t(1u << (bit % 8));
            EXPECT_EQ(rsa_verify(bad.data(), sig.data(), hash.data(), ws.data()), 0);
        }
    }
}

TEST_F(rsa_verifier, other_sizes_and_non_positive_exponents_give_0_before_any_arithmetic)
{
    const fixture_key& k = fixture_keys[1];
    const bytes key = load_key(k);
    bytes sig, hash;
    sign(k, zt::pattern_bytes(100), sig, hash);

    // One word of workspace: any arithmetic would run past it. 0x08000020 x 32 wraps to 1024 in
    // 32 bits, and 0x80000040 x 4 to 256.
    for (uint32_t len : {0u, 1u, 31u, 33u, 48u, 96u, 127u, 129u, 256u, 0x08000020u, 0x80000040u, 0xFFFFFFFFu}) {
        SCOPED_TRACE("len " + std::to_string(len));
        bytes bad = key;
        put_le32(bad.data() + verifier_key::words, len);
        words ws(1, 0x5A5A5A5Au);
        EXPECT_EQ(rsa_verify(bad.data(), sig.data(), hash.data(), ws.data()), 0);
        EXPECT_EQ(ws[0], 0x5A5A5A5Au);
    }
    for (int32_t e : {0, -1, -65537, INT32_MIN}) {
        SCOPED_TRACE("e " + std::to_string(e));
        bytes bad = key;
        put_le32(bad.data() + verifier_key::exponent, uint32_t(e));
        words ws(1, 0x5A5A5A5Au);
        EXPECT_EQ(rsa_verify(bad.data(), sig.data(), hash.data(), ws.data()), 0);
        EXPECT_EQ(ws[0], 0x5A5A5A5Au);
    }
    words ws = workspace(k.words);
    EXPECT_EQ(rsa_verify(nullptr, sig.data(), hash.data(), ws.data()), 0);
    EXPECT_EQ(rsa_verify(key.data(), nullptr, hash.data(), ws.data()), 0);
    EXPECT_EQ(rsa_verify(key.data(), sig.data(), nullptr, ws.data()), 0);
    EXPECT_EQ(rsa_verify(key.data(), sig.data(), hash.data(), nullptr), 0);
}

TEST_F(rsa_verifier, mod_pow_undoes_the_raw_private_key_operation_and_matches_the_public_one)
{
    for (const auto& k : fixture_keys) {
        SCOPED_TRACE(k.file);
        const bytes key = load_key(k);
        // A leading zero byte keeps the block below N, whose top bit is set.
        bytes block = zt::pattern_bytes(4 * size_t(k.words), 7 + k.words);
        block[0] = 0;
        const bytes sealed = raw_rsa(k, block, true);
        ASSERT_EQ(sealed.size(), block.size());

        bytes buf = sealed;
        words ws = workspace(k.words);
        EXPECT_EQ(mod_pow_F4(key.data(), buf.data(), ws.data()), 0);
        EXPECT_EQ(zt::to_hex(buf), zt::to_hex(block));

        // And on a block openssl did not make, the public operation as openssl computes it.
        bytes plain = zt::pattern_bytes(block.size(), 99 + k.words);
        plain[0] &= 0x7F;
        buf = plain;
        EXPECT_EQ(mod_pow_F4(key.data(), buf.data(), ws.data()), 0);
        EXPECT_EQ(zt::to_hex(buf), zt::to_hex(raw_rsa(k, plain, false)));
    }
}

TEST_F(rsa_verifier, exponent_1_gives_the_input_reduced_modulo_n)
{
    const fixture_key& k = fixture_keys[1];
    bytes key = load_key(k);
    put_le32(key.data() + verifier_key::exponent, 1);
    const size_t n_bytes = 4 * size_t(k.words);
    bytes n_be(n_bytes);
    for (size_t i = 0; i < n_bytes; ++i) n_be[i] = key[verifier_key::modulus + n_bytes - 1 - i];

    mpi all_ones, n, rem;
    const bytes ones(n_bytes, 0xFF);
    ASSERT_EQ(mbedtls_mpi_read_binary(&all_ones.v, ones.data(), ones.size()), 0);
    ASSERT_EQ(mbedtls_mpi_read_binary(&n.v, n_be.data(), n_be.size()), 0);
    ASSERT_EQ(mbedtls_mpi_mod_mpi(&rem.v, &all_ones.v, &n.v), 0);
    bytes below = zt::pattern_bytes(n_bytes, 3);
    below[0] = 0;

    const struct {
        const char* what;
        bytes in, out;
    } cases[] = {
        {"all ones, above N", ones, mpi_be(rem, n_bytes)},
        {"N itself", n_be, bytes(n_bytes, 0)},
        {"below N", below, below},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bytes buf = c.in;
        words ws = workspace(k.words);
        EXPECT_EQ(mod_pow_F4(key.data(), buf.data(), ws.data()), 0);
        EXPECT_EQ(zt::to_hex(buf), zt::to_hex(c.out));
    }
}

TEST_F(rsa_verifier, mod_pow_refuses_unusable_keys_without_touching_the_buffer)
{
    const bytes good = load_key(fixture_keys[1]);
    auto with = [&](size_t field, uint32_t v) {
        bytes key = good;
        put_le32(key.data() + field, v);
        return key;
    };
    bytes zero_n = good;
    std::fill_n(zero_n.begin() + long(verifier_key::modulus), 512, 0);

    const struct {
        const char* what;
        bytes key;
        int code;
    } cases[] = {
        {"len 0", with(verifier_key::words, 0), ZET_E_VERIFY_KEY_WORDS},
        {"len 129", with(verifier_key::words, 129), ZET_E_VERIFY_KEY_WORDS},
        {"len 2^32 - 1", with(verifier_key::words, 0xFFFFFFFFu), ZET_E_VERIFY_KEY_WORDS},
        {"e 0", with(verifier_key::exponent, 0), ZET_E_VERIFY_KEY_EXPONENT},
        {"e negative", with(verifier_key::exponent, uint32_t(-65537)), ZET_E_VERIFY_KEY_EXPONENT},
        {"N zero", zero_n, ZET_E_VERIFY_KEY_MODULUS},
    };
    const bytes in = zt::pattern_bytes(256);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bytes buf = in;
        words ws(1, 0x5A5A5A5Au);
        EXPECT_EQ(mod_pow_F4(c.key.data(), buf.data(), ws.data()), c.code);
        EXPECT_EQ(buf, in);
        EXPECT_EQ(ws[0], 0x5A5A5A5Au);
    }
    bytes buf = in;
    words ws = workspace(64);
    EXPECT_EQ(mod_pow_F4(nullptr, buf.data(), ws.data()), ZET_E_VERIFY_ARG);
    EXPECT_EQ(mod_pow_F4(good.data(), nullptr, ws.data()), ZET_E_VERIFY_ARG);
    EXPECT_EQ(mod_pow_F4(good.data(), buf.data(), nullptr), ZET_E_VERIFY_ARG);
}

TEST(rsa_verifier_malformed, mod_pow_with_a_modulus_far_below_its_word_count_ends_below_n)
{
    // Key data from an image may claim 128 words for a tiny modulus and hold garbage in n0inv and
    // R^2; the result must still come out at once and below N.
    for (uint32_t small_n : {1u, 3u, 0xF1u, 0x10001u, 0xFFFFFFFFu}) {
        SCOPED_TRACE("N " + std::to_string(small_n));
        bytes key(verifier_key::size, 0);
        put_le32(key.data() + verifier_key::modulus, small_n);
        put_le32(key.data() + verifier_key::exponent, 65537);
        std::fill_n(key.begin() + long(verifier_key::rr), 512, 0xFF);
        put_le32(key.data() + verifier_key::n0inv, 0x12345678);
        put_le32(key.data() + verifier_key::words, verifier_key::max_words);
        bytes buf(verifier_key::max_block, 0xFF);
        words ws(verifier_key::max_workspace_words);
        ASSERT_EQ(mod_pow_F4(key.data(), buf.data(), ws.data()), 0);
        EXPECT_EQ(std::count(buf.begin(), buf.end() - 4, 0), long(buf.size() - 4));
        const uint32_t low = (uint32_t(buf[508]) << 24) | (uint32_t(buf[509]) << 16) | (uint32_t(buf[510]) << 8) | buf[511];
        EXPECT_LT(low, small_n);
    }
}

TEST(rsa_verifier_malformed, the_64_bit_form_gives_what_the_word_steps_give_on_any_key_data)
{
    // Image key data with an n0inv that fits N takes the 64-bit limbs; everything else in it may
    // be garbage (R^2 above N, a modulus far below its word count, inputs above N) and the result
    // must still be the word steps' one, bit for bit.
    std::mt19937 draw(20261220);
    const auto fill = [&](uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) p[i] = uint8_t(draw());
    };
    for (uint32_t len : {2u, 32u, 64u, 128u}) {
        for (int32_t e : {1, 3, 65537, 0x1374B, 0x7FFFFFFF}) {
            for (int round = 0; round < 4; ++round) {
                SCOPED_TRACE("len " + std::to_string(len) + " e " + std::to_string(e) + " round " + std::to_string(round));
                bytes key(verifier_key::size, 0);
                fill(key.data(), 4 * size_t(len));
                key[0] |= 1;
                if (round == 1) std::fill(key.begin() + 4, key.begin() + 4 * long(len), 0);  // N far below its words
                fill(key.data() + verifier_key::rr, 4 * size_t(len));
                if (round == 2) std::fill_n(key.begin() + long(verifier_key::rr), 4 * size_t(len), 0xFF);
                uint32_t y = 1;
                for (int i = 0; i < 5; ++i) y *= 2 - get_le32(key.data()) * y;
                put_le32(key.data() + verifier_key::n0inv, 0u - y);
                put_le32(key.data() + verifier_key::exponent, uint32_t(e));
                put_le32(key.data() + verifier_key::words, len);
                bytes wide(verifier_key::max_block), by_words(verifier_key::max_block);
                fill(wide.data(), 4 * size_t(len));
                if (round == 3) std::fill_n(wide.begin(), 4 * size_t(len), 0xFF);
                by_words = wide;
                words ws(verifier_key::max_workspace_words);
                ASSERT_EQ(mod_pow_F4(key.data(), wide.data(), ws.data()), 0);
                ASSERT_EQ(mod_pow_F4_words(key.data(), by_words.data(), ws.data()), 0);
                EXPECT_EQ(wide, by_words);
            }
        }
    }
}

TEST_F(rsa_verifier, check_padding_accepts_exactly_the_sha256_frame)
{
    // The blocks openssl's signatures decode to, for every key size.
    bytes em2048;
    for (const auto& k : fixture_keys) {
        SCOPED_TRACE(k.file);
        bytes sig, hash;
        sign(k, zt::pattern_bytes(64), sig, hash);
        bytes em = raw_rsa(k, sig, false);
        ASSERT_EQ(em.size(), 4 * size_t(k.words));
        EXPECT_EQ(check_padding(em.data(), unsigned(em.size() - 32)), 0);
        if (k.words == 64 && k.e == 65537) em2048 = em;
    }

    const unsigned n = unsigned(em2048.size() - 32);
    const struct {
        const char* what;
        size_t at;
        uint8_t value;
        int result;
    } cases[] = {
        {"first byte 01", 0, 0x01, 1},
        {"block type 02", 1, 0x02, 1},
        {"block type 00", 1, 0x00, 1},
        {"first FF made FE", 2, 0xFE, 1},
        {"middle FF made FE", n / 2, 0xFE, 1},
        {"last FF made FE", n - 21, 0xFE, 1},
        {"last FF made 00", n - 21, 0x00, 1},
        {"separator 01", n - 20, 0x01, 1},
        {"digest OID for SHA-384", n - 5, 0x02, 1},
        {"digest length 21", n - 1, 0x21, 1},
        {"hash byte (not the frame's)", n + 5, 0x00, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bytes em = em2048;
        em[c.at] = c.value;
        EXPECT_EQ(check_padding(em.data(), n), c.result);
    }

    // A SHA-1 signature decodes to a well-formed frame with another DigestInfo.
    bytes sig, hash;
    sign(fixture_keys[1], zt::pattern_bytes(64), sig, hash, "-sha1");
    const bytes sha1_em = raw_rsa(fixture_keys[1], sig, false);
    ASSERT_EQ(sha1_em.size(), 256u);
    EXPECT_EQ(zt::to_hex(sha1_em.data() + 256 - 35, 15), "3021300906052b0e03021a05000414");
    EXPECT_EQ(check_padding(sha1_em.data(), 224), 1);

    // Too short to hold a frame at all.
    for (unsigned short_n : {0u, 1u, 21u}) {
        bytes tiny(short_n + 32, 0xFF);
        EXPECT_EQ(check_padding(tiny.data(), short_n), 1) << short_n;
    }
}

}  // namespace
