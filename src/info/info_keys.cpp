// SPDX-License-Identifier: Apache-2.0
// --info of key files, AES keys, keymaxes and key packages.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "info/info_kinds.h"
#include "info/info_errors.h"
#include "format/key_package.h"
#include "format/key_record.h"
#include "keys/keys_errors.h"
#include "keys/rsa_key.h"
#include "keys/signer.h"
#include "keys/standard_key.h"
#include "crypto/crypto.h"
#include "util/failure.h"
#include "util/le_bytes.h"
#include "crypto/rsa_verify.h"
#include "util/fill_source.h"

namespace {

using bytes = std::vector<uint8_t>;

bool starts_with(std::span<const uint8_t> file, const char* text)
{
    const size_t n = strlen(text);
    return file.size() >= n && memcmp(file.data(), text, n) == 0;
}

// An exponent that fits 64 bits, else 0 (printed as null).
uint64_t small_number(const mbedtls_mpi* x)
{
    uint8_t b[8];
    if (mbedtls_mpi_size(x) > sizeof b || mbedtls_mpi_write_binary(x, b, sizeof b) != 0) return 0;
    uint64_t v = 0;
    for (uint8_t c : b) v = v << 8 | c;
    return v;
}

// The private exponent's fingerprint: SHA-256 of its big-endian bytes, which are wiped at once.
std::string private_fingerprint(const mbedtls_mpi* d)
{
    bytes b(mbedtls_mpi_size(d));
    if (b.empty() || mbedtls_mpi_write_binary(d, b.data(), b.size()) != 0) return {};
    std::string hex = zet_info_sha256_hex(b.data(), b.size());
    explicit_bzero(b.data(), b.size());
    return hex;
}

// The third-generation key digest of a binary key file (what a keymax lists it by), or "".
std::string record_digest(std::span<const uint8_t> key_file, uint8_t digest[32])
{
    uint8_t data[key_data::max_block];
    key_record_hdr rec = {};
    zet_build_key_record(zet_key_generation::third, 1, key_file, data, &rec, 0, nullptr);
    explicit_bzero(data, sizeof data);
    if (rec.key_type <= key_type_hash_offset) return {};
    memcpy(digest, rec.body, 32);
    return zet_info_hex(digest, 32);
}

// For forms the record builder does not read (text, PEM, 1920 bytes): the digest of the binary
// form that carries the same N and E, which is all a record holds.
std::string public_digest(const mbedtls_rsa_context* key, uint8_t digest[32])
{
    const size_t words = (mbedtls_mpi_size(&key->N) + 3) / 4;
    if (words == 0 || words > size_t(key_slot::max_words) || mbedtls_mpi_size(&key->E) > 4) return {};
    bytes form(key_file::eight_number_size, 0);
    if (zet_mpi_write_le(&key->N, form.data(), 4 * words) != 0 ||
        zet_mpi_write_le(&key->E, form.data() + key_slot::size, 4) != 0)
        return {};
    put_le32(form.data() + key_slot::words, uint32_t(words));
    put_le32(form.data() + key_slot::size + key_slot::words, 1);
    return record_digest(form, digest);
}

struct key_form {
    const char* kind;
    bool has_e, has_private;
    int mode;  // what zet_rsa_key_check() can prove of this form
};

// The three files of --rsagen share one size: the public file has the same filler block in the
// six slots behind E, the private file filler where E was (no one-word exponent).
key_form eight_number_form(std::span<const uint8_t> file)
{
    const uint8_t* slot = file.data();
    bool filler_tail = true;
    for (int i = 3; i < 8; ++i)
        filler_tail = filler_tail && memcmp(slot + 2 * key_slot::size, slot + i * key_slot::size, key_slot::size) == 0;
    if (filler_tail) return {"key-public", true, false, zet_check_public};
    const uint8_t* e = slot + key_slot::size;
    const bool one_word_e = get_le32(e + key_slot::words) == 1 && (e[0] & 1) && get_le32(e) > 1;
    if (!one_word_e) return {"key-private", false, true, zet_check_private_no_e};
    return {"key-all", true, true, zet_check_private};
}

// Loads the key of a key file and records it with its self-test.
void describe_key_file(std::span<const uint8_t> file, const key_form& form, const char* role,
                       const zet_info_keys& keys, zet_info_report& r)
{
    zet_key_file key;
    // A key that lives in a token is described from the public numbers the file holds; the token
    // is never opened here (no PIN is asked for, nothing is signed).
    const std::string token = starts_with(file, "-----BEGIN") ? std::string() : zet_token_reference(file);
    int ret = starts_with(file, "-----BEGIN") ? zet_pem_load_key_bytes(key.key(), file) : key.load(file, false);
    if (ret != 0) {
        r.check("key loads", ret);
        return;
    }
    zet_info_key k;
    k.role = role;
    k.bits = unsigned(mbedtls_mpi_bitlen(&key.key()->N));
    if (form.has_e) k.exponent = small_number(&key.key()->E);
    if (form.has_private) k.fingerprint = private_fingerprint(&key.key()->D);
    uint8_t digest[32];
    k.digest = record_digest(file, digest);
    if (k.digest.empty() && form.has_e) k.digest = public_digest(key.key(), digest);
    if (!k.digest.empty() && !keys.keymax.empty()) k.position = zet_info_keymax_position(keys.keymax, digest);
    r.keys.push_back(k);
    if (!token.empty()) {
        r.field("token", zet_masked_text(token));
        r.check("key self-test", zet_rsa_key_check(key.key(), key.binary_form(), zet_check_public, zet_run_fill_source()),
                "N and E are a usable public key");
        r.skip("private key in the token", "--info does not open tokens; a signing command checks it there");
        return;
    }
    r.check("key self-test", zet_rsa_key_check(key.key(), key.binary_form(), form.mode, zet_run_fill_source()),
            form.mode == zet_check_public ? "N and E are a usable public key"
                                          : "the private operation undoes the public one");
}

void binary_key_file(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& r)
{
    const bool eight = file.size() == size_t(key_file::eight_number_size);
    const key_form form = eight ? eight_number_form(file) : key_form{"key-three-number", true, true, zet_check_private};
    r.kind = form.kind;
    static const char* const names[8] = {"N", "E", "D", "P", "Q", "DP", "DQ", "QP"};
    const int slots = eight ? 8 : 3;
    for (int i = 0; i < slots; ++i)
        r.part(std::string("number ") + names[i], uint64_t(i) * key_slot::size,
               std::min(uint64_t(key_slot::size), uint64_t(file.size()) - uint64_t(i) * key_slot::size));
    if (eight) r.part("information block", key_file::eight_number_read, key_file::info_block_size);
    describe_key_file(file, form, "key", keys, r);
}

void aes_key_file(std::span<const uint8_t> file, zet_info_report& r)
{
    r.kind = "aes-key";
    r.part("AES-256 key", 0, file.size());
    zet_info_key k;
    k.role = "aes";
    k.fingerprint = zet_info_sha256_hex(file.data(), file.size());
    r.keys.push_back(k);
}

// The AES key block a PEM key file may carry, decoded only to be fingerprinted.
void pem_aes_key(std::span<const uint8_t> file, zet_info_report& r)
{
    const std::string text(file.begin(), file.end());
    const size_t begin = text.find(pem_key::begin_aes);
    if (begin == std::string::npos) return;
    const size_t from = begin + strlen(pem_key::begin_aes);
    const size_t end = text.find(pem_key::end_aes, from);
    if (end == std::string::npos) return;
    std::string base64;
    for (size_t i = from; i < end; ++i)
        if (text[i] != '\n' && text[i] != '\r') base64 += text[i];
    bytes block;
    if (Decrypt(base64.data(), base64.size(), block) != 0 || block.size() < key_package::aes_size) {
        r.check("AES key block", ZET_E_PEM_NO_BLOCK, {});
        return;
    }
    zet_info_key k;
    k.role = "aes";
    k.fingerprint = zet_info_sha256_hex(block.data(), key_package::aes_size);
    r.keys.push_back(k);
    explicit_bzero(block.data(), block.size());
}

bool looks_like_text_key(std::span<const uint8_t> file)
{
    // The text form's first line: "N = " and the modulus in hexadecimal.
    return starts_with(file, "N = ") && file.size() > 4 && isxdigit(file[4]);
}

// The package's user key, described as the key file a package also is.
void package_user_key(std::span<const uint8_t> package, const zet_info_keys& own, zet_info_report& r)
{
    describe_key_file(package, {"key-package", true, true, zet_check_private}, "user", own, r);
}

// A standard key file: decoded as every command decodes it (a passphrase from ZET_KEY_PASSPHRASE_FILE
// or ZET_KEY_PASSPHRASE, never asked for here) and described as the binary key file it becomes.
void standard_key_file(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& r)
{
    std::vector<uint8_t> binary;
    zet_standard_key_about about;
    const int ret = zet_standard_key_file(file, r.file, false, binary, &about);
    const bool is_private = about.is_private || about.encrypted;
    r.kind = is_private ? "standard-private-key" : "standard-public-key";
    r.part(starts_with(file, "-") || isspace(file[0]) ? "PEM text" : "DER", 0, file.size(), about.encrypted);
    if (ret == ZET_E_STD_KEY_NO_PASSPHRASE) {
        zet_failure_clear();
        r.skip("key loads", std::string("the key is encrypted; set ") + zet_key_passphrase_file_env + " or " +
                                zet_key_passphrase_env + " to describe it");
        return;
    }
    if (ret != 0) {
        r.check("key loads", ret);
        zet_failure_clear();
        return;
    }
    const key_form form = is_private ? key_form{"standard-private-key", true, true, zet_check_private}
                                     : key_form{"standard-public-key", true, false, zet_check_public};
    describe_key_file(binary, form, "key", keys, r);
    explicit_bzero(binary.data(), binary.size());
}

}  // namespace

