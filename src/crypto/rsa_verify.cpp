// SPDX-License-Identifier: Apache-2.0
#include "crypto/rsa_verify.h"

#include <bit>
#include <cstring>

#include "util/le_bytes.h"
#include "verify/verify_errors.h"

namespace {

// The word count the arithmetic may use: within the key's 128-word fields, else 0. Key data comes
// from images, so mod_pow_F4 goes through this before it indexes anything.
uint32_t usable_words(const uint8_t* key)
{
    uint32_t len = get_le32(key + verifier_key::words);
    return len >= 1 && len <= verifier_key::max_words ? len : 0;
}

// Key data sits at whatever offset an image gives it, so words are read as bytes, never cast.
uint32_t n_word(const uint8_t* key, uint32_t i) { return get_le32(key + verifier_key::modulus + 4 * size_t(i)); }

int32_t key_exponent(const uint8_t* key) { return int32_t(get_le32(key + verifier_key::exponent)); }

uint32_t get_be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void put_be32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

bool modulus_is_zero(const uint8_t* key, uint32_t len)
{
    for (uint32_t i = 0; i < len; ++i)
        if (n_word(key, i)) return false;
    return true;
}

// The arithmetic below runs over `len` words, which mod_pow_F4 took from usable_words().

// t = t - N over len words, the final borrow dropped.
void sub_mod(const uint8_t* key, uint32_t len, uint32_t* t)
{
    int64_t acc = 0;
    for (uint32_t i = 0; i < len; ++i) {
        acc += int64_t(t[i]) - int64_t(n_word(key, i));
        t[i] = uint32_t(acc);
        acc >>= 32;
    }
}

// t = (t + a x b) / 2^32 mod N, one word step of Montgomery multiplication; may leave t >= N.
void mont_mul_add(const uint8_t* key, uint32_t len, uint32_t* t, uint32_t a, const uint32_t* b)
{
    const uint32_t n0inv = get_le32(key + verifier_key::n0inv);
    uint64_t A = uint64_t(a) * b[0] + t[0];
    const uint32_t d = uint32_t(A) * n0inv;
    uint64_t B = uint64_t(d) * n_word(key, 0) + uint32_t(A);
    for (uint32_t i = 1; i < len; ++i) {
        A = (A >> 32) + uint64_t(a) * b[i] + t[i];
        B = (B >> 32) + uint64_t(d) * n_word(key, i) + uint32_t(A);
        t[i - 1] = uint32_t(B);
    }
    A = (A >> 32) + (B >> 32);
    t[len - 1] = uint32_t(A);
    if (A >> 32) sub_mod(key, len, t);
}

// t = a x b x R^-1 mod N, possibly plus N. `t` must not overlap `a` or `b`.
void mont_mul(const uint8_t* key, uint32_t len, uint32_t* t, const uint32_t* a, const uint32_t* b)
{
    std::memset(t, 0, 4 * size_t(len));
    for (uint32_t j = 0; j < len; ++j) mont_mul_add(key, len, t, a[j], b);
}

// t >= N.
bool ge_mod(const uint8_t* key, uint32_t len, const uint32_t* t)
{
    for (uint32_t i = len; i-- > 0;) {
        const uint32_t n = n_word(key, i);
        if (t[i] != n) return t[i] > n;
    }
    return true;
}

// The same Montgomery arithmetic on 64-bit limbs, a quarter of the multiplications of the word
// steps. It needs n0inv as -N^-1 mod 2^64, which the key's 32-bit n0inv gives only when it is
// right for N: then every product is congruent to the word steps' one, and the fully reduced
// result is the same number. Key data whose n0inv does not fit N keeps the word steps, so it gives
// the same wrong result as before, as the boot chain's own arithmetic would.
struct wide_modulus {
    uint64_t n[verifier_key::max_words / 2];
    uint64_t n0inv;
    uint32_t limbs;
};

bool wide_modulus_of(const uint8_t* key, uint32_t len, wide_modulus& m)
{
    const uint32_t inv = get_le32(key + verifier_key::n0inv);
    if (len % 2 || uint32_t(n_word(key, 0) * inv) != 0xFFFFFFFFu) return false;
    m.limbs = len / 2;
    for (uint32_t i = 0; i < m.limbs; ++i) m.n[i] = get_le64(key + verifier_key::modulus + 8 * size_t(i));
    // N^-1 mod 2^32 lifted to mod 2^64 by one Newton step.
    const uint64_t n0 = get_le64(key + verifier_key::modulus);
    uint64_t y = uint32_t(0u - inv);
    y *= 2 - n0 * y;
    m.n0inv = 0 - y;
    return true;
}

using u128 = unsigned __int128;

void wide_sub_mod(const wide_modulus& m, uint64_t* t)
{
    uint64_t borrow = 0;
    for (uint32_t i = 0; i < m.limbs; ++i) {
        const u128 d = u128(t[i]) - m.n[i] - borrow;
        t[i] = uint64_t(d);
        borrow = uint64_t(d >> 64) & 1;
    }
}

bool wide_ge_mod(const wide_modulus& m, const uint64_t* t)
{
    for (uint32_t i = m.limbs; i-- > 0;)
        if (t[i] != m.n[i]) return t[i] > m.n[i];
    return true;
}

// t = a x b x R^-1 mod N, possibly plus N, as mont_mul. `t` must not overlap `a` or `b`. Each
// step adds a[j] x b in one carry chain, then the multiple of N that clears the low limb in
// another, which keeps each loop a plain multiply-accumulate.
void wide_mont_mul(const wide_modulus& m, uint64_t* t, const uint64_t* a, const uint64_t* b)
{
    const uint32_t limbs = m.limbs;
    std::memset(t, 0, 8 * size_t(limbs));
    for (uint32_t j = 0; j < limbs; ++j) {
        const uint64_t aj = a[j];
        uint64_t carry = 0;
        for (uint32_t i = 0; i < limbs; ++i) {
            const u128 v = u128(aj) * b[i] + t[i] + carry;
            t[i] = uint64_t(v);
            carry = uint64_t(v >> 64);
        }
        const uint64_t top = carry;  // t's limb `limbs`
        const uint64_t d = t[0] * m.n0inv;
        u128 v = u128(d) * m.n[0] + t[0];
        carry = uint64_t(v >> 64);
        for (uint32_t i = 1; i < limbs; ++i) {
            v = u128(d) * m.n[i] + t[i] + carry;
            t[i - 1] = uint64_t(v);
            carry = uint64_t(v >> 64);
        }
        v = u128(top) + carry;
        t[limbs - 1] = uint64_t(v);
        if (v >> 64) wide_sub_mod(m, t);
    }
}

uint64_t get_be64(const uint8_t* p) { return uint64_t(get_be32(p)) << 32 | get_be32(p + 4); }

void wide_mod_pow(const wide_modulus& m, const uint8_t* key, uint32_t e, uint8_t* buf)
{
    const uint32_t limbs = m.limbs;
    uint64_t a[verifier_key::max_words / 2], rr[verifier_key::max_words / 2], ar[verifier_key::max_words / 2];
    for (uint32_t i = 0; i < limbs; ++i) {
        a[i] = get_be64(buf + 8 * size_t(limbs - 1 - i));
        rr[i] = get_le64(key + verifier_key::rr + 8 * size_t(i));
    }
    wide_mont_mul(m, ar, a, rr);
    uint64_t* x = ar;
    const auto multiply_by = [&](const uint64_t* y) {
        uint64_t* dst = x == a ? rr : a;
        wide_mont_mul(m, dst, x, y);
        x = dst;
    };
    for (int bit = std::bit_width(e) - 2; bit >= 0; --bit) {
        multiply_by(x);
        if ((e >> bit) & 1) multiply_by(ar);
    }
    uint64_t* one = x == ar ? a : ar;
    uint64_t* dst = (x == ar || x == a) ? rr : a;
    std::memset(one, 0, 8 * size_t(limbs));
    one[0] = 1;
    wide_mont_mul(m, dst, x, one);
    x = dst;
    while (wide_ge_mod(m, x)) wide_sub_mod(m, x);
    for (uint32_t i = 0; i < limbs; ++i) {
        put_be32(buf + 8 * size_t(limbs - 1 - i), uint32_t(x[i] >> 32));
        put_be32(buf + 8 * size_t(limbs - 1 - i) + 4, uint32_t(x[i]));
    }
}

}  // namespace

