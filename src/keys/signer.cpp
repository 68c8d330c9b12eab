// SPDX-License-Identifier: Apache-2.0
#include "keys/signer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "keys/external_signer.h"
#include "keys/keys_errors.h"
#include "keys/pkcs11_signer.h"
#include "keys/standard_key.h"
#include "crypto/crypto.h"
#include "util/failure.h"
#include "util/file_handle.h"
#include "util/le_bytes.h"
#include "util/test_hooks.h"
#include "crypto/rsa_verify.h"

// The private-key operation of a key whose CRT numbers are consistent (mbedtls_rsa_check_privkey
// passes), computed by libcrypto's constant-time CRT code, which is several times faster than the
// big-number code the rest of the key work uses and gives the same result. Made once per key.
struct zet_rsa_fast {
    EVP_PKEY* pkey = nullptr;
    size_t len = 0;
    ~zet_rsa_fast() { EVP_PKEY_free(pkey); }
};

namespace {

// Null when the key's numbers do not fit or setup fails.
zet_rsa_fast* make_fast(const mbedtls_rsa_context* key)
{
    if (!key || key->len == 0 || mbedtls_rsa_check_privkey(key) != 0) return nullptr;
    const auto numbers = zet_rsa_numbers(key);
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
                           OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    BIGNUM* bn[8] = {};
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    bool ok = bld != nullptr;
    for (int i = 0; ok && i < 8; ++i) {
        std::vector<uint8_t> be(mbedtls_mpi_size(numbers[i]) ? mbedtls_mpi_size(numbers[i]) : 1);
        ok = mbedtls_mpi_write_binary(numbers[i], be.data(), be.size()) == 0 &&
             (bn[i] = BN_bin2bn(be.data(), int(be.size()), nullptr)) != nullptr &&
             OSSL_PARAM_BLD_push_BN(bld, names[i], bn[i]) == 1;
        explicit_bzero(be.data(), be.size());
    }
    OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
    EVP_PKEY_CTX* ctx = params ? EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr) : nullptr;
    EVP_PKEY* pkey = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params) != 1)
        pkey = nullptr;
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
    if (!fast || !in || !out) return ZET_E_RSA_NO_KEY;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, fast->pkey, nullptr);
    size_t got = fast->len;
    std::vector<uint8_t> result(fast->len);
    bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
              EVP_PKEY_sign(ctx, result.data(), &got, in, fast->len) == 1 && got == fast->len;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return ZET_E_RSA_PRIVATE;
    memcpy(out, result.data(), fast->len);
    return 0;
}

int file_private(void* state, const uint8_t* in, uint8_t* out)
{
    auto* file = static_cast<zet_key_file*>(state);
    if (file->fast()) return fast_private(file->fast(), in, out);
    return zet_rsa_private(file->key(), file->exponent_form(), in, out);
}

int file_sign(void* state, const uint8_t hash[32], uint8_t* sig)
{
    std::vector<uint8_t> em(static_cast<zet_key_file*>(state)->length());
    if (int ret = zet_rsa_pkcs1_encode_sha256(hash, em.data(), em.size())) return ret;
    return file_private(state, em.data(), sig);
}

int token_private(void* state, const uint8_t* in, uint8_t* out)
{
    return static_cast<zet_pkcs11_key*>(state)->raw_private(in, out);
}

int token_sign(void* state, const uint8_t hash[32], uint8_t* sig)
{
    return static_cast<zet_pkcs11_key*>(state)->sign_digest(hash, sig);
}

int external_private(void* state, const uint8_t* in, uint8_t* out)
{
    return static_cast<zet_external_key*>(state)->raw_private(in, out);
}

int external_sign(void* state, const uint8_t hash[32], uint8_t* sig)
{
    return static_cast<zet_external_key*>(state)->sign_digest(hash, sig);
}

// One number slot of a key file: `be` little-endian, its 32-bit word count behind, zero filler
// (nothing is drawn: the slot is made again for every run that opens the key).
void put_slot(uint8_t* slot, const std::vector<uint8_t>& be)
{
    for (size_t i = 0; i < be.size() && i < key_slot::number_bytes; ++i) slot[i] = be[be.size() - 1 - i];
    put_le32(slot + key_slot::words, uint32_t((be.size() + 3) / 4));
}

// True when the loaded N and E are the token key's.
bool same_public_key(mbedtls_rsa_context* key, const zet_pkcs11_key& token)
{
    std::vector<uint8_t> n(token.length()), e(token.exponent().size());
    return key->len == token.length() && zet_mpi_write_be(&key->N, n.data(), n.size()) == 0 &&
           zet_mpi_write_be(&key->E, e.data(), e.size()) == 0 && n == token.modulus() && e == token.exponent();
}

