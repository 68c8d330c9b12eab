// SPDX-License-Identifier: Apache-2.0
#include "keys/rsa_key.h"

#include <algorithm>
#include <cstring>

#include "keys/keys_errors.h"
#include "crypto/crypto.h"
#include "util/le_bytes.h"

namespace {

constexpr size_t word_bytes = sizeof(mbedtls_mpi_uint);

// Gives X exactly the zeroed words `bytes` bytes take (even zero takes one, as the checks expect).
// The library's own readers keep a larger allocation or size by other rules; the key checks rely
// on the count of words a number was read into.
int size_for_bytes(mbedtls_mpi* X, size_t bytes)
{
    mbedtls_mpi_free(X);
    return mbedtls_mpi_grow(X, std::max<size_t>(1, (bytes + word_bytes - 1) / word_bytes)) == 0 ? 0 : ZET_E_KEY_ALLOC;
}

int hex_value(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void zet_rsa_drop_cached(mbedtls_rsa_context* key)
{
    for (mbedtls_mpi* x : {&key->RN, &key->RP, &key->RQ, &key->Vi, &key->Vf}) mbedtls_mpi_free(x);
}

int mpi_read_binary_x(mbedtls_mpi* X, const uint8_t* buf, size_t len)
{
    if (int ret = size_for_bytes(X, len)) return ret;
    for (size_t i = 0; i < len; ++i) X->p[i / word_bytes] |= mbedtls_mpi_uint(buf[i]) << (8 * (i % word_bytes));
    return 0;
}

int zet_mpi_read_be(mbedtls_mpi* X, const uint8_t* buf, size_t len)
{
    size_t skip = 0;
    while (skip < len && buf[skip] == 0) ++skip;
    size_t n = len - skip;
    if (int ret = size_for_bytes(X, n)) return ret;
    for (size_t j = 0; j < n; ++j) X->p[j / word_bytes] |= mbedtls_mpi_uint(buf[len - 1 - j]) << (8 * (j % word_bytes));
    return 0;
}

int zet_mpi_read_hex(mbedtls_mpi* X, std::string_view digits)
{
    mbedtls_mpi tmp;
    mbedtls_mpi_init(&tmp);
    int ret = size_for_bytes(&tmp, (digits.size() + 1) / 2);
    if (ret == 0) {
        for (size_t j = 0; j < digits.size(); ++j) {
            auto v = mbedtls_mpi_uint(hex_value((unsigned char)digits[digits.size() - 1 - j]));
            tmp.p[j / (2 * word_bytes)] |= v << (4 * (j % (2 * word_bytes)));
        }
        mbedtls_mpi_swap(X, &tmp);
    }
    mbedtls_mpi_free(&tmp);
    return ret;
}

bool zet_rsa_same_public(const mbedtls_rsa_context* a, const mbedtls_rsa_context* b)
{
    return a->len != 0 && a->len == b->len && mbedtls_mpi_cmp_mpi(&a->N, &b->N) == 0 &&
           mbedtls_mpi_cmp_mpi(&a->E, &b->E) == 0;
}

int zet_mpi_write_le(const mbedtls_mpi* X, uint8_t* out, size_t len)
{
    return mbedtls_mpi_write_binary_le(X, out, len) == 0 ? 0 : ZET_E_NUM_TOO_LONG;
}

int zet_mpi_write_be(const mbedtls_mpi* X, uint8_t* out, size_t len)
{
    return mbedtls_mpi_write_binary(X, out, len) == 0 ? 0 : ZET_E_NUM_TOO_LONG;
}

int zet_rsa_gen_key(mbedtls_rsa_context* key, zet_drbg& drbg, unsigned bits, int exponent)
{
    zet_rsa_drop_cached(key);
    return mbedtls_rsa_gen_key(key, zet_drbg::f_rng, drbg.p_rng(), bits, exponent) == 0 ? 0 : ZET_E_RSAGEN_GENERATE;
}

int zet_rsa_private(mbedtls_rsa_context* key, bool binary_form, const uint8_t* in, uint8_t* out)
{
    if (!key || !in || !out) return ZET_E_RSA_NO_KEY;
    if (!binary_form) return mbedtls_rsa_private(key, nullptr, nullptr, in, out) == 0 ? 0 : ZET_E_RSA_PRIVATE;

    // Binary key files may carry N and D only: compute input^D mod N without P, Q or CRT values.
    if (key->len == 0 || key->len > MBEDTLS_MPI_MAX_SIZE || key->len != mbedtls_mpi_size(&key->N))
        return ZET_E_RSA_KEY_LENGTH;
    mbedtls_mpi t;
    mbedtls_mpi_init(&t);
    int ret = mbedtls_mpi_read_binary(&t, in, key->len) == 0 ? 0 : ZET_E_KEY_ALLOC;
    if (ret == 0 && mbedtls_mpi_cmp_mpi(&t, &key->N) >= 0) ret = ZET_E_RSA_INPUT;
    if (ret == 0 && mbedtls_mpi_exp_mod(&t, &t, &key->D, &key->N, &key->RN) != 0) ret = ZET_E_RSA_PRIVATE;
    if (ret == 0 && mbedtls_mpi_write_binary(&t, out, key->len) != 0) ret = ZET_E_RSA_PRIVATE;
    mbedtls_mpi_free(&t);
    return ret;
}

int zet_rsa_public(mbedtls_rsa_context* key, const uint8_t* in, uint8_t* out)
{
    if (!key || !in || !out) return ZET_E_RSA_NO_KEY;
    return mbedtls_rsa_public(key, in, out) == 0 ? 0 : ZET_E_RSA_PUBLIC;
}

int zet_rsa_pkcs1_encode_sha256(const uint8_t hash[32], uint8_t* em, size_t len)
{
    // DER of DigestInfo { AlgorithmIdentifier { sha256, NULL }, OCTET STRING (32 bytes) }
    static const uint8_t digest_info[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                          0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    constexpr size_t hash_len = 32;
    constexpr size_t t_len = sizeof digest_info + hash_len;
    constexpr size_t min_padding = 8;  // at least eight 0xFF bytes
    if (!hash || !em) return ZET_E_RSA_NO_KEY;
    if (len < t_len + 3 + min_padding) return ZET_E_SIGN_KEY_SHORT;

    // EM = 00 01 FF..FF 00 DigestInfo hash
    memset(em, 0xFF, len);
    em[0] = 0x00;
    em[1] = 0x01;
    em[len - t_len - 1] = 0x00;
    memcpy(&em[len - t_len], digest_info, sizeof digest_info);
    memcpy(&em[len - hash_len], hash, hash_len);
    return 0;
}

int zet_rsa_pkcs1_sign_sha256(mbedtls_rsa_context* key, bool binary_form, const uint8_t hash[32], uint8_t* sig)
{
    if (!key || !hash || !sig) return ZET_E_RSA_NO_KEY;
    std::vector<uint8_t> em(key->len);
    if (int ret = zet_rsa_pkcs1_encode_sha256(hash, em.data(), em.size())) return ret;
    return zet_rsa_private(key, binary_form, em.data(), sig);
}

int zet_rsa_montgomery(const uint8_t* n_le, size_t len, uint8_t* rr_le, uint32_t* n0inv)
{
    if (!n_le || !rr_le || !n0inv || len == 0 || len > MBEDTLS_MPI_MAX_SIZE) return ZET_E_MONT_ARG;
    mbedtls_mpi n, rr;
    mbedtls_mpi_init(&n);
    mbedtls_mpi_init(&rr);
    int ret = mpi_read_binary_x(&n, n_le, len);
    if (ret == 0 && (mbedtls_mpi_cmp_int(&n, 0) == 0 || mbedtls_mpi_get_bit(&n, 0) == 0)) ret = ZET_E_MONT_ARG;
    // With N odd and positive, only a failed allocation can stop these.
    if (ret == 0 && (mbedtls_mpi_lset(&rr, 1) != 0 || mbedtls_mpi_shift_l(&rr, 16 * len) != 0 ||
                     mbedtls_mpi_mod_mpi(&rr, &rr, &n) != 0))
        ret = ZET_E_KEY_ALLOC;
    if (ret == 0) ret = zet_mpi_write_le(&rr, rr_le, len);
    if (ret == 0) {
        uint8_t low[4] = {};
        memcpy(low, n_le, len < 4 ? len : 4);
        // Newton's iteration doubles the correct low bits of N^-1 each round; an odd w is its own
        // inverse mod 8, so four rounds from w reach 48 >= 32 bits.
        uint32_t w = get_le32(low), inv = w;
        for (int i = 0; i < 4; ++i) inv *= 2u - w * inv;
        *n0inv = 0u - inv;
    }
    mbedtls_mpi_free(&rr);
    mbedtls_mpi_free(&n);
    return ret;
}

int zet_rsa_key_verify(mbedtls_rsa_context* key, bool binary_form, zet_fill_source& fill)
{
    if (!key) return ZET_E_VERIFY_NO_KEY;
    const size_t len = key->len;
    if (len != 8 * zet_mpi_words(&key->N)) return ZET_E_VERIFY_N_WORDS;
    if (zet_mpi_words(&key->E) != 1) return ZET_E_VERIFY_E_WORDS;
    if (len != 8 * zet_mpi_words(&key->D)) return ZET_E_VERIFY_D_WORDS;
    // Blocks must tile the buffers exactly, or the last one would run past them.
    if (len == 0 || zet_rsa_test_bytes % len) return ZET_E_VERIFY_KEY_LENGTH;

    uint8_t in[zet_rsa_test_bytes] = {}, mid[zet_rsa_test_bytes] = {}, out[zet_rsa_test_bytes] = {};
    for (size_t i = 1; i < zet_rsa_test_bytes; ++i) in[i] = i % len == 0 ? 0 : fill.next_byte();
    // A binary key's private operation is input^D mod N. When its P, Q and CRT values fit N, E and
    // D, the CRT computation gives that same result for every input, in a fraction of the time.
    const bool exponent = binary_form && mbedtls_rsa_check_privkey(key) != 0;
    // A failing operation leaves its block zero, which the comparison then catches.
    for (size_t b = 0; b < zet_rsa_test_bytes; b += len) zet_rsa_private(key, exponent, in + b, mid + b);
    for (size_t b = 0; b < zet_rsa_test_bytes; b += len) zet_rsa_public(key, mid + b, out + b);
    return memcmp(in, out, sizeof in) == 0 ? 0 : ZET_E_VERIFY_MISMATCH;
}

int zet_rsa_key_check(mbedtls_rsa_context* key, bool binary_form, int mode, zet_fill_source& fill)
{
    if (!key) return ZET_E_CHECK_NO_KEY;
    const size_t len = key->len;
    const bool n_ok = len == 8 * zet_mpi_words(&key->N);
    const bool e_ok = zet_mpi_words(&key->E) == 1;
    const bool d_ok = len == 8 * zet_mpi_words(&key->D);
    switch (mode) {
    case zet_check_private: {
        if (!n_ok) return ZET_E_CHECK_N_WORDS;
        if (!e_ok) return ZET_E_CHECK_E_WORDS;
        if (!d_ok) return ZET_E_CHECK_D_WORDS;
        if (int ret = zet_rsa_key_verify(key, binary_form, fill)) return ret;
        // Keys from binary files are used without P, Q and the CRT values.
        if (binary_form) return 0;
        // P, Q, DP, DQ and QP follow N, E and D.
        const int half_codes[5] = {ZET_E_CHECK_P_WORDS, ZET_E_CHECK_Q_WORDS, ZET_E_CHECK_DP_WORDS,
                                   ZET_E_CHECK_DQ_WORDS, ZET_E_CHECK_QP_WORDS};
        for (int i = 0; i < 5; ++i) {
            if (len / 2 != 8 * zet_mpi_words(zet_rsa_numbers(key)[3 + i])) return half_codes[i];
        }
        return 0;
    }
    case zet_check_public:
        if (!n_ok) return ZET_E_CHECK_PUB_N_WORDS;
        if (!e_ok) return ZET_E_CHECK_PUB_E_WORDS;
        return 0;
    case zet_check_private_no_e:
        if (!n_ok) return ZET_E_CHECK_PRV_N_WORDS;
        if (!d_ok) return ZET_E_CHECK_PRV_D_WORDS;
        return 0;
    default:
        return ZET_E_CHECK_MODE;
    }
}