uint32_t rsa_key_words(const uint8_t* key) { return get_le32(key + verifier_key::words); }

namespace {

// What both forms check before they touch anything: 0 with the usable word count and exponent.
int usable_key(const uint8_t* key, const uint8_t* buf, const uint32_t* workspace, uint32_t& len, int32_t& e)
{
    if (!key || !buf || !workspace) return ZET_E_VERIFY_ARG;
    len = usable_words(key);
    if (!len) return ZET_E_VERIFY_KEY_WORDS;
    e = key_exponent(key);
    if (e <= 0) return ZET_E_VERIFY_KEY_EXPONENT;
    // Against N = 0 every value counts as not yet reduced, and the final loop would never end.
    if (modulus_is_zero(key, len)) return ZET_E_VERIFY_KEY_MODULUS;
    return 0;
}

}  // namespace

int mod_pow_F4(const uint8_t* key, uint8_t* buf, uint32_t* workspace)
{
    uint32_t len;
    int32_t e;
    if (int ret = usable_key(key, buf, workspace, len, e)) return ret;
    wide_modulus m;
    if (!wide_modulus_of(key, len, m)) return mod_pow_F4_words(key, buf, workspace);
    wide_mod_pow(m, key, uint32_t(e), buf);
    return 0;
}

int mod_pow_F4_words(const uint8_t* key, uint8_t* buf, uint32_t* workspace)
{
    uint32_t len;
    int32_t e;
    if (int ret = usable_key(key, buf, workspace, len, e)) return ret;

    // Three areas of len words. R^2 mod N is copied into one of them because the key's own field
    // may sit unaligned in an image; a and R^2 are spent once aR exists, and then carry the
    // running value in turn, so no product ever lands on one of its factors.
    uint32_t* a = workspace;
    uint32_t* rr = workspace + len;
    uint32_t* ar = workspace + 2 * size_t(len);
    for (uint32_t i = 0; i < len; ++i) {
        a[i] = get_be32(buf + 4 * size_t(len - 1 - i));
        rr[i] = get_le32(key + verifier_key::rr + 4 * size_t(i));
    }
    mont_mul(key, len, ar, a, rr);

    uint32_t* x = ar;
    const auto multiply_by = [&](const uint32_t* y) {
        uint32_t* dst = x == a ? rr : a;
        mont_mul(key, len, dst, x, y);
        x = dst;
    };
    for (int bit = std::bit_width(uint32_t(e)) - 2; bit >= 0; --bit) {
        multiply_by(x);
        if ((uint32_t(e) >> bit) & 1) multiply_by(ar);
    }

    // Out of Montgomery form by multiplying with 1, into whichever area is neither x nor 1. That
    // product is (x + m x N) / R with m < R, so at most N whatever the key data holds, and the
    // loop subtracts N at most once for any nonzero N.
    uint32_t* one = x == ar ? a : ar;
    uint32_t* dst = (x == ar || x == a) ? rr : a;
    std::memset(one, 0, 4 * size_t(len));
    one[0] = 1;
    mont_mul(key, len, dst, x, one);
    x = dst;
    while (ge_mod(key, len, x)) sub_mod(key, len, x);

    for (uint32_t i = 0; i < len; ++i) put_be32(buf + 4 * size_t(len - 1 - i), x[i]);
    return 0;
}