constexpr size_t info_at = key_file::eight_number_read;

// The attributes a package never keeps: a PIN is never written to a file, and the module to load is
// the machine's choice (ZET_PKCS11_MODULE or p11-kit's registered modules), never the file's.
bool kept_in_package(const std::string& item)
{
    return !item.empty() && item.rfind("pin-value=", 0) != 0 && item.rfind("module-path=", 0) != 0;
}

// `items` (joined by `sep`) without those a package never keeps.
std::string package_items(const std::string& items, char sep)
{
    std::string kept;
    for (size_t from = 0; from < items.size();) {
        size_t end = items.find(sep, from);
        if (end == std::string::npos) end = items.size();
        const std::string item = items.substr(from, end - from);
        if (kept_in_package(item)) kept += (kept.empty() ? "" : std::string(1, sep)) + item;
        from = end + 1;
    }
    return kept;
}

// What a package keeps of a URI.
std::string package_uri(const std::string& uri)
{
    const size_t scheme = std::string("pkcs11:").size();
    const size_t q = uri.find('?');
    const std::string path = package_items(uri.substr(scheme, q == std::string::npos ? std::string::npos : q - scheme), ';');
    const std::string query = q == std::string::npos ? "" : package_items(uri.substr(q + 1), '&');
    return uri.substr(0, scheme) + path + (query.empty() ? "" : "?" + query);
}

// The public key in the form the verifier of src/verify takes, so that every result is opened by
// arithmetic of its own and not by the libraries that made it. Only the key lengths the formats
// sign with have that form: empty for any other length, for an E that is not a positive 32-bit
// number, or for an even N.
std::vector<uint8_t> make_verifier_key(const mbedtls_rsa_context* key)
{
    const size_t len = key->len;
    if (len != 128 && len != 256 && len != 512) return {};
    std::vector<uint8_t> vk(verifier_key::size, 0);
    uint8_t e[4];
    uint32_t n0inv = 0;
    if (zet_mpi_write_le(&key->N, vk.data() + verifier_key::modulus, len) != 0 ||
        zet_mpi_write_le(&key->E, e, sizeof e) != 0 || get_le32(e) == 0 || get_le32(e) > 0x7FFFFFFFu ||
        zet_rsa_montgomery(vk.data() + verifier_key::modulus, len, vk.data() + verifier_key::rr, &n0inv) != 0)
        return {};
    put_le32(vk.data() + verifier_key::exponent, get_le32(e));
    put_le32(vk.data() + verifier_key::n0inv, n0inv);
    put_le32(vk.data() + verifier_key::words, uint32_t(len / 4));
    return vk;
}

constexpr const char* unprovable =
    "a result that cannot be proven (the verifier takes 1024-, 2048- and 4096-bit keys with an odd modulus and "
    "a public exponent below 2^31)";
constexpr const char* mismatch = " (the key's private and public parts do not match, or the machine computed it wrongly)";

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

int zet_key_load_failure(int ret, int code, const std::string& what, const std::string& name)
{
    return zet_is_key_holder_failure(ret) || zet_is_standard_key_failure(ret) ? ret : zet_fail_what(code, what, name);
}

bool zet_public_key_only(std::span<const uint8_t> key_file)
{
    if (key_file.size() != size_t(key_file::eight_number_size) && key_file.size() != size_t(key_file::package_size)) return false;
    const uint8_t* first = key_file.data() + 2 * key_slot::size;
    for (int i = 3; i < 8; ++i)
        if (memcmp(first, key_file.data() + i * key_slot::size, key_slot::size) != 0) return false;
    return true;
}

bool zet_private_key_elsewhere(std::span<const uint8_t> key_file, const zet_external_signer_config& signer)
{
    return !zet_token_reference(key_file).empty() || (signer.set() && zet_public_key_only(key_file));
}

int zet_signer::sign(const uint8_t hash[32], uint8_t* sig) const
{
    std::vector<uint8_t> made(length);
    if (int ret = sign_sha256(state, hash, made.data())) return ret;
    ZET_TEST_HOOK(zet_signer_fault::strike(made.data(), made.size()));
    uint32_t ws[verifier_key::max_workspace_words];
    if (!verifier_key) return unproven(length, unprovable);
    if (rsa_verify(verifier_key, made.data(), hash, ws) != 1)
        return unproven(length, std::string("a signature that does not verify under its public key") + mismatch);
    memcpy(sig, made.data(), length);
    return 0;
}

