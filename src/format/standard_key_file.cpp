// SPDX-License-Identifier: Apache-2.0
#include "format/standard_key_file.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "format/key_file_forms.h"
#include "keys/key_passphrase.h"
#include "keys/keys_errors.h"
#include "util/failure.h"
#include "util/le_bytes.h"

namespace {

constexpr const char* pem_labels[] = {
    "-----BEGIN PRIVATE KEY-----", "-----BEGIN ENCRYPTED PRIVATE KEY-----", "-----BEGIN RSA PRIVATE KEY-----",
    "-----BEGIN PUBLIC KEY-----",  "-----BEGIN RSA PUBLIC KEY-----",
};
constexpr uint8_t der_sequence = 0x30;

// The numbers a private key needs, in the slot order of the binary key files behind N and E.
constexpr const char* private_params[] = {OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                          OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                          OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};

// What the decoder's passphrase callback keeps over one decode.
struct passphrase_state {
    const std::string* name = nullptr;
    bool may_prompt = false;
    bool asked = false;
    bool have = false;
    int code = 0;  // set with its note when no passphrase could be had
    std::string secret;
    ~passphrase_state() { explicit_bzero(secret.data(), secret.size()); }
};

// libcrypto asks once per decoder that meets the encrypted key; the passphrase is had once.
int passphrase_cb(char* buf, size_t size, size_t* len, const OSSL_PARAM*, void* arg)
{
    auto& s = *static_cast<passphrase_state*>(arg);
    s.asked = true;
    if (!s.have && s.code == 0) {
        s.code = zet_key_passphrase(*s.name, s.may_prompt, s.secret);
        s.have = s.code == 0;
    }
    if (!s.have || s.secret.size() > size) return 0;
    memcpy(buf, s.secret.data(), s.secret.size());
    *len = s.secret.size();
    return 1;
}

// One number into its slot: little-endian, its 32-bit word count behind. False when it does not fit.
bool put_number(const BIGNUM* bn, uint8_t* slot)
{
    const int bytes = BN_num_bytes(bn);
    if (bytes <= 0 || size_t(bytes) > key_slot::number_bytes) return false;
    if (BN_bn2lebinpad(bn, slot, bytes) != bytes) return false;
    put_le32(slot + key_slot::words, uint32_t((bytes + 3) / 4));
    return true;
}

struct bn_list {
    BIGNUM* n[8] = {};
    ~bn_list()
    {
        for (BIGNUM* b : n) BN_clear_free(b);
    }
};

}  // namespace

bool zet_is_standard_key_failure(int code) { return code >= ZET_E_STD_KEY_DECODE && code <= ZET_E_STD_KEY_TERMINAL; }

bool zet_is_standard_key(std::span<const uint8_t> bytes)
{
    size_t at = 0;
    while (at < bytes.size() && isspace(bytes[at])) ++at;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()) + at, bytes.size() - at);
    for (const char* label : pem_labels)
        if (text.substr(0, strlen(label)) == label) return true;
    // DER: one SEQUENCE with a long-form length that ends exactly at the end of the bytes.
    if (bytes.size() < 4 || bytes[0] != der_sequence) return false;
    size_t length = 0, header = 0;
    if (bytes[1] == 0x81) header = 3, length = bytes[2];
    else if (bytes[1] == 0x82) header = 4, length = size_t(bytes[2]) << 8 | bytes[3];
    else return false;
    return header + length == bytes.size();
}

