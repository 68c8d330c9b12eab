// SPDX-License-Identifier: Apache-2.0
// Handlers of the eFuse pattern commands; each keeps its options and helpers in a namespace of its own.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "commands/key_sources.h"
#include "commands/efuse_commands.h"
#include "format/efuse_pattern.h"
#include "format/efuse_errors.h"
#include "format/bl3x_encrypted.h"
#include "format/key_file.h"
#include "format/key_record.h"
#include "keys/external_signer.h"
#include "keys/output_proof.h"
#include "keys/pkcs11_signer.h"
#include "format/standard_key_file.h"
#include "keys/rsa_key.h"
#include "keys/signer.h"
#include "crypto/crypto.h"
#include "format/key_package.h"
#include "util/failure.h"
#include "util/file_handle.h"
#include "util/input_file.h"
#include "util/le_bytes.h"
#include "util/options.h"
#include "util/output_file.h"
#include "util/fill_source.h"
#include "util/test_hooks.h"

namespace {

// A run's only output: `data` to `path`, opened with `open_code`, written and committed whole.
int write_pattern_file(const std::string& path, std::span<const uint8_t> data, int open_code, int write_code)
{
    zet_output_file out;
    if (int ret = out.open(path, zet_output_mode::secret, open_code, write_code)) return ret;
    if (int ret = out.write(data.data(), data.size())) return ret;
    return out.commit();
}

// zet_check_output_not_input(), whose note names the output and the input.
int check_pattern_output(const std::string& output, const char* input)
{
    return zet_check_output_not_input(output.c_str(), input);
}

/** Modulus length of the device-data key in bytes. */
constexpr size_t device_key_len = 256;

// The note names the setting, never the file: the key's path stays out of build logs.
int refuse_device_key(const zet_reporter& reporter, int code, const char* why, int error = 0)
{
    reporter.say("zet log : device-data key %s (%s)\n", why, zet_device_key_env);
    return zet_fail(code, code == ZET_E_DEVKEY_NOT_SET ? "" : zet_device_key_env, error);
}

// The device-data key seals the pattern, which takes the raw private operation. Where that key is a
// public key behind a signer program, the program is asked what it offers before any input is
// read: the key itself is loaded only where it always was, since its self-test draws numbers the
// outputs depend on. Any other key, or one that does not load, is left to zet_device_key_load().
int device_key_preflight(const char* sealed_what)
{
    zet_external_signer_needs_raw(sealed_what);
    const char* setting = getenv(zet_device_key_env);
    if (!zet_run_external_signer().set() || !setting || !*setting || zet_is_pkcs11_uri(setting)) return 0;
    std::vector<uint8_t> bytes, file;
    if (zet_read_file(setting, bytes, key_file::package_size, ZET_E_DEVKEY_LOAD) != 0) {
        zet_failure_clear();
        return 0;
    }
    // A public key never asks for a passphrase; a key that would is no public key.
    if (zet_is_standard_key(bytes) && zet_standard_key_file(bytes, setting, false, file) != 0) {
        zet_failure_clear();
        return 0;
    }
    if (file.empty()) file = bytes;
    if (!zet_public_key_only(file)) return 0;
    zet_key_file probe;
    return probe.load(file);
}

}  // namespace

int zet_device_key_load(zet_key_file& file, zet_fill_source& fill, const zet_reporter& reporter)
{
    auto refuse = [&](int code, const char* why, int error = 0) { return refuse_device_key(reporter, code, why, error); };
    const char* setting = getenv(zet_device_key_env);
    if (!setting || !*setting) return refuse(ZET_E_DEVKEY_NOT_SET, "not set");
    zet_failure_clear();
    if (int ret = zet_key_file_load_path(file, setting, ZET_E_DEVKEY_LOAD)) {
        if (zet_is_key_holder_failure(ret)) return ret;
        // The reader's note of an unreadable file carries the system's reason; keep that.
        const zet_failure_note& note = zet_failure();
        return refuse(ZET_E_DEVKEY_LOAD, "cannot be loaded", note.code == ZET_E_DEVKEY_LOAD ? note.error : 0);
    }
    mbedtls_rsa_context* key = file.key();
    if (key->len != device_key_len) return refuse(ZET_E_DEVKEY_SIZE, "is not a 2048-bit RSA key");
    // A key in a token or behind a signer program holds its private numbers there; its self-test
    // signs through it.
    if (file.private_elsewhere()) {
        const int ret = zet_key_self_test(file, fill);
        return ret == 0 || zet_is_key_holder_failure(ret) ? ret : refuse(ZET_E_DEVKEY_SELF_TEST, "fails its self-check");
    }
    // The binary forms compute with N and D alone, so a three-number file would seal too; the
    // setting asks for the complete pair so one file serves every tool that reads it.
    for (const mbedtls_mpi* x : {&key->D, &key->P, &key->Q, &key->DP, &key->DQ, &key->QP}) {
        if (zet_mpi_size(x) == 0) return refuse(ZET_E_DEVKEY_INCOMPLETE, "lacks private components");
    }
    // All eight numbers are there, so the self-check runs the CRT computation and checks them all.
    if (zet_rsa_key_check(key, false, zet_check_private, fill) != 0)
        return refuse(ZET_E_DEVKEY_SELF_TEST, "fails its self-check");
    return 0;
}