int zet_signer::seal_block(const uint8_t* in, uint8_t* out) const
{
    std::vector<uint8_t> made(length);
    if (int ret = raw_private(state, in, made.data())) return ret;
    ZET_TEST_HOOK(zet_signer_fault::strike(made.data(), made.size()));
    uint8_t opened[verifier_key::max_block];
    uint32_t ws[verifier_key::max_workspace_words];
    if (!verifier_key || length > sizeof opened) return unproven(length, unprovable);
    memcpy(opened, made.data(), length);
    if (mod_pow_F4(verifier_key, opened, ws) != 0 || memcmp(opened, in, length) != 0)
        return unproven(length, std::string("a sealed block that does not open back to its input under its public key") +
                                    mismatch);
    memcpy(out, made.data(), length);
    return 0;
}

zet_key_file::~zet_key_file() { delete fast_; }

int zet_key_file::load(std::span<const uint8_t> bytes, bool open_token, const zet_external_signer_config& signer)
{
    token_.reset();
    external_.reset();
    bytes_.assign(bytes.begin(), bytes.end());
    binary_ = false;
    crt_ = false;
    int ret = zet_rsa_load_key_bytes(key_.get(), bytes_.data(), bytes_.size(), &binary_);
    // A binary key file is defined to compute input^D mod N. When it also carries consistent CRT
    // numbers the CRT computation gives the same result at a quarter of the cost; a file whose
    // P, Q or CRT values do not fit N and D keeps the plain exponentiation.
    if (ret == 0 && binary_) crt_ = mbedtls_rsa_check_privkey(key_.get()) == 0;
    delete fast_;
    fast_ = ret == 0 && (crt_ || !binary_) ? make_fast(key_.get()) : nullptr;
    verifier_.clear();
    if (ret != 0 || !open_token) return ret;
    // A file whose token cannot be had failed to load: nothing of its key part stays in use.
    auto refuse = [this](int code) {
        binary_ = crt_ = false;
        delete fast_;
        fast_ = nullptr;
        return code;
    };
    const std::string uri = zet_token_reference(bytes_);
    if (uri.empty() && signer.set() && zet_public_key_only(bytes_)) {
        // The public key alone, with a signer program to make its private results. The program is
        // named by the run's settings only: a key file never chooses what this program runs.
        binary_ = crt_ = false;
        delete fast_;
        fast_ = nullptr;
        verifier_ = make_verifier_key(key_.get());
        auto external = std::make_unique<zet_external_key>();
        if (int failed = external->open(signer, verifier_, length())) return failed;
        external_ = std::move(external);
        return 0;
    }
    if (uri.empty()) return 0;
    // A file that could name the module would choose the code this program loads.
    if (package_uri(uri) != uri)
        return refuse(zet_fail_what(ZET_E_P11_PACKAGE_MODULE,
                                    "the key part's URI names a module-path or a PIN, which a package never holds "
                                    "(the module comes from ZET_PKCS11_MODULE or p11-kit's registered modules)",
                                    uri));
    auto token = std::make_unique<zet_pkcs11_key>();
    if (int failed = token->open(uri)) return refuse(failed);
    if (!same_public_key(key_.get(), *token))
        return refuse(zet_fail_what(ZET_E_P11_PACKAGE_KEY,
                                    "the token's key is not the user key the package holds (another modulus or "
                                    "exponent)",
                                    uri));
    token_ = std::move(token);
    return 0;
}

int zet_key_file::take_token(zet_key_file& from)
{
    if (!from.token_ || zet_token_reference(bytes_).empty() || !same_public_key(key_.get(), *from.token_))
        return zet_fail_what(ZET_E_P11_PACKAGE_KEY, "the token's key is not the user key the package holds",
                             zet_token_reference(bytes_));
    token_ = std::move(from.token_);
    verifier_.clear();
    return 0;
}

int zet_key_file::load_token(const std::string& uri)
{
    auto token = std::make_unique<zet_pkcs11_key>();
    if (int ret = token->open(uri)) return ret;
    std::vector<uint8_t> part;
    // A URI too long for the information block still signs; only a package must hold it.
    if (zet_token_key_part(token->modulus(), token->exponent(), uri, part) != 0) {
        zet_failure_clear();
        std::fill(part.begin() + info_at, part.end(), 0);
    }
    if (int ret = load(part, false)) return ret;
    token_ = std::move(token);
    return 0;
}

int zet_key_file::load_path(const std::string& path, int code, const zet_external_signer_config& signer)
{
    if (zet_is_pkcs11_uri(path)) return load_token(path);
    std::vector<uint8_t> bytes;
    if (int ret = zet_key_file_read_any(path, bytes, code)) return ret;
    int ret = load(bytes, true, signer);
    if (ret && !zet_is_external_signer_failure(ret)) zet_fail_what(ret, "the key file holds no key that loads", path);
    return ret;
}

