// SPDX-License-Identifier: Apache-2.0
#include "keys/signer.h"

#include <cstring>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "keys/external_signer.h"
#include "keys/keys_errors.h"
#include "keys/pkcs11_signer.h"
#include "crypto/crypto.h"
#include "util/failure.h"
#include "util/le_bytes.h"
#include "util/test_hooks.h"
#include "crypto/rsa_verify.h"

// The private-key operation of a key whose CRT numbers are consistent (mbedtls_rsa_check_privkey
// passes), computed by libcrypto's constant-time CRT code, which is several times faster than the
// big-number code the rest of the key work uses and gives the same result. Made once per key.
struct zet_rsa_fast {
    // Owned by this struct and released in its destructor; EVP_PKEY_free() accepts null.
    EVP_PKEY* pkey = nullptr;
    // Key length in bytes, which fast_private() uses as the exact size of both its input and its
    // result.
    size_t len = 0;
    ~zet_rsa_fast() { EVP_PKEY_free(pkey); }
};

namespace {

// Null when the key's numbers do not fit or setup fails.
zet_rsa_fast* make_fast(const mbedtls_rsa_context* key)
{
    // This check is the gate for the CRT path: numbers that contradict each other never reach
    // libcrypto, and the caller falls back to zet_rsa_private().
    if (!key || key->len == 0 || mbedtls_rsa_check_privkey(key) != 0) return nullptr;
    const auto numbers = zet_rsa_numbers(key);
    // names[i] labels numbers[i], so this order has to stay the order in which zet_rsa_numbers()
    // returns its values.
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
                           OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    // Starts as all nulls so that the cleanup below works after a loop that stopped halfway. The
    // builder keeps only pointers to these numbers, so they must live until
    // OSSL_PARAM_BLD_to_param() has run.
    BIGNUM* bn[8] = {};
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    bool ok = bld != nullptr;
    for (int i = 0; ok && i < 8; ++i) {
        // Sized to the number itself, so E = 65537 takes three bytes, 01 00 01. A zero number has
        // size 0 and still gets one byte, which keeps the buffer from being empty.
        std::vector<uint8_t> be(mbedtls_mpi_size(numbers[i]) ? mbedtls_mpi_size(numbers[i]) : 1);
        ok = mbedtls_mpi_write_binary(numbers[i], be.data(), be.size()) == 0 &&
             (bn[i] = BN_bin2bn(be.data(), int(be.size()), nullptr)) != nullptr &&
             OSSL_PARAM_BLD_push_BN(bld, names[i], bn[i]) == 1;
        // Most of these bytes are private key material, so they are wiped before the vector frees
        // them, on the failing pass too.
        explicit_bzero(be.data(), be.size());
    }
    OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
    EVP_PKEY_CTX* ctx = params ? EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr) : nullptr;
    EVP_PKEY* pkey = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params) != 1)
        pkey = nullptr;
    // One cleanup path serves success and failure, since these calls all accept null. The key
    // holds its own copy of the numbers by now, and BN_clear_free() zeroes the temporary ones.
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    for (BIGNUM* b : bn) BN_clear_free(b);
    if (!pkey) return nullptr;
    auto* fast = new zet_rsa_fast;
    fast->pkey = pkey;
    fast->len = key->len;
    return fast;
}

// The raw private operation on one key-length block below N. Returns 0 or ZET_E_RSA_PRIVATE.
int fast_private(zet_rsa_fast* fast, const uint8_t* in, uint8_t* out)
{
    // A null argument is reported as ZET_E_RSA_NO_KEY, apart from the code for a failed
    // computation.
    if (!fast || !in || !out) return ZET_E_RSA_NO_KEY;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, fast->pkey, nullptr);
    // Goes in as the room in `result` and comes back as the bytes written; anything but a full key
    // length counts as failure.
    size_t got = fast->len;
    std::vector<uint8_t> result(fast->len);
    // Without padding, a libcrypto RSA signature is plain input^D mod N, and the input must be
    // exactly one key length long.
    bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
              EVP_PKEY_sign(ctx, result.data(), &got, in, fast->len) == 1 && got == fast->len;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return ZET_E_RSA_PRIVATE;
    // Copied only after success, so a failure leaves `out` untouched and `in` and `out` may be the
    // same buffer.
    memcpy(out, result.data(), fast->len);
    return 0;
}