// --efsgen, --efsgen3: the eFuse pattern that switches secure boot on, encrypted for the factory.
namespace efsgen {

using namespace efsgen_slot;

// The keymax and the AES key (empty: none) of one key source.
struct key_source {
    std::vector<uint8_t> keymax;
    zet_secret_bytes aes;
};

// Reads the input at `path`, which must be `size` bytes.
int read_sized(const char* path, size_t size, std::vector<uint8_t>& out, int open_code, int size_code)
{
    zet_input_file in;
    if (int ret = in.open(path, open_code)) return ret;
    if (in.size() != (long long)size) return zet_fail(size_code, path);
    out.resize(size);
    errno = 0;
    if (fread(out.data(), 1, size, in.stream()) == size) return 0;
    return zet_fail(ZET_E_EFSGEN_READ, path, errno ? errno : EIO);
}

// Reads the key package at `path` when it has a package's size into `src`, whose keymax stays empty
// otherwise. A file of another size is passed over, like a name that is not there; something that
// is there and is no regular file is refused with `code`, as the input reader refuses it.
// `missing`, when given, receives the system's error for a name that is not there.
int load_package(const char* path, key_source& src, int code, int* missing = nullptr)
{
    struct stat st;
    if (!path) return 0;
    if (stat(path, &st) != 0) {
        if (missing) *missing = errno;
        return 0;
    }
    if (!S_ISREG(st.st_mode)) return zet_input_file().open(path, code);
    if (st.st_size != (long long)key_package::size) return 0;
    zet_key_package pkg;
    if (int ret = zet_key_package_load(path, pkg, code, zet_run_fill_source())) return ret;
    src.keymax.assign(pkg.keymax().begin(), pkg.keymax().end());
    src.aes.assign(pkg.aes_key().begin(), pkg.aes_key().end());
    return 0;
}

// The key source, first match wins: a key package, else a signed keymax with or without an AES key.
int load_key_source(const char* const path[slot_count], key_source& src, const char*& base)
{
    int missing = 0;
    if (int ret = load_package(path[zetuserkey], src, ZET_E_EFSGEN_READ, &missing)) return ret;
    base = src.keymax.empty() ? path[rootkeymax] : path[zetuserkey];
    if (!src.keymax.empty()) return 0;
    // A package that was passed over is the source the user meant: name it and say why.
    if (!base && path[zetuserkey])
        return zet_fail_what(ZET_E_EFSGEN_NO_SOURCE,
                             missing ? "no key package, and no --rootkeymax given"
                                     : "not a key package (6976 bytes), and no --rootkeymax given",
                             path[zetuserkey], missing);
    if (!base) return ZET_E_EFSGEN_NO_SOURCE;
    if (int ret = read_sized(base, keymax::signed_file_size, src.keymax, ZET_E_EFSGEN_NO_SOURCE,
                             ZET_E_EFSGEN_KEYMAX_SIZE))
        return ret;
    if (!path[aeskey]) return 0;
    return read_sized(path[aeskey], key_package::aes_size, src.aes, ZET_E_EFSGEN_READ, ZET_E_EFSGEN_AESKEY_SIZE);
}

// The pattern file must not land on a file it was made from.
int check_not_a_source(const std::string& name, const char* const path[slot_count])
{
    for (int s : {zetuserkey, rootkeymax, aeskey, m4zetuserkey, input}) {
        if (int ret = check_pattern_output(name, path[s])) return ret;
    }
    return 0;
}

// The pattern from its key sources.
int build_pattern(const char* const path[slot_count], std::vector<uint8_t>& pattern, const char*& base,
                  const zet_reporter& reporter)
{
    // Burnt eFuses cannot be changed: a key file that was named but is not there must stop the run,
    // not give a pattern without the AES key or the M4 keys that were asked for.
    for (int s : {aeskey, m4zetuserkey}) {
        if (path[s] && !zet_file_exists(path[s])) {
            reporter.say("zet log : --%s [%s] does not exist!\n", efsgen_options[s].name, path[s]);
            return zet_fail(ZET_E_EFSGEN_NAMED_MISSING, path[s], ENOENT);
        }
    }
    key_source src, m4;
    if (int ret = load_key_source(path, src, base)) return ret;
    if (zet_efuse_key_pattern_build({src.keymax, src.aes}, pattern) != 0) return zet_fail(ZET_E_EFSGEN_ROOT_HASH, base);
    // A pattern is burnt once: its root-key hash must come from a keymax that verifies (a
    // package's keymax was checked as the package was loaded).
    if (base == path[rootkeymax]) {
        if (int ret = zet_keymax_check(src.keymax, base)) return ret;
    }
    if (path[m4zetuserkey]) {
        if (int ret = load_package(path[m4zetuserkey], m4, ZET_E_EFSGEN_M4_READ)) return ret;
        if (m4.keymax.empty()) return zet_fail(ZET_E_EFSGEN_M4_SIZE, path[m4zetuserkey]);
        if (zet_efuse_key_pattern_add_m4(m4.keymax, m4.aes, pattern) != 0)
            return zet_fail(ZET_E_EFSGEN_M4_ROOT_HASH, path[m4zetuserkey]);
    }
    return 0;
}

}  // namespace efsgen

