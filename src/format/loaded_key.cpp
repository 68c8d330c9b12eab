// SPDX-License-Identifier: Apache-2.0
#include "format/loaded_key.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "crypto/crypto.h"
#include "format/standard_key_file.h"
#include "keys/external_signer.h"
#include "keys/keys_errors.h"
#include "keys/pkcs11_signer.h"
#include "util/failure.h"
#include "util/le_bytes.h"

namespace {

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

}  // namespace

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

zet_key_file::~zet_key_file() = default;

int zet_key_file::load(std::span<const uint8_t> bytes, bool open_token, const zet_external_signer_config& signer)
{
    token_.reset();
    external_.reset();
    bytes_.assign(bytes.begin(), bytes.end());
    bool binary = false;
    int ret = zet_rsa_load_key_bytes(key_.get(), bytes_.data(), bytes_.size(), &binary);
    if (ret == 0)
        file_.key_loaded(binary);
    else
        file_.clear();
    verifier_.clear();
    if (ret != 0 || !open_token) return ret;
    // A file whose token cannot be had failed to load: nothing of its key part stays in use.
    auto refuse = [this](int code) {
        file_.clear();
        return code;
    };
    const std::string uri = zet_token_reference(bytes_);
    if (uri.empty() && signer.set() && zet_public_key_only(bytes_)) {
        // The public key alone, with a signer program to make its private results. The program is
        // named by the run's settings only: a key file never chooses what this program runs.
        file_.clear();
        verifier_ = zet_verifier_key_of(key_.get());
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

zet_signer zet_key_file::signer()
{
    if (verifier_.empty()) verifier_ = zet_verifier_key_of(key_.get());
    const uint8_t* verifier = verifier_.empty() ? nullptr : verifier_.data();
    if (external_) return zet_external_key_signer(*external_, key_.get(), verifier);
    if (token_) return zet_token_signer(*token_, key_.get(), verifier);
    return file_.signer(verifier);
}

bool zet_same_public_key(zet_key_file& a, zet_key_file& b) { return zet_rsa_same_public(a.key(), b.key()); }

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