bool zet_info_key_kinds(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& r)
{
    const size_t n = file.size();
    if (n == size_t(key_file::eight_number_size) || n == size_t(key_file::three_number_size) ||
        n == size_t(key_file::three_number_short_size)) {
        binary_key_file(file, keys, r);
        return true;
    }
    if (n == key_package::size && get_le32(file.data() + key_package::keymax_offset + signed_image::front_size) ==
                                      signed_image_magic) {
        zet_key_package_describe(file, r, zet_run_fill_source(), package_user_key);
        return true;
    }
    if (n == key_package::aes_size) {
        aes_key_file(file, r);
        return true;
    }
    if (n == keymax::signed_file_size && get_le32(file.data() + signed_image::front_size) == signed_image_magic &&
        get_le32(file.data() + keymax::signed_file_size - keymax::pair_size) == keymax_magic) {
        zet_keymax_describe(file, keys, r);
        return true;
    }
    // The program's own PEM form shares its first line with PKCS#1: what its own reader takes stays
    // a key-pem; a standard key file (another tool's PEM or DER) is read through libcrypto.
    if (zet_is_standard_key(file) && !starts_with(file, pem_key::begin_aes)) {
        zet_rsa_holder own;
        if (!starts_with(file, pem_key::begin_rsa) || zet_pem_load_key_bytes(own.get(), file) != 0) {
            standard_key_file(file, keys, r);
            return true;
        }
    }
    if (starts_with(file, pem_key::begin_rsa) || starts_with(file, pem_key::begin_aes)) {
        r.kind = "key-pem";
        r.part("PEM text", 0, n);
        if (starts_with(file, pem_key::begin_rsa))
            describe_key_file(file, {"key-pem", true, true, zet_check_private}, "key", keys, r);
        pem_aes_key(file, r);
        return true;
    }
    if (looks_like_text_key(file)) {
        r.kind = "key-text";
        r.part("text", 0, n);
        describe_key_file(file, {"key-text", true, true, zet_check_private}, "key", keys, r);
        return true;
    }
    return false;
}