int zet_efsgen_encrypt(std::span<const uint8_t> pattern, zet_key_file& device_key, zet_fill_source& fill,
                       std::vector<uint8_t>& encrypted, const std::string& name, const char* input)
{
    std::vector<uint8_t> made;
    if (int ret = zet_efuse_encrypt_buffer(pattern, device_key.signer(), fill, made))
        return ret == ZET_E_EFENC_NOT_WHOLE ? zet_fail(ret, input ? input : "") : ret;
    // Burnt once: the pattern is opened again as the factory will open it before it is kept.
    ZET_TEST_HOOK(zet_output_fault::damage(made));
    if (zet_efuse_pattern_check(made, pattern, device_key.key()) != 0)
        return zet_output_unproven(ZET_E_EFSGEN_UNPROVEN,
                                   "decrypted again with the device-data key, it is not the pattern made", name);
    encrypted = std::move(made);
    return 0;
}

int zet_efuse_gen(const zet_command_line& line, const zet_reporter& reporter)
{
    using namespace efsgen;
    const char* path[slot_count];
    if (int ret = line.parse(path)) return ret;
    const bool want_debug = path[debug] && strcmp(path[debug], "enable") == 0;
    // Burnt eFuses cannot be changed: a key that is named and then not used would give a pattern
    // without what was asked for (the AES key of --aeskey, say), so it is refused, naming it.
    auto unused = [&](int given, const char* because) {
        reporter.say("zet log : error! --%s [%s] is not used: %s!\n", efsgen_options[given].name, path[given], because);
        return zet_fail_what(ZET_E_EFSGEN_KEY_UNUSED,
                             std::string("--") + efsgen_options[given].name + " is not used: " + because + "; leave it out",
                             path[given]);
    };
    for (int s : {zetuserkey, rootkeymax, aeskey, m4zetuserkey}) {
        if (path[input] && path[s]) return unused(s, "--input encrypts a ready pattern, which no key changes");
    }
    if (int ret = device_key_preflight("the eFuse pattern")) return ret;
    for (int s : {rootkeymax, aeskey}) {
        if (path[zetuserkey] && path[s])
            return unused(s, "the key package of --zetuserkey gives the keymax and the AES key");
    }
    zet_secret_bytes pattern;
    const char* base = nullptr;
    if (path[input]) {
        // A ready plain pattern, encrypted as it is; the key options play no part.
        if (int ret = zet_read_file(path[input], pattern, zet_efuse_data_max, ZET_E_EFSGEN_INPUT)) return ret;
        if (!path[output]) return zet_missing_option(ZET_E_EFSGEN_INPUT_NO_OUTPUT, "output");
    } else if (int ret = build_pattern(path, pattern, base, reporter)) {
        return ret;
    }

    // Every name is settled before anything is written.
    std::string name, debug_name;
    if (path[output])
        name = path[output];
    else if (int ret = zet_make_name(name, "%s.efuse", base))
        return ret;
    if (want_debug) {
        if (int ret = zet_make_name(debug_name, "%s.debug", name.c_str())) return ret;
        if (int ret = check_not_a_source(debug_name, path)) return ret;
    }
    if (int ret = check_not_a_source(name, path)) return ret;

    // The encrypted pattern, and its plain copy when one is asked for (for checking the pattern
    // before it is burnt; it holds the AES key): both opened before the device key is asked for,
    // both committed once the pattern is encrypted.
    zet_output_file sealed, copy;
    if (int ret = sealed.open(name, zet_output_mode::secret, ZET_E_EFSGEN_OPEN, ZET_E_EFSGEN_WRITE)) return ret;
    if (want_debug) {
        if (int ret = copy.open(debug_name, zet_output_mode::secret, ZET_E_EFSGEN_DEBUG_OPEN, ZET_E_EFSGEN_DEBUG_WRITE))
            return ret;
    }
    zet_key_file device_key;
    std::vector<uint8_t> encrypted;
    if (!pattern.empty()) {
        if (int ret = zet_device_key_load(device_key, zet_run_fill_source(), reporter)) return ret;
        if (int ret = zet_key_require_raw(device_key, "the eFuse pattern's control block (the device-data key)")) return ret;
        if (int ret = zet_efsgen_encrypt(pattern, device_key, zet_run_fill_source(), encrypted, name, path[input])) return ret;
    }
    if (int ret = sealed.write(encrypted.data(), encrypted.size())) return ret;
    if (!want_debug) return sealed.commit();
    if (int ret = copy.write(pattern.data(), pattern.size())) return ret;
    return zet_commit_outputs({&sealed, &copy});
}

