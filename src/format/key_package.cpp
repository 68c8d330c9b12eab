// SPDX-License-Identifier: Apache-2.0
// Checking a key package and the keys of a signing command before they are used: in memory, so a
// package on a read-only mount checks as any other and its private numbers never leave the
// process. And what --info says of a package.
#include "format/key_package.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "crypto/crypto.h"
#include "format/key_file.h"
#include "keys/keys_errors.h"
#include "keys/pkcs11_signer.h"
#include "keys/rsa_key.h"
#include "util/failure.h"

static_assert(zet_aes_key_file_size == key_package::aes_size, "an AES key file holds the key a package holds");
static_assert(key_file::package_size == long(key_package::size) &&
                  key_package::key_size == size_t(key_file::eight_number_size),
              "a key package starts with an eight-number key file");

namespace {

// A part the package is too short to hold is empty, so the checks below refuse it.
std::span<const uint8_t> part(std::span<const uint8_t> package, size_t offset, size_t count)
{
    return package.size() >= offset + count ? package.subspan(offset, count) : std::span<const uint8_t>();
}

std::string expected_found(const char* what, uint64_t expected, uint64_t found)
{
    return std::string(what) + ": expected " + std::to_string(expected) + ", found " + std::to_string(found);
}

}  // namespace

int zet_key_private_check(zet_key_file& key, const std::string& name)
{
    const zet_signer signer = key.signer();
    if (!key.key() || signer.length < 2)
        return zet_fail_what(ZET_E_KEY_NOT_PRIVATE, "the key file holds no key", name);
    // Numbers that passed the library's consistency check as the key loaded (N = PQ, DE = 1 modulo
    // P-1 and Q-1, the CRT values) are one key pair; the rest are proven by one seal, which the
    // signer opens again with the public key, of a fixed block below N (its first byte is zero) so
    // that nothing is drawn.
    if (key.fast()) return 0;
    std::vector<uint8_t> block(signer.length), done(signer.length);
    for (size_t i = 1; i < block.size(); ++i) block[i] = uint8_t(0xA5 ^ (i * 29));
    // A key in a token or behind a signer program is proven by a signature over the block, which
    // every such key makes (one allowed to sign only refuses the raw seal); the holder's refusal
    // has said why, and is no sign of numbers of different keys.
    if (key.private_elsewhere()) {
        uint8_t digest[32];
        zet_sha256_digest(block.data(), block.size(), digest);
        return signer.sign(digest, done.data());
    }
    if (signer.seal_block(block.data(), done.data()) != 0)
        return zet_fail_what(ZET_E_KEY_NOT_PRIVATE,
                             "not a private key: its private numbers do not undo its public key (a public-key file, "
                             "or numbers of different keys)",
                             name);
    return 0;
}

int zet_signing_keys_check(zet_key_file& key, const std::string& key_name, std::span<const uint8_t> keymax,
                           const std::string& keymax_name)
{
    if (int ret = zet_keymax_check(keymax, keymax_name)) return ret;
    // A key file no record can be built from (text, three numbers) cannot be listed, nor can it
    // sign: the record builder of the signing step refuses it with its own message.
    if (zet_matrix_lists_key_record(zet_keymax_matrix(keymax, keymax::user), key.bytes()) == ZET_E_MEMBER_NO_MATCH)
        return zet_fail_what(ZET_E_KMX_USER_NOT_LISTED,
                             key_name == keymax_name ? "the keymax does not list the package's user key"
                                                     : "the keymax does not list the user key " + key_name,
                             keymax_name);
    return zet_key_private_check(key, key_name);
}

int zet_key_package_verify(zet_key_package& package, const std::string& name)
{
    if (package.bytes.size() != key_package::size)
        return zet_fail_what(ZET_E_MEMBER_KMX_SIZE,
                             expected_found("not a key package: size", key_package::size, package.bytes.size()), name);
    return zet_signing_keys_check(package.user_key, name, package.keymax(), name);
}

int zet_signing_key_file_check(zet_key_file& key, const std::string& name)
{
    if (key.bytes().size() != key_package::size) return zet_key_private_check(key, name);
    const auto keymax = std::span<const uint8_t>(key.bytes()).subspan(key_package::keymax_offset, key_package::keymax_size);
    return zet_signing_keys_check(key, name, keymax, name);
}

int zet_key_source_check(std::span<const uint8_t> key_file, const std::string& name)
{
    if (key_file.size() != key_package::size) return 0;
    zet_key_package package;
    package.bytes.assign(key_file.begin(), key_file.end());
    if (int ret = package.user_key.load(package.bytes))
        return zet_key_load_failure(ret, ret, "the key package holds no key that loads", name);
    return zet_key_package_verify(package, name);
}