zet_signer zet_key_file::signer()
{
    if (verifier_.empty()) verifier_ = make_verifier_key(key_.get());
    if (external_)
        return {.length = length(),
                .public_key = key_.get(),
                .verifier_key = verifier_.empty() ? nullptr : verifier_.data(),
                .sign_sha256 = external_sign,
                .raw_private = external_private,
                .state = external_.get()};
    if (token_)
        return {.length = length(),
                .public_key = key_.get(),
                .verifier_key = verifier_.empty() ? nullptr : verifier_.data(),
                .sign_sha256 = token_sign,
                .raw_private = token_private,
                .state = token_.get()};
    return {.length = length(),
            .public_key = key_.get(),
            .verifier_key = verifier_.empty() ? nullptr : verifier_.data(),
            .sign_sha256 = file_sign,
            .raw_private = file_private,
            .state = this};
}

bool zet_same_public_key(zet_key_file& a, zet_key_file& b)
{
    return a.length() != 0 && a.length() == b.length() && mbedtls_mpi_cmp_mpi(&a.key()->N, &b.key()->N) == 0 &&
           mbedtls_mpi_cmp_mpi(&a.key()->E, &b.key()->E) == 0;
}

std::string zet_token_reference(std::span<const uint8_t> key_file)
{
    if (key_file.size() != size_t(key_file::eight_number_size) && key_file.size() != size_t(key_file::package_size)) return {};
    const auto info = key_file.subspan(info_at, key_file::info_block_size);
    const auto end = std::find(info.begin(), info.end(), uint8_t(0));
    const std::string text(info.begin(), end);
    return end != info.end() && zet_is_pkcs11_uri(text) ? text : std::string();
}

int zet_token_key_part(const std::vector<uint8_t>& n, const std::vector<uint8_t>& e, const std::string& uri,
                       std::vector<uint8_t>& part)
{
    part.assign(size_t(key_file::eight_number_size), 0);
    put_slot(part.data(), n);
    put_slot(part.data() + key_slot::size, e);
    const std::string kept = package_uri(uri);
    const unsigned bits = unsigned(8 * n.size());
    char tag[40];
    uint32_t exponent = 0;
    for (uint8_t b : e) exponent = exponent << 8 | b;
    snprintf(tag, sizeof tag, "@@@@RSA%04u#E%04X@k%ue@@@@", bits, unsigned(exponent), bits / 1024);
    if (kept.size() + strlen(tag) + 2 > key_file::info_block_size)
        return zet_fail_what(ZET_E_P11_PACKAGE_URI,
                             "the URI is " + std::to_string(kept.size()) + " characters long; a key part keeps at most " +
                                 std::to_string(key_file::info_block_size - strlen(tag) - 2),
                             uri);
    memcpy(part.data() + info_at, kept.data(), kept.size());
    memcpy(part.data() + info_at + kept.size() + 1, tag, strlen(tag));
    return 0;
}

int zet_key_self_test(zet_key_file& key, zet_fill_source& fill)
{
    if (!key.private_elsewhere()) return zet_rsa_key_check(key.key(), key.binary_form(), zet_check_private, fill);
    const size_t len = key.length();
    if (len == 0 || zet_rsa_test_bytes % len) return ZET_E_VERIFY_KEY_LENGTH;
    // The blocks of zet_rsa_key_verify(), drawn alike, so every number drawn later is the one a
    // key file would give.
    uint8_t in[zet_rsa_test_bytes] = {};
    for (size_t i = 1; i < zet_rsa_test_bytes; ++i) in[i] = i % len == 0 ? 0 : fill.next_byte();
    // The test is a PKCS#1 v1.5 signature over them, opened again with the public key: every token
    // key can sign, where a key allowed to sign only refuses the raw operation (a command that
    // needs that operation is refused by the token at its first seal, with the same reason).
    uint8_t digest[32];
    zet_sha256_digest(in, sizeof in, digest);
    std::vector<uint8_t> sig(len);
    return key.signer().sign(digest, sig.data());
}

int zet_key_require_raw(const zet_key_file& key, const char* operation)
{
    const zet_pkcs11_key* token = key.token();
    if (!token || token->offers_raw()) return 0;
    return zet_fail_what(ZET_E_P11_RAW_NEEDED,
                         std::string("--") + zet_pkcs11_run_word() + " seals " + operation +
                             " with the raw RSA operation (CKM_RSA_X_509), which the token does not offer (the "
                             "commands that only sign work with this key); nothing is written",
                         token->shown());
}