int check_padding(const uint8_t* block, unsigned n)
{
    if (!block || n < 22) return 1;
    unsigned acc = block[0] | (block[1] ^ 1u);
    for (unsigned i = 2; i <= n - 21; ++i) acc |= uint8_t(~block[i]);
    for (unsigned i = 0; i < sizeof sha256_tail; ++i) acc |= block[n - 20 + i] ^ sha256_tail[i];
    return acc ? 1 : 0;
}

int rsa_verify(const uint8_t* key, const uint8_t* sig, const uint8_t* hash, uint32_t* workspace)
{
    if (!key || !sig || !hash || !workspace) return 0;
    // The word count itself is compared, not len x 32, which 32-bit arithmetic could wrap onto an
    // accepted size.
    const uint32_t len = rsa_key_words(key);
    if (len != 32 && len != 64 && len != 128) return 0;
    if (key_exponent(key) <= 0) return 0;

    const size_t bytes = 4 * size_t(len);
    uint8_t block[verifier_key::max_block];
    std::memcpy(block, sig, bytes);
    if (mod_pow_F4(key, block, workspace) != 0) return 0;
    if (check_padding(block, unsigned(bytes - 32)) != 0) return 0;

    unsigned diff = 0;
    for (size_t i = 0; i < 32; ++i) diff |= block[bytes - 32 + i] ^ hash[i];
    return diff == 0 ? 1 : 0;
}