int zet_key_package_check(std::span<const uint8_t> package, const std::string& name, zet_fill_source& fill,
                          const zet_reporter& reporter, zet_key_file* user_key)
{
    fill.at(zet_draw_point::key_package_check);

    const auto key_part = part(package, key_package::key_offset, key_package::key_size);
    const auto keymax_part = part(package, key_package::keymax_offset, key_package::keymax_size);
    if (zet_keymax_lists_second_generation_key(keymax_part, key_part, keymax::user, fill) == 0) {
        reporter.say("zet log : ERROR ! key file [%s] is v2 but used as v3!\n", name.c_str());
        return zet_fail_what(ZET_E_PACKAGE_CHECK_SECOND_GEN, "the package's keymax holds second-generation digests", name);
    }
    int ret = zet_keymax_lists_key(keymax_part, key_part, keymax::user, nullptr, fill, user_key);
    switch (ret) {
    case 0: return 0;
    case ZET_E_MEMBER_NO_MATCH: return zet_fail_what(ret, "the keymax does not list the package's user key", name);
    case ZET_E_MEMBER_KMX_SIZE: return zet_fail_what(ret, "not a key package (6976 bytes)", name);
    case ZET_E_MEMBER_KEY_LOAD:
    case ZET_E_MEMBER_KEY_RECORD: return zet_fail_what(ret, "the package holds no user key that loads", name);
    default: return zet_key_load_failure(ret, ret, "the package's user key fails its self-test", name);
    }
}

int zet_key_package_take(zet_key_package& out, const std::string& name, int code, zet_fill_source& fill,
                         const zet_reporter& reporter)
{
    if (out.bytes.size() != key_package::size)
        return zet_fail_what(code, "not a key package (" + std::to_string(key_package::size) + " bytes)", name);
    // A user key in a token (or behind a signer program) is opened first, so that the package's
    // self-test runs through it; opening draws nothing, so the numbers drawn are those of a package
    // that holds its key.
    const bool in_token = zet_private_key_elsewhere(out.bytes);
    if (in_token) {
        if (int ret = out.user_key.load(out.bytes)) return zet_key_load_failure(ret, ret, "the package's user key does not load", name);
    }
    if (int ret = zet_key_package_check(out.bytes, name, fill, reporter, in_token ? &out.user_key : nullptr)) return ret;
    if (!in_token) {
        if (int ret = out.user_key.load(out.bytes)) return zet_fail_what(ret, "the package's user key does not load", name);
    }
    return zet_key_package_verify(out, name);
}

int zet_aes_key_of(std::span<const uint8_t> source, const std::string& name, uint8_t key[key_package::aes_size],
                   int size_code)
{
    if (source.size() != key_package::aes_size && source.size() != key_package::size)
        return zet_fail_what(size_code,
                             "not an AES key: expected 32 or " + std::to_string(key_package::size) + " bytes, found " +
                                 std::to_string(source.size()),
                             name);
    // A package is taken for its AES key, but its keymax must still be one a device boots with.
    if (source.size() == key_package::size) {
        if (int ret = zet_keymax_check(source.subspan(key_package::keymax_offset, key_package::keymax_size), name))
            return ret;
    }
    std::copy_n(source.end() - long(key_package::aes_size), key_package::aes_size, key);
    return 0;
}

void zet_key_package_describe(std::span<const uint8_t> file, zet_info_report& r, zet_fill_source& fill)
{
    r.kind = "key-package";
    r.part("user key", key_package::key_offset, key_package::key_size);
    r.part("keymax", key_package::keymax_offset, key_package::keymax_size);
    r.part("AES key", key_package::aes_offset, key_package::aes_size);
    const auto kmx = file.subspan(key_package::keymax_offset, key_package::keymax_size);
    zet_info_keys own;
    own.keymax = kmx;
    zet_key_file_describe_key(file, {"key-package", true, true, zet_check_private}, "user", own, r);
    zet_info_key aes;
    aes.role = "aes";
    aes.fingerprint = zet_info_sha256_hex(file.data() + key_package::aes_offset, key_package::aes_size);
    r.keys.push_back(aes);
    zet_info_describe_keymax(kmx, "keymax ", r);
    // The membership check of the signers, without the package check's message on stdout. The
    // keymax lists the key by the digest of one generation (the second's covers only the modulus
    // and the exponent), which tells the package's generation; the signers take only the third.
    const auto user_key = file.first(key_package::key_size);
    // A token key's self-test needs the token, which --info leaves shut: its listing is read from
    // the position its record digest has in the user matrix.
    const bool in_token = !zet_token_reference(user_key).empty();
    const auto user = std::find_if(r.keys.begin(), r.keys.end(), [](const zet_info_key& k) { return k.role == "user"; });
    const bool listed_by_digest = user != r.keys.end() && user->position.rfind("user ", 0) == 0;
    const int listed = in_token ? (listed_by_digest ? 0 : ZET_E_MEMBER_NO_MATCH)
                                : zet_keymax_lists_key(kmx, user_key, keymax::user, nullptr, fill);
    r.check("user key listed in the keymax's user matrix", listed);
    if (listed == 0) {
        r.generation = 3;
    } else if (zet_keymax_lists_second_generation_key(kmx, user_key, keymax::user, fill) == 0) {
        r.generation = 2;
        r.field("note", "the keymax lists the user key by its second-generation digest only, which the signers refuse");
    }
    zet_failure_clear();
}
