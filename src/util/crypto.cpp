#include "util/crypto.h"

#include <cstring>

#include "util/util_errors.h"

zet_sha256::zet_sha256()
{
    mbedtls_sha256_init(&ctx_);
    mbedtls_sha256_starts_ret(&ctx_, 0);
}

zet_sha256::~zet_sha256() { mbedtls_sha256_free(&ctx_); }

void zet_sha256::update(const uint8_t* data, size_t len)
{
    if (len) mbedtls_sha256_update_ret(&ctx_, data, len);
}

void zet_sha256::finish(uint8_t digest[32]) { mbedtls_sha256_finish_ret(&ctx_, digest); }

void zet_sha256_digest(const uint8_t* data, size_t len, uint8_t digest[32])
{
    mbedtls_sha256_ret(data, len, digest, 0);
}

void zet_sha224_digest(const uint8_t* data, size_t len, uint8_t digest[28])
{
    uint8_t full[32];
    // The library declares a 32-byte output even for SHA-224 (the final 1), so the result goes
    // through a full-size local buffer.
    mbedtls_sha256_ret(data, len, full, 1);
    memcpy(digest, full, 28);
}

zet_aes256_cbc::zet_aes256_cbc() { mbedtls_aes_init(&ctx_); }
zet_aes256_cbc::~zet_aes256_cbc() { mbedtls_aes_free(&ctx_); }

int zet_aes256_cbc::set_key(const uint8_t key[32], bool encrypt)
{
    encrypt_ = encrypt;
    int ret = encrypt ? mbedtls_aes_setkey_enc(&ctx_, key, 256) : mbedtls_aes_setkey_dec(&ctx_, key, 256);
    return ret == 0 ? 0 : ZET_E_CRYPTO_KEY;
}

int zet_aes256_cbc::crypt(uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t len)
{
    if (len % 16) return MBEDTLS_ERR_AES_INVALID_INPUT_LENGTH;
    if (len == 0) return 0;
    return mbedtls_aes_crypt_cbc(&ctx_, encrypt_ ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, len, iv, in, out);
}

zet_drbg::zet_drbg()
{
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
}

zet_drbg::~zet_drbg()
{
    // Once seeded, the generator holds a pointer to the entropy context, so it is freed first.
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
}

int zet_drbg::seed(const char* personalisation)
{
    size_t n = personalisation ? strlen(personalisation) : 0;
    int ret = mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_,
                                    reinterpret_cast<const unsigned char*>(personalisation), n);
    seeded_ = ret == 0;
    return ret;
}

int zet_drbg::random(uint8_t* out, size_t len)
{
    if (!seeded_) return MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
    // The generator hands out at most MBEDTLS_CTR_DRBG_MAX_REQUEST bytes per call.
    while (len) {
        // With a limit of 1024, for example, 2500 bytes take draws of 1024, 1024 and 452.
        size_t n = len < MBEDTLS_CTR_DRBG_MAX_REQUEST ? len : MBEDTLS_CTR_DRBG_MAX_REQUEST;
        int ret = mbedtls_ctr_drbg_random(&drbg_, out, n);
        if (ret) return ret;
        out += n;
        len -= n;
    }
    return 0;
}

// `self` must be the pointer p_rng() returns, since it is cast back unchecked.
int zet_drbg::f_rng(void* self, unsigned char* out, size_t len)
{
    return static_cast<zet_drbg*>(self)->random(out, len);
}

int zet_keygrade_random(uint8_t* out, size_t len)
{
    zet_drbg drbg;
    if (drbg.seed("zet_keygrade") != 0) return ZET_E_RANDOM_SEED;
    return drbg.random(out, len) == 0 ? 0 : ZET_E_RANDOM_DRAW;
}
