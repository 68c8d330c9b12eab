// SPDX-License-Identifier: Apache-2.0
#include "crypto/crypto.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "util/time_stamp.h"
#include "util/util_errors.h"

// EVP counts in int; larger runs go through in pieces of this size (a multiple of the AES block).
constexpr size_t evp_piece = size_t(1) << 30;

zet_sha256::zet_sha256()
{
    mbedtls_sha256_init(&fallback_);
    evp_ = EVP_MD_CTX_new();
    if (evp_ && EVP_DigestInit_ex(evp_, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(evp_);
        evp_ = nullptr;
    }
    if (!evp_) mbedtls_sha256_starts_ret(&fallback_, 0);
}

zet_sha256::~zet_sha256()
{
    EVP_MD_CTX_free(evp_);
    mbedtls_sha256_free(&fallback_);
}

void zet_sha256::update(const uint8_t* data, size_t len)
{
    if (!len) return;
    if (!evp_) {
        mbedtls_sha256_update_ret(&fallback_, data, len);
        return;
    }
    // Updating an initialised SHA-256 context cannot fail; a failure here would be a broken library.
    if (EVP_DigestUpdate(evp_, data, len) != 1) abort();
}

void zet_sha256::finish(uint8_t digest[32])
{
    if (!evp_) {
        mbedtls_sha256_finish_ret(&fallback_, digest);
        return;
    }
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(evp_, digest, &n) != 1 || n != 32) abort();
}

void zet_sha256_digest(const uint8_t* data, size_t len, uint8_t digest[32])
{
    zet_sha256 sha;
    sha.update(data, len);
    sha.finish(digest);
}

void zet_sha224_digest(const uint8_t* data, size_t len, uint8_t digest[28])
{
    uint8_t full[32];
    mbedtls_sha256_ret(data, len, full, 1);
    memcpy(digest, full, 28);
}

zet_aes256_cbc::zet_aes256_cbc() { ctx_ = EVP_CIPHER_CTX_new(); }
zet_aes256_cbc::~zet_aes256_cbc() { EVP_CIPHER_CTX_free(ctx_); }

int zet_aes256_cbc::set_key(const uint8_t key[32], bool encrypt)
{
    encrypt_ = encrypt;
    keyed_ = false;
    if (!ctx_ || EVP_CipherInit_ex(ctx_, EVP_aes_256_cbc(), nullptr, key, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx_, 0) != 1)
        return ZET_E_CRYPTO_KEY;
    keyed_ = true;
    return 0;
}

int zet_aes256_cbc::crypt(uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t len)
{
    if (len % 16) return ZET_E_CRYPTO_AES;
    if (len == 0) return 0;
    if (!keyed_) return ZET_E_CRYPTO_AES;
    // The chain continues from the IV the caller holds, so every call starts from it and hands the
    // next one back: the last ciphertext block, which decryption in place would overwrite.
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv, -1) != 1) return ZET_E_CRYPTO_AES;
    uint8_t next[16] = {};
    if (!encrypt_) memcpy(next, in + len - 16, 16);
    for (size_t done = 0; done < len;) {
        const size_t n = len - done < evp_piece ? len - done : evp_piece;
        int written = 0;
        if (EVP_CipherUpdate(ctx_, out + done, &written, in + done, int(n)) != 1 || size_t(written) != n)
            return ZET_E_CRYPTO_AES;
        done += n;
    }
    if (encrypt_) memcpy(next, out + len - 16, 16);
    memcpy(iv, next, 16);
    return 0;
}

int zet_aes256_cbc_decrypt_record(const uint8_t record[48], uint8_t* data, size_t len)
{
    zet_aes256_cbc aes;
    uint8_t iv[16];
    memcpy(iv, record + 32, sizeof iv);
    if (aes.set_key(record, false) != 0) return -1;
    return aes.crypt(iv, data, data, len);
}

zet_drbg::zet_drbg()
{
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
}

zet_drbg::~zet_drbg()
{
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
        size_t n = len < MBEDTLS_CTR_DRBG_MAX_REQUEST ? len : MBEDTLS_CTR_DRBG_MAX_REQUEST;
        int ret = mbedtls_ctr_drbg_random(&drbg_, out, n);
        if (ret) return ret;
        out += n;
        len -= n;
    }
    return 0;
}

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

int zet_hmac_sha256(const uint8_t* key, size_t key_len, const uint8_t* data, size_t len, uint8_t mac[32])
{
    unsigned int n = 0;
    if (key_len > INT_MAX || !HMAC(EVP_sha256(), key, int(key_len), data, len, mac, &n) || n != 32)
        return ZET_E_DERIVE_HMAC;
    return 0;
}

int zet_derive_bytes(const uint8_t* secret, size_t secret_len, const char* purpose, const uint8_t content_digest[32],
                     uint8_t* out, size_t len)
{
    if (len > 32) return ZET_E_DERIVE_LENGTH;
    static const char tag[] = "zet derive v1";  // the terminator goes in as the separator
    const size_t purpose_len = strlen(purpose) + 1;
    std::vector<uint8_t> message(sizeof tag + purpose_len + 32);
    memcpy(message.data(), tag, sizeof tag);
    memcpy(message.data() + sizeof tag, purpose, purpose_len);
    memcpy(message.data() + sizeof tag + purpose_len, content_digest, 32);
    uint8_t mac[32];
    if (int ret = zet_hmac_sha256(secret, secret_len, message.data(), message.size(), mac)) return ret;
    memcpy(out, mac, len);
    OPENSSL_cleanse(mac, sizeof mac);
    return 0;
}

bool zet_reproducible_run()
{
    time_t t;
    return zet_source_date_epoch(&t) == 1;
}