// Adapts a token key to the signer table. The cast is unchecked: `state` must be the
// zet_pkcs11_key that zet_token_signer() stored there.
int token_private(void* state, const uint8_t* in, uint8_t* out)
{
    return static_cast<zet_pkcs11_key*>(state)->raw_private(in, out);
}

int token_sign(void* state, const uint8_t hash[32], uint8_t* sig)
{
    return static_cast<zet_pkcs11_key*>(state)->sign_digest(hash, sig);
}

// The same adapter for a signer program, relying on zet_external_key_signer() having stored a
// zet_external_key.
int external_private(void* state, const uint8_t* in, uint8_t* out)
{
    return static_cast<zet_external_key*>(state)->raw_private(in, out);
}

int external_sign(void* state, const uint8_t hash[32], uint8_t* sig)
{
    return static_cast<zet_external_key*>(state)->sign_digest(hash, sig);
}

// The limits named here are those zet_verifier_key_of() applies, so the two have to change
// together.
constexpr const char* unprovable =
    "a result that cannot be proven (the verifier takes 1024-, 2048- and 4096-bit keys with an odd modulus and "
    "a public exponent below 2^31)";
constexpr const char* mismatch = " (the key's private and public parts do not match, or the machine computed it wrongly)";

// `length` is in bytes and the note speaks in bits: 256 becomes "2048-bit".
int unproven(size_t length, const std::string& what)
{
    return zet_fail_what(ZET_E_RSA_UNPROVEN, "the private-key operation of the " + std::to_string(8 * length) +
                                                 "-bit key gave " + what + "; nothing is written");
}

}  // namespace

bool zet_is_key_holder_failure(int code) { return zet_is_pkcs11_failure(code) || zet_is_external_signer_failure(code); }

int zet_signer_failure(int ret, int code)
{
    return ret == ZET_E_RSA_UNPROVEN || zet_is_key_holder_failure(ret) ? ret : code;
}

// The signature stays in `made` until it is proven, so no failing path writes to `sig`.
int zet_signer::sign(const uint8_t hash[32], uint8_t* sig) const
{
    std::vector<uint8_t> made(length);
    if (int ret = sign_sha256(state, hash, made.data())) return ret;
    // Placed between the private operation and its proof, so that the check below sees whatever
    // the hook does to the result.
    ZET_TEST_HOOK(zet_signer_fault::strike(made.data(), made.size()));
    // A name before :: is looked up only among namespaces, types and templates, so this is not the
    // member pointer of the same name.
    uint32_t ws[verifier_key::max_workspace_words];
    if (!verifier_key) return unproven(length, unprovable);
    if (rsa_verify(verifier_key, made.data(), hash, ws) != 1)
        return unproven(length, std::string("a signature that does not verify under its public key") + mismatch);
    memcpy(sig, made.data(), length);
    return 0;
}

// Proves a raw result by undoing it: (in^D)^E mod N must equal `in`. There is no padding or digest
// to verify here, so the whole block is compared.
int zet_signer::seal_block(const uint8_t* in, uint8_t* out) const
{
    std::vector<uint8_t> made(length);
    if (int ret = raw_private(state, in, made.data())) return ret;
    ZET_TEST_HOOK(zet_signer_fault::strike(made.data(), made.size()));
    // The public operation works in place, so it gets its own copy and `made` keeps the result to
    // hand out.
    uint8_t opened[verifier_key::max_block];
    uint32_t ws[verifier_key::max_workspace_words];
    // The length test also protects the copy into the fixed-size `opened`.
    if (!verifier_key || length > sizeof opened) return unproven(length, unprovable);
    memcpy(opened, made.data(), length);
    // `in` is still intact at this point because `out` is written last, which is what lets a
    // caller pass one buffer for both.
    if (mod_pow_F4(verifier_key, opened, ws) != 0 || memcmp(opened, in, length) != 0)
        return unproven(length, std::string("a sealed block that does not open back to its input under its public key") +
                                    mismatch);
    memcpy(out, made.data(), length);
    return 0;
}

