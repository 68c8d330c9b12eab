#include "keys/rsa_check.h"

#include <cstring>

#include "keys/keys_errors.h"
#include "keys/rsa_key.h"
#include "util/file_handle.h"

int zet_rsa_key_verify(mbedtls_rsa_context* key, bool binary_form)
{
    if (!key) return ZET_E_VERIFY_NO_KEY;
    const size_t len = key->len;
    if (len != 8 * zet_mpi_words(&key->N)) return ZET_E_VERIFY_N_WORDS;
    if (zet_mpi_words(&key->E) != 1) return ZET_E_VERIFY_E_WORDS;
    if (len != 8 * zet_mpi_words(&key->D)) return ZET_E_VERIFY_D_WORDS;
    // Blocks must tile the buffers exactly, or the last one would run past them.
    if (len == 0 || zet_rsa_test_bytes % len) return ZET_E_VERIFY_KEY_LENGTH;

    uint8_t in[zet_rsa_test_bytes] = {}, mid[zet_rsa_test_bytes] = {}, out[zet_rsa_test_bytes] = {};
    for (size_t i = 1; i < zet_rsa_test_bytes; ++i) in[i] = i % len == 0 ? 0 : zet_rand_byte();
    // A binary key's private operation is input^D mod N. When its P, Q and CRT values fit N, E and
    // D, the CRT computation gives that same result for every input, in a fraction of the time.
    const bool exponent = binary_form && mbedtls_rsa_check_privkey(key) != 0;
    // A failing operation leaves its block zero, which the comparison then catches.
    for (size_t b = 0; b < zet_rsa_test_bytes; b += len) zet_rsa_private(key, exponent, in + b, mid + b);
    for (size_t b = 0; b < zet_rsa_test_bytes; b += len) zet_rsa_public(key, mid + b, out + b);
    return memcmp(in, out, sizeof in) == 0 ? 0 : ZET_E_VERIFY_MISMATCH;
}

void zet_rsa_key_verify_draws(size_t len)
{
    if (len == 0 || zet_rsa_test_bytes % len) return;
    for (size_t i = 1; i < zet_rsa_test_bytes; ++i)
        if (i % len) zet_rand_byte();
}

int zet_rsa_key_check(mbedtls_rsa_context* key, bool binary_form, int mode)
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
        if (int ret = zet_rsa_key_verify(key, binary_form)) return ret;
        // Keys from binary files are used without P, Q and the CRT values.
        if (binary_form) return 0;
        const struct {
            const mbedtls_mpi* x;
            int code;
        } halves[] = {{&key->P, ZET_E_CHECK_P_WORDS},
                      {&key->Q, ZET_E_CHECK_Q_WORDS},
                      {&key->DP, ZET_E_CHECK_DP_WORDS},
                      {&key->DQ, ZET_E_CHECK_DQ_WORDS},
                      {&key->QP, ZET_E_CHECK_QP_WORDS}};
        for (const auto& h : halves) {
            if (len / 2 != 8 * zet_mpi_words(h.x)) return h.code;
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
