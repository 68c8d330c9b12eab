// SPDX-License-Identifier: Apache-2.0
// --keysig / --keysig3: the signed keymax from up to four root and four user keys; --keybnd /
// --keybnd3: bind a user key, its signed keymax and an AES key into a key package.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands/key_sources.h"
#include "commands/key_commands.h"
#include "format/key_file.h"
#include "format/key_package.h"
#include "format/key_record.h"
#include "format/keymax.h"
#include "format/keymax_request.h"
#include "keys/keys_errors.h"
#include "keys/output_proof.h"
#include "keys/pkcs11_signer.h"
#include "keys/rsa_key.h"
#include "format/standard_key_file.h"
#include "crypto/crypto.h"
#include "util/failure.h"
#include "util/file_handle.h"
#include "util/input_file.h"
#include "util/options.h"
#include "util/output_file.h"
#include "util/run_inputs.h"
#include "util/fill_source.h"
#include "util/test_hooks.h"

namespace {

// A signature file is never near this long; a larger one is refused before it is read.
constexpr long long signature_file_max = 65536;

// The first step of an offline signature: the keymax with its signature slot zero, written into
// the request beside what a signer elsewhere needs. The signing key's public half is all that is
// used; a complete key file is taken too, its private numbers left alone.
// A signed keymax is proven whole before it is written, however it was signed: one that does not
// verify bricks every device whose eFuses are burnt from it.
int prove_and_write_keymax(std::vector<uint8_t>& signed_keymax, const char* output)
{
    ZET_TEST_HOOK(zet_output_fault::damage(signed_keymax));
    if (zet_keymax_check(signed_keymax, output) != 0)
        return zet_output_unproven(ZET_E_KEYSIG_UNPROVEN, zet_failure().what, output);
    zet_output_file out;
    if (int ret = out.open(output, zet_output_mode::normal, ZET_E_KEYSIG_OUTPUT)) return ret;
    if (int ret = out.write(signed_keymax.data(), signed_keymax.size())) return ret;
    return out.commit();
}

// What the keymax builder refused, in the words of the log line earlier releases printed.
void say_build_failure(int ret, const zet_reporter& reporter)
{
    if (ret == ZET_E_KEYSIG_KEY_RECORD)
        reporter.say("zet log : no key record can be built from key file %s!\n", zet_failure().path.c_str());
    else if (ret == ZET_E_KEYMAX_SIGN_BLOCK)
        reporter.say("zet log : fatal error! block here...\n");
}

int write_request(zet_keysig_request& request, const char* skey_name, const char* name, int generation,
                  const zet_reporter& reporter)
{
    std::vector<uint8_t> unsigned_keymax;
    if (int ret = zet_keymax_build_unsigned(request, zet_run_fill_source(), unsigned_keymax)) {
        say_build_failure(ret, reporter);
        if (ret == ZET_E_MEMBER_NO_MATCH) zet_fail_what(ret, "the signing key is none of the root keys", skey_name);
        return ret;
    }
    const std::string text = zet_keymax_request_text(zet_keymax_request_of(unsigned_keymax, generation));
    // Proven as the second step reads it, so that a request that is written can be signed.
    zet_keymax_request back;
    std::string what;
    if (zet_keymax_request_parse(text, back, what) != 0 || zet_keymax_request_check(back, what) != 0 ||
        back.keymax != unsigned_keymax)
        return zet_output_unproven(ZET_E_KEYSIG_UNPROVEN, what, name);
    zet_output_file out;
    if (int ret = out.open(name, zet_output_mode::normal, ZET_E_KEYREQ_WRITE)) return ret;
    if (int ret = out.write(text.data(), text.size())) return ret;
    return out.commit();
}

// The second step: a signature made elsewhere over a request's digest, checked and put into the
// request's keymax. Nothing but the request and the signature is read, and nothing is drawn.
int sign_from_request(const char* const path[keysig_slot::count], int generation)
{
    using namespace keysig_slot;
    for (int i = rkey1; i <= skey; ++i)
        if (path[i])
            return zet_fail_what(ZET_E_KEYREQ_OPTIONS,
                                 "the keys come from the request: --signature takes no key option",
                                 std::string("--") + keysig_options[i].name);
    if (!path[request]) return zet_missing_option(ZET_E_KEYREQ_OPTIONS, "request");
    if (!path[output]) return zet_fail_what(ZET_E_KEYSIG_NO_SKEY, "--output is missing");
    // The request is an output of the first step, so the parser does not list it as an input.
    zet_run_input_add("--request", path[request]);

    std::vector<uint8_t> bytes;
    if (int ret = zet_read_file(path[request], bytes, keymax_request::text_max, ZET_E_KEYREQ_READ)) return ret;
    zet_keymax_request req;
    std::string what;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (int ret = zet_keymax_request_parse(text, req, what))
        return zet_fail_what(ret, "not a keymax request: " + what, path[request]);
    if (req.generation != generation)
        return zet_fail_what(ZET_E_KEYREQ_GENERATION,
                             std::string("the request was made by --keysig") + (req.generation == 3 ? "3" : "") +
                                 ", which must sign it",
                             path[request]);
    if (int ret = zet_keymax_request_check(req, what)) return zet_fail_what(ret, what, path[request]);

    std::vector<uint8_t> sig, signed_keymax;
    if (int ret = zet_read_file(path[signature], sig, signature_file_max, ZET_E_KEYREQ_SIG_READ)) return ret;
    if (int ret = zet_keymax_request_sign(req, sig, signed_keymax, what))
        return zet_fail_what(ret, what, path[signature]);
    return prove_and_write_keymax(signed_keymax, path[output]);
}

int illegal_input(int slot, const zet_reporter& reporter)
{
    reporter.say("zet log: error! v3 Illegal input %s\n", keybnd_options[slot].name);
    return ZET_E_KEYBND_INPUT;
}

}  // namespace