std::vector<uint8_t> zet_verifier_key_of(const mbedtls_rsa_context* key)
{
    // Only the key lengths the formats sign with have that form.
    const size_t len = key->len;
    if (len != 128 && len != 256 && len != 512) return {};
    // Zero-filled, so a key shorter than the largest one leaves the rest of its fields at zero.
    std::vector<uint8_t> vk(verifier_key::size, 0);
    uint8_t e[4];
    uint32_t n0inv = 0;
    // The order matters: the Montgomery step reads the modulus that the first call has just
    // written into `vk`. It needs an odd N, as an even one has no inverse modulo 2^32. E must lie
    // in 1 to 0x7FFFFFFF; 65537 is held as 01 00 01 00.
    if (zet_mpi_write_le(&key->N, vk.data() + verifier_key::modulus, len) != 0 ||
        zet_mpi_write_le(&key->E, e, sizeof e) != 0 || get_le32(e) == 0 || get_le32(e) > 0x7FFFFFFFu ||
        zet_rsa_montgomery(vk.data() + verifier_key::modulus, len, vk.data() + verifier_key::rr, &n0inv) != 0)
        return {};
    put_le32(vk.data() + verifier_key::exponent, get_le32(e));
    put_le32(vk.data() + verifier_key::n0inv, n0inv);
    // The length in 32-bit words, so 64 for a 256-byte key.
    put_le32(vk.data() + verifier_key::words, uint32_t(len / 4));
    return vk;
}


// Defined here because the header only declares zet_rsa_fast, and deleting it needs the complete
// type.
zet_file_signer::~zet_file_signer() { delete fast_; }

// Call this after the numbers are in `key_` and again whenever they change, because `fast_` works
// from a copy made here.
void zet_file_signer::key_loaded(bool binary_form)
{
    binary_ = binary_form;
    // A binary key file is defined to compute input^D mod N. When it also carries consistent CRT
    // numbers the CRT computation gives the same result at a quarter of the cost; a file whose
    // P, Q or CRT values do not fit N and D keeps the plain exponentiation.
    crt_ = binary_ && mbedtls_rsa_check_privkey(key_) == 0;
    delete fast_;
    // A binary key with inconsistent CRT numbers gets null, and so does any key make_fast()
    // refuses; private_op() then uses zet_rsa_private().
    fast_ = crt_ || !binary_ ? make_fast(key_) : nullptr;
}

void zet_file_signer::clear()
{
    binary_ = crt_ = false;
    delete fast_;
    // Reset to null so that the next key_loaded() or the destructor does not delete it twice.
    fast_ = nullptr;
}

// When there is no fast key, exponent_form() tells zet_rsa_private() whether to compute input^D
// mod N or go through CRT.
int zet_file_signer::private_op(void* state, const uint8_t* in, uint8_t* out)
{
    auto* file = static_cast<zet_file_signer*>(state);
    if (file->fast_) return fast_private(file->fast_, in, out);
    return zet_rsa_private(file->key_, file->exponent_form(), in, out);
}

// Pads the digest to a full key-length block, then runs the raw operation on it. For a 256-byte
// key that is 00 01, 202 bytes of FF, 00, the 19-byte SHA-256 prefix and the 32-byte digest.
int zet_file_signer::sign_op(void* state, const uint8_t hash[32], uint8_t* sig)
{
    std::vector<uint8_t> em(static_cast<zet_file_signer*>(state)->key_->len);
    if (int ret = zet_rsa_pkcs1_encode_sha256(hash, em.data(), em.size())) return ret;
    return private_op(state, em.data(), sig);
}

// The length is read now, so load the key first; a signer made earlier would keep the old length.
zet_signer zet_file_signer::signer(const uint8_t* verifier_key)
{
    return {.length = key_->len,
            .public_key = key_,
            .verifier_key = verifier_key,
            .sign_sha256 = sign_op,
            .raw_private = private_op,
            .state = this};
}

// The length comes from the public key, and the token is only borrowed through its address.
zet_signer zet_token_signer(zet_pkcs11_key& token, mbedtls_rsa_context* public_key, const uint8_t* verifier_key)
{
    return {.length = public_key->len,
            .public_key = public_key,
            .verifier_key = verifier_key,
            .sign_sha256 = token_sign,
            .raw_private = token_private,
            .state = &token};
}

zet_signer zet_external_key_signer(zet_external_key& key, mbedtls_rsa_context* public_key, const uint8_t* verifier_key)
{
    return {.length = public_key->len,
            .public_key = public_key,
            .verifier_key = verifier_key,
            .sign_sha256 = external_sign,
            .raw_private = external_private,
            .state = &key};
}