// --efsproc: encrypts a ready plain eFuse pattern, or decrypts an encrypted one. The two are told
// apart by size alone: 512 bytes plain, 1024 encrypted.
namespace efsproc {

using namespace efsproc_slot;

constexpr long long encrypted_size = (long long)efuse_pattern::sealed_size;

bool option_is(const char* value, const char* word) { return value && strcmp(value, word) == 0; }

}  // namespace efsproc

int zet_efuse_process(const zet_command_line& line, const zet_reporter& reporter)
{
    using namespace efsproc;
    const char* path[slot_count];
    if (int ret = line.parse(path)) return ret;
    if (!path[input]) return zet_missing_option(ZET_E_EFSPROC_INPUT, "input");
    // Only encrypting seals; --option decrypt opens the pattern with the public key.
    if (!option_is(path[option], "decrypt")) {
        if (int ret = device_key_preflight("the eFuse pattern")) return ret;
    }
    zet_input_file in;
    if (int ret = in.open(path[input], ZET_E_EFSPROC_INPUT)) return ret;
    const long long size = in.size();
    if (size != (long long)efuse_pattern::size && size != encrypted_size)
        return zet_fail(ZET_E_EFSPROC_SIZE, path[input]);
    // 1024 bytes without "decrypt": nothing to do.
    const bool decrypting = size == encrypted_size;
    if (decrypting && !option_is(path[option], "decrypt")) return 0;
    // "debug": the encrypted pattern is also decrypted again, to "<output>.dec", as a check that
    // it opens with the same key.
    const bool check = !decrypting && option_is(path[option], "debug");

    zet_secret_bytes data;
    data.resize(static_cast<size_t>(size));
    errno = 0;
    if (fread(data.data(), 1, data.size(), in.stream()) != data.size())
        return zet_fail(ZET_E_EFSPROC_INPUT, path[input], errno ? errno : EIO);
    in.close();

    std::string name, check_name;
    if (path[output])
        name = path[output];
    else if (int ret = zet_make_name(name, decrypting ? "%s.dec" : "%s.efuse", path[input]))
        return ret;
    if (int ret = check_pattern_output(name, path[input])) return ret;
    const int code = decrypting ? ZET_E_EFDEC_OUTPUT : ZET_E_EFSPROC_OUTPUT;
    zet_output_file out, check_out;
    if (int ret = out.open(name, zet_output_mode::secret, code)) return ret;
    if (check) {
        if (int ret = zet_make_name(check_name, "%s.dec", name.c_str())) return ret;
        if (int ret = check_out.open(check_name, zet_output_mode::secret, ZET_E_EFDEC_OUTPUT)) return ret;
    }

    zet_key_file device_key;
    if (int ret = zet_device_key_load(device_key, zet_run_fill_source(), reporter)) return ret;
    if (!decrypting)
        if (int ret = zet_key_require_raw(device_key, "the eFuse data's control block (the device-data key)")) return ret;
    zet_secret_bytes result, opened;
    int ret = decrypting ? zet_efuse_decrypt_buffer(data, device_key.key(), result)
                         : zet_efuse_encrypt_buffer(data, device_key.signer(), zet_run_fill_source(), result);
    if (ret == ZET_E_EFENC_NOT_WHOLE) return zet_fail(ret, path[input]);
    if (ret == 0 && check) ret = zet_efuse_decrypt_buffer(result, device_key.key(), opened);
    if (ret == 0) ret = out.write(result.data(), result.size());
    if (ret == 0 && check) ret = check_out.write(opened.data(), opened.size());
    if (ret) return ret;
    return check ? zet_commit_outputs({&out, &check_out}) : out.commit();
}