namespace {

int key_sig(const zet_command_line& line, int generation, const zet_reporter& reporter)
{
    using namespace keysig_slot;
    if (line.argc < 8) return ZET_E_KEYSIG_ARGS;
    const char* path[count];
    if (int ret = line.parse(path)) return ret;
    if (path[signature]) return sign_from_request(path, generation);
    if (path[request] && path[output])
        return zet_fail_what(ZET_E_KEYREQ_OPTIONS,
                             "--request without --signature writes the request only: --output belongs to the "
                             "step that takes the signature",
                             "--output");

    std::vector<uint8_t> keys[keymax::records * 2];
    zet_keysig_request request;
    for (int i = rkey1; i <= ukey4; ++i) {
        // Missing keys of a matrix repeat its first key.
        const bool root = i < ukey1;
        if (!path[i]) path[i] = path[root ? rkey1 : ukey1];
        if (!path[i]) {
            reporter.say("zet log: error! Illegal key file (null)\n");
            return zet_fail_what(ZET_E_KEYSIG_KEY_FILE, "--rkey1 or --ukey1 is missing");
        }
        // A standard key file that cannot be used keeps its own code and reason.
        if (int ret = zet_key_file_read_any(path[i], keys[i], ZET_E_KEYSIG_KEY_FILE)) {
            reporter.say("zet log: error! Illegal key file %s\n", path[i]);
            return ret;
        }
        request.keys[i] = keys[i];
        request.names[i] = path[i];
    }
    if (!path[skey]) return zet_fail_what(ZET_E_KEYSIG_NO_SKEY, "--skey is missing");
    if (!path[output] && !path[keysig_slot::request])
        return zet_fail_what(ZET_E_KEYSIG_NO_SKEY, "--output is missing");

    zet_key_file signing_key;
    if (zet_is_pkcs11_uri(path[skey])) {
        if (int ret = signing_key.load_token(path[skey])) return ret;
    } else {
        std::vector<uint8_t> skey_bytes;
        if (int ret = zet_key_file_read_any(path[skey], skey_bytes, ZET_E_KEYMAX_SIGN_KEY_LOAD)) return ret;
        if (int ret = signing_key.load(skey_bytes))
            return zet_key_load_failure(ret, ZET_E_MEMBER_KEY_LOAD, "the key file holds no key that loads", path[skey]);
    }
    request.signing_key = &signing_key;
    if (path[keysig_slot::request])
        return write_request(request, path[skey], path[keysig_slot::request], generation, reporter);
    request.output_name = path[output];

    if (int ret = zet_key_private_check(signing_key, path[skey])) return ret;
    std::vector<uint8_t> signed_keymax;
    if (int ret = zet_keymax_sign(request, zet_run_fill_source(), signed_keymax)) {
        say_build_failure(ret, reporter);
        if (ret == ZET_E_MEMBER_NO_MATCH) zet_fail_what(ret, "the signing key is none of the root keys", path[skey]);
        return ret;
    }
    return prove_and_write_keymax(signed_keymax, path[output]);
}

}  // namespace