int zet_standard_key_file(std::span<const uint8_t> bytes, const std::string& name, bool may_prompt,
                          std::vector<uint8_t>& file, zet_standard_key_about* about)
{
    file.clear();
    zet_standard_key_about found;
    passphrase_state pass;
    pass.name = &name;
    pass.may_prompt = may_prompt;

    EVP_PKEY* pkey = nullptr;
    OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
    const unsigned char* data = bytes.data();
    size_t left = bytes.size();
    const bool decoded = ctx && OSSL_DECODER_CTX_set_passphrase_cb(ctx, passphrase_cb, &pass) == 1 &&
                         OSSL_DECODER_from_data(ctx, &data, &left) == 1 && pkey != nullptr;
    OSSL_DECODER_CTX_free(ctx);
    ERR_clear_error();
    found.encrypted = pass.asked;
    auto done = [&](int code) {
        EVP_PKEY_free(pkey);
        if (code && !file.empty()) {
            explicit_bzero(file.data(), file.size());
            file.clear();
        }
        if (about) *about = found;
        return code;
    };
    if (!decoded) {
        if (pass.code) return done(pass.code);
        if (pass.have)
            return done(zet_fail_what(ZET_E_STD_KEY_PASSPHRASE,
                                      "the passphrase given does not decrypt the key (or the key is damaged)", name));
        return done(zet_fail_what(ZET_E_STD_KEY_DECODE,
                                  "libcrypto cannot decode the key (PEM or DER of PKCS#8, PKCS#1 or a public key)",
                                  name));
    }
    if (!EVP_PKEY_is_a(pkey, "RSA"))
        return done(zet_fail_what(ZET_E_STD_KEY_NOT_RSA,
                                  std::string("the key is an ") + EVP_PKEY_get0_type_name(pkey) +
                                      " key; only RSA keys sign the formats",
                                  name));
    {
        BIGNUM* d = nullptr;
        found.is_private = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &d) == 1;
        BN_clear_free(d);
        ERR_clear_error();
    }
    bn_list bn;
    if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &bn.n[0]) != 1 ||
        EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &bn.n[1]) != 1)
        return done(zet_fail_what(ZET_E_STD_KEY_DECODE, "the key's modulus and exponent cannot be read", name));
    found.bits = unsigned(BN_num_bits(bn.n[0]));
    if (BN_num_bits(bn.n[1]) <= 64) {
        uint8_t e[8] = {};
        BN_bn2binpad(bn.n[1], e, sizeof e);
        for (uint8_t b : e) found.exponent = found.exponent << 8 | b;
    }
    if (found.bits != 1024 && found.bits != 2048 && found.bits != 4096)
        return done(zet_fail_what(ZET_E_STD_KEY_LENGTH,
                                  "a " + std::to_string(found.bits) +
                                      "-bit key: the key files and images hold 1024-, 2048- and 4096-bit keys only",
                                  name));
    if (BN_num_bits(bn.n[1]) > 31 || !BN_is_odd(bn.n[1]) || found.exponent < 3)
        return done(zet_fail_what(ZET_E_STD_KEY_EXPONENT,
                                  "the public exponent " + (BN_num_bits(bn.n[1]) > 64 ? std::string("of ") +
                                      std::to_string(BN_num_bits(bn.n[1])) + " bits" : std::to_string(found.exponent)) +
                                      " is not an odd number from 3 to 2^31-1, which the images' verifier takes",
                                  name));
    // A private key brings all six private numbers; two primes only (a third factor has no slot).
    BIGNUM* third = nullptr;
    const bool multi = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_FACTOR3, &third) == 1;
    BN_clear_free(third);
    int have = 0;
    for (int i = 0; i < 6; ++i) have += EVP_PKEY_get_bn_param(pkey, private_params[i], &bn.n[2 + i]) == 1;
    ERR_clear_error();
    if (found.is_private && (have != 6 || multi))
        return done(zet_fail_what(ZET_E_STD_KEY_NUMBERS,
                                  multi ? "a key of more than two primes: the key files hold P and Q only"
                                        : "the private key lacks one of D, P, Q, DP, DQ and QP",
                                  name));

    file.assign(size_t(key_file::eight_number_size), 0);
    for (int i = 0; i < (found.is_private ? 8 : 2); ++i) {
        if (!put_number(bn.n[i], file.data() + size_t(i) * key_slot::size))
            return done(zet_fail_what(ZET_E_STD_KEY_NUMBERS, "a number of the key does not fit its slot", name));
    }
    return done(0);
}