// --mkpsd: a debug-port password pattern.
namespace mkpsd {

using namespace mkpsd_slot;

namespace pp = password_pattern;

}  // namespace mkpsd

int zet_mk_password(const zet_command_line& line, const zet_reporter& reporter)
{
    using namespace mkpsd;
    const char* path[slot_count];
    if (int ret = line.parse(path)) return ret;
    if (!path[password]) return zet_missing_option(ZET_E_MKPSD_NO_PASSWORD, "password");
    if (strlen(path[password]) != pp::password_len) {
        reporter.say("zet log : Invalid password ! [16 chars]\n");
        return ZET_E_MKPSD_PASSWORD_LENGTH;
    }
    if (!path[option]) return zet_missing_option(ZET_E_MKPSD_NO_PORT, "option");
    const zet_password_port* port = zet_password_port_find(path[option]);
    if (!port) return ZET_E_MKPSD_PORT;

    uint8_t salt[pp::salt_len];
    put_le32(salt, uint32_t(zet_run_fill_source().next_int()));
    uint8_t field[pp::digest_field_size];
    zet_password_digest(path[password], salt, field);

    // The salt is kept nowhere else: whoever programs the part needs this print-out.
    reporter.bytes(salt, sizeof salt);
    reporter.bytes(field, sizeof field);

    if (!path[output]) return zet_missing_option(ZET_E_MKPSD_NO_OUTPUT, "output");
    uint8_t pattern[efuse_pattern::size];
    zet_password_pattern_build(*port, field, pattern);
    return write_pattern_file(path[output], pattern, ZET_E_MKPSD_OPEN, ZET_E_MKPSD_WRITE);
}

// --mkcusid: a customer-id pattern.
namespace mkcusid {

using namespace mkcusid_slot;

}  // namespace mkcusid

int zet_mk_customer_id(const zet_command_line& line, const zet_reporter& reporter)
{
    using namespace mkcusid;
    const char* path[slot_count];
    if (int ret = line.parse(path)) return ret;
    if (!path[customerid]) return zet_missing_option(ZET_E_MKCUSID_NO_ID, "customerid");

    uint8_t pattern[efuse_pattern::size];
    if (int ret = zet_customer_id_pattern_build(path[customerid], pattern)) {
        reporter.say("zet log : Invalid customer ID  ! [5-8 chars]\n");
        return ret;
    }

    if (!path[output]) return zet_missing_option(ZET_E_MKCUSID_NO_OUTPUT, "output");
    return write_pattern_file(path[output], pattern, ZET_E_MKCUSID_OPEN, ZET_E_MKCUSID_WRITE);
}

// --pxpproc: a command word kept for the callers that name it; it has no work to do.
int zet_pxp_proc(const zet_command_line& line, const zet_reporter& /*reporter: --pxpproc prints nothing*/)
{
    const char* path[std::size(pxpproc_options)];
    if (int ret = line.parse(path)) return ret;
    // Nothing is processed, so success would be a lie to the calling script.
    return ZET_E_PXPPROC;
}