int zet_key_sig(const zet_command_line& line, const zet_reporter& reporter) { return key_sig(line, 2, reporter); }

int zet_key_sig_v3(const zet_command_line& line, const zet_reporter& reporter) { return key_sig(line, 3, reporter); }

int zet_key_bnd_v3(const zet_command_line& line, const zet_reporter& reporter)
{
    using namespace keybnd_slot;
    const char* path[count];
    if (int ret = line.parse(path)) return ret;
    for (int s : {ukey, rootkeymax}) {
        if (!path[s]) {
            illegal_input(s, reporter);
            return zet_fail_what(ZET_E_KEYBND_INPUT, std::string("--") + keybnd_options[s].name + " is missing");
        }
    }
    zet_fill_source& fill = zet_run_fill_source();
    std::vector<uint8_t> ukey_file, keymax_file;
    // A user key in a token goes into the package as a public-key file that names it by its URI.
    const bool in_token = zet_is_pkcs11_uri(path[ukey]);
    zet_key_file token_key;
    if (in_token) {
        if (!path[output])
            return zet_fail_what(ZET_E_P11_PACKAGE_OUTPUT,
                                 "a package whose user key is in a token needs its name from --output", path[ukey]);
        if (int ret = token_key.load_token(path[ukey])) return ret;
        if (int ret = zet_token_key_part(token_key.token()->modulus(), token_key.token()->exponent(), path[ukey], ukey_file))
            return ret;
    } else if (int ret = zet_key_file_read_any(path[ukey], ukey_file, ZET_E_KEYBND_INPUT)) {
        illegal_input(ukey, reporter);
        return ret;
    }
    // Nothing larger than a signed keymax is read; the membership check refuses other sizes.
    if (zet_read_file(path[rootkeymax], keymax_file, keymax::signed_file_size, ZET_E_KEYBND_INPUT) != 0)
        return illegal_input(rootkeymax, reporter);
    // A signed keymax is checked whole before the user key is looked for in it.
    if (keymax_file.size() == keymax::signed_file_size) {
        if (int ret = zet_keymax_check(keymax_file, path[rootkeymax])) return ret;
    }
    // A public key alone with a signer program set is opened through it now, so that its self-test
    // signs there.
    zet_key_file file_key;
    const bool external = !in_token && zet_private_key_elsewhere(ukey_file);
    if (external) {
        if (int ret = file_key.load(ukey_file)) return zet_key_load_failure(ret, ret, "the user key does not load", path[ukey]);
    }
    zet_key_file* opened = in_token ? &token_key : external ? &file_key : nullptr;
    if (int ret = zet_keymax_lists_key(keymax_file, ukey_file, keymax::user, nullptr, fill, opened)) {
        if (ret == ZET_E_MEMBER_NO_MATCH)
            return zet_fail_what(ret, "the keymax does not list the user key", path[rootkeymax]);
        if (ret == ZET_E_MEMBER_KMX_SIZE)
            return zet_fail_what(ret,
                                 "not a keymax: expected 416 or 2264 bytes, found " + std::to_string(keymax_file.size()),
                                 path[rootkeymax]);
        return zet_key_load_failure(ret, ret, "the user key cannot go into a package", path[ukey]);
    }

    // A package must carry a signed keymax: the unsigned pair would put the AES key where
    // readers do not look for it.
    if (keymax_file.size() != key_package::keymax_size) {
        reporter.say("zet log : --rootkeymax [%s] is not a signed keymax of %zu bytes!\n", path[rootkeymax],
               key_package::keymax_size);
        return zet_fail_what(ZET_E_KEYBND_KEYMAX_FORM, "not a signed keymax (2264 bytes)", path[rootkeymax]);
    }
    // The user key as a package holds it: 4680 bytes of a binary key file. Three-number files are
    // zero-filled (the reader then takes N, E and D from the same slots); a package gives its key part.
    // A text key file has no binary form a package could carry.
    if (!zet_key_file_is_binary((long long)ukey_file.size())) {
        reporter.say("zet log : --ukey [%s] is not a binary key file of 1696, 1920, 4680 or 6976 bytes!\n", path[ukey]);
        return zet_fail_what(ZET_E_KEYBND_UKEY_FORM, "not a binary key file of 1696, 1920, 4680 or 6976 bytes",
                             path[ukey]);
    }
    if (!in_token && !external) {
        if (int ret = file_key.load(ukey_file)) return zet_fail_what(ret, "the user key does not load", path[ukey]);
    }
    if (int ret = zet_key_private_check(in_token ? token_key : file_key, path[ukey])) return ret;
    std::vector<uint8_t> key_part(key_package::key_size, 0);
    std::copy_n(ukey_file.begin(), std::min(ukey_file.size(), key_package::key_size), key_part.begin());

    uint8_t aes[key_package::aes_size];
    if (zet_keygrade_random(aes, sizeof aes) != 0) return ZET_E_KEYBND_AES_DRAW;

    // A name made of the inputs' names goes beside the user key (its path, extended): whatever
    // folders the others lie in, the name is one that can be created.
    const std::string made = std::string(path[ukey]) + "-" + zet_base_name(path[rootkeymax]) + "-";
    std::string name;
    if (path[output]) {
        name = path[output];
    } else if (path[aeskey]) {
        name = made + zet_base_name(path[aeskey]) + ".key";
    } else {
        char random[8];
        int a = fill.next_byte(), b = fill.next_byte();
        snprintf(random, sizeof random, "%02X-%02X", a, b);
        name = made + random + ".key";
    }

    // An AES key source that was named but cannot be used must not quietly become a random key:
    // every image signed with the package would then be encrypted with a key no device holds.
    if (path[aeskey]) {
        if (int ret = zet_aes_key_file_read(path[aeskey], aes, ZET_E_KEYBND_AES_FILE, ZET_E_KEYBND_AES_FILE)) {
            reporter.say(
                "zet log : --aeskey [%s] is not a readable AES key file of 32 bytes or key package of 6976 bytes!\n",
                path[aeskey]);
            return ret;
        }
    }
    for (int s : {ukey, rootkeymax, aeskey}) {
        if (int ret = zet_check_output_not_input(name.c_str(), path[s])) return ret;
    }

    // The package is proven as every signing command will take it: loaded from its own bytes and
    // checked whole, and carrying the AES key chosen for it.
    zet_key_package package;
    package.bytes = key_part;
    package.bytes.insert(package.bytes.end(), keymax_file.begin(), keymax_file.end());
    package.bytes.insert(package.bytes.end(), aes, aes + sizeof aes);
    ZET_TEST_HOOK(zet_output_fault::damage(package.bytes));
    // A token key is proven through the session already open: the package keeps no PIN to open it again with.
    if (package.user_key.load(package.bytes, !in_token) != 0 || (in_token && package.user_key.take_token(token_key) != 0))
        return zet_output_unproven(ZET_E_KEYBND_UNPROVEN, "its user key does not load", name);
    if (zet_key_package_verify(package, name) != 0)
        return zet_output_unproven(ZET_E_KEYBND_UNPROVEN, zet_failure().what, name);
    const auto bytes = std::span<const uint8_t>(package.bytes);
    if (!std::equal(key_part.begin(), key_part.end(), bytes.begin()) ||
        !std::equal(keymax_file.begin(), keymax_file.end(), bytes.begin() + key_package::keymax_offset) ||
        !std::equal(aes, aes + sizeof aes, bytes.begin() + key_package::aes_offset))
        return zet_output_unproven(ZET_E_KEYBND_UNPROVEN, "its parts are not the user key, keymax and AES key given",
                                   name);
    zet_output_file out;
    if (int ret = out.open(name, zet_output_mode::secret, ZET_E_KEYBND_OPEN)) return ret;
    if (int ret = out.write(package.bytes.data(), package.bytes.size())) return ret;
    if (!package.bytes.empty()) explicit_bzero(package.bytes.data(), package.bytes.size());
    return out.commit();
}

// The second-generation binder takes the same options and makes the same package.
int zet_key_bnd(const zet_command_line& line, const zet_reporter& reporter) { return zet_key_bnd_v3(line, reporter); }
