// SPDX-License-Identifier: Apache-2.0
// The stage commands' handlers and their command edges: options into the path record, the checks
// of the command line, the inputs and keys read, the signed or encrypted file built and proved by
// format/signed_stage, and the output committed.
#include "commands/key_sources.h"
#include "commands/stage_commands.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "commands/boot_commands.h"
#include "format/boot_errors.h"
#include "format/boot_loader_check.h"
#include "format/key_file.h"
#include "format/key_record.h"
#include "format/key_package.h"
#include "format/signed_stage.h"
#include "crypto/crypto.h"
#include "util/failure.h"
#include "util/file_handle.h"
#include "util/input_file.h"
#include "util/options.h"
#include "util/output_file.h"
#include "util/util_errors.h"

namespace {

// Reads the first 65536 bytes of the input (all of a shorter one): a signer looks no further than
// a signed file's front and payload room.
int read_stage_input(const char* input, std::vector<uint8_t>& out)
{
    zet_input_file in;
    if (int ret = in.open(input, ZET_E_STAGE_INPUT_OPEN)) return ret;
    out.assign(size_t(std::min<long long>(in.size(), signed_stage::bl2_file_size)), 0);
    errno = 0;
    if (fread(out.data(), 1, out.size(), in.stream()) != out.size())
        return zet_fail(ZET_E_STAGE_INPUT_READ, input, errno ? errno : EIO);
    return 0;
}

// The key and the signed keymax of key mode: a key package holds both; otherwise a user key file
// and a keymax file.
struct stage_keys {
    zet_key_file key;
    std::vector<uint8_t> package_or_keymax;
    std::span<const uint8_t> keymax;
};

int load_stage_keys(const char* package, const char* userkey, const char* keymax_path, stage_keys& k)
{
    if (package) {
        if (int ret = zet_read_file(package, k.package_or_keymax, key_package::size, ZET_E_STAGE_PACKAGE)) return ret;
        if (k.package_or_keymax.size() != key_package::size)
            return zet_boot_fail_size(ZET_E_STAGE_PACKAGE, "not a key package", key_package::size,
                                      k.package_or_keymax.size(), false, package);
        k.keymax = std::span<const uint8_t>(k.package_or_keymax).subspan(key_package::keymax_offset, keymax::signed_file_size);
        if (int ret = k.key.load(k.package_or_keymax))
            return zet_key_load_failure(ret, ZET_E_STAGE_KEY_LOAD, "the key package holds no key that loads", package);
        return zet_signing_keys_check(k.key, package, k.keymax, package);
    }
    if (int ret = zet_read_file(keymax_path, k.package_or_keymax, keymax::signed_file_size, ZET_E_STAGE_KEYMAX_FILE))
        return ret;
    if (k.package_or_keymax.size() != keymax::signed_file_size)
        return zet_boot_fail_size(ZET_E_STAGE_KEYMAX_FILE, "not a signed keymax", keymax::signed_file_size,
                                  k.package_or_keymax.size(), false, keymax_path);
    k.keymax = k.package_or_keymax;
    int ret = zet_key_file_load_path(k.key, userkey, ZET_E_STAGE_KEY_LOAD);
    if (ret && ret != ZET_E_STAGE_KEY_LOAD)
        ret = zet_key_load_failure(ret, ZET_E_STAGE_KEY_LOAD, "the key file holds no key that loads", userkey);
    return ret ? ret : zet_signing_keys_check(k.key, userkey, k.keymax, keymax_path);
}

// The key options of a stage signer name one source of the key and the keymax, each of them used.
int stage_key_sources(const char* const path[bl2sig_slot::count], const zet_reporter& reporter)
{
    const char* package = path[bl2sig_slot::zetuserkey];
    const char* userkey = path[bl2sig_slot::userkey];
    const char* keymax_file = path[bl2sig_slot::keymax];
    if (package && (userkey || keymax_file)) {
        const char* extra = userkey ? userkey : keymax_file;
        reporter.say("zet log : error! [%s] is not used: the key package [%s] gives the key and the keymax!\n", extra, package);
        return zet_fail_what(ZET_E_STAGE_KEY_SOURCES,
                             std::string("--") + (userkey ? "userkey" : "keymax") +
                                 " is not used with --zetuserkey, whose package gives the key and the keymax: give "
                                 "the package alone, or --userkey with --keymax",
                             extra);
    }
    if (userkey && !keymax_file) {
        reporter.say("zet log : error! key [%s] needs --keymax, the signed keymax that lists it!\n", userkey);
        return zet_fail_what(ZET_E_STAGE_USERKEY_ALONE,
                             "--userkey signs only with --keymax (the signed keymax that lists it), which is missing; "
                             "or give the key package with --zetuserkey",
                             userkey);
    }
    if (keymax_file && !userkey) {
        reporter.say("zet log : error! keymax [%s] needs --userkey, the key it lists!\n", keymax_file);
        return zet_fail_what(ZET_E_STAGE_KEYMAX_ALONE,
                             "--keymax signs only with --userkey (a user key it lists), which is missing", keymax_file);
    }
    if (const char* aes = path[bl2sig_slot::aeskey]) {
        reporter.say("zet log : error! [%s] is not used: signing does not encrypt!\n", aes);
        return zet_fail_what(ZET_E_STAGE_AESKEY_UNUSED,
                             "--aeskey is not used by the stage signers: --bl2enc, --bl30enc or --bl40enc encrypt "
                             "the signed file with it",
                             aes);
    }
    return 0;
}

// The --skipsector count: hexadecimal, 0 when absent, above 4 counts as 4.
int skip_sector_count(const char* text, uint32_t& sectors, const zet_reporter& reporter)
{
    sectors = 0;
    if (!text) return 0;
    unsigned long value = strtoul(text, nullptr, 16);
    if (value > 0x7FFFFFFFUL) {
        reporter.say("zet log : error! Illegal skipsector [%s], the sector count must be 0 to 0x7FFFFFFF!\n", text);
        return ZET_E_STAGE_SKIP_RANGE;
    }
    sectors = uint32_t(std::min<unsigned long>(value, signed_stage::max_skip_sectors));
    return 0;
}


// The largest file the encryptors ever took: their offsets counted in int.
constexpr long long max_file = INT_MAX - 4096LL;

// The reason of a BL2 input the payload room cannot hold.
int bl2_too_long(const char* input, long long size, const zet_reporter& reporter)
{
    reporter.say("zet log: error! Illegal BL2 file length [%s] len=0x%llx, max is 0x%x\n", input, size,
                 signed_stage::payload_room);
    return zet_fail_what(ZET_E_STAGE_BL2_TOO_LONG,
                         "a BL2 too long to sign: expected a BL2 binary of at most " +
                             std::to_string(signed_stage::payload_room) + " bytes or a signed BL2 file of " +
                             std::to_string(signed_stage::bl2_file_size) + ", found " + std::to_string(size) +
                             (size <= (long long)signed_stage::bl2_file_size ? " bytes with no signed image in the clear"
                                                                             : " bytes"),
                         input);
}


static_assert(int(bl2sig_slot::input) == int(signing_slot::input) &&
              int(bl2sig_slot::zetuserkey) == int(signing_slot::zetuserkey) &&
              int(bl2sig_slot::userkey) == int(signing_slot::userkey));

// --bl2sig fails a short command line with codes of its own.
int stage_sig(const zet_command_line& line, int kind, const zet_reporter& reporter)
{
    const bool bl2 = kind == signed_stage::kind_bl2;
    const char* path[bl2sig_slot::count];
    if (int ret = zet_parse_signing(line, path, bl2 ? ZET_E_BL2SIG_ARGS : ZET_E_STAGESIG_ARGS,
                                    bl2 ? ZET_E_BL2SIG_KEY_ARGS : ZET_E_STAGESIG_KEY_ARGS))
        return ret;
    return zet_stage_sign_files(path, kind, reporter);
}

int stage_enc(const zet_command_line& line, int kind, const zet_reporter& reporter)
{
    const char* path[blenc_slot::count];
    if (int ret = line.parse(path)) return ret;
    return zet_stage_encrypt_files(path, kind, reporter);
}

}  // namespace

int zet_bl2_sig_v3(const zet_command_line& line, const zet_reporter& reporter)
{
    const char* path[bl2sig_slot::count];
    if (int ret = zet_parse_signing(line, path, ZET_E_BL2SIG_ARGS, ZET_E_BL2SIG_KEY_ARGS))
        return ret;
    if (int ret = zet_check_named_files(line.options, path, bl2sig_slot::keymax, ZET_E_BL2SIG3_FILE,
                                        ZET_E_BL2SIG3_NO_INPUT, reporter))
        return ret;
    std::string output;
    if (int ret = zet_boot_output_name(output, path[bl2sig_slot::output], path[bl2sig_slot::input], ".sig")) return ret;
    path[bl2sig_slot::output] = output.c_str();
    return zet_stage_sign_files(path, signed_stage::kind_bl2, reporter);
}

int zet_bl2_sig(const zet_command_line& line, const zet_reporter& reporter) { return stage_sig(line, signed_stage::kind_bl2, reporter); }
int zet_bl30_sig(const zet_command_line& line, const zet_reporter& reporter) { return stage_sig(line, signed_stage::kind_bl30, reporter); }
int zet_bl40_sig(const zet_command_line& line, const zet_reporter& reporter) { return stage_sig(line, signed_stage::kind_bl40, reporter); }

int zet_bl2_enc(const zet_command_line& line, const zet_reporter& reporter) { return stage_enc(line, signed_stage::kind_bl2, reporter); }
int zet_bl30_enc(const zet_command_line& line, const zet_reporter& reporter) { return stage_enc(line, signed_stage::kind_bl30, reporter); }
int zet_bl40_enc(const zet_command_line& line, const zet_reporter& reporter) { return stage_enc(line, signed_stage::kind_bl40, reporter); }

int zet_stage_sign_files(const char* const path[bl2sig_slot::count], int kind, const zet_reporter& reporter)
{
    const char* input = path[bl2sig_slot::input];
    const char* package = path[bl2sig_slot::zetuserkey];
    const char* userkey = path[bl2sig_slot::userkey];
    const char* keymax_file = path[bl2sig_slot::keymax];
    if (!input) return zet_fail_what(ZET_E_STAGE_NO_INPUT, "no --input given");
    // Key mode takes its key and keymax from one source, the package or --userkey with --keymax. A
    // key that is named and then not used would give a file the build takes for what it is not
    // (a digest-only BL2 where a signed one was asked for): it is refused, naming what is missing.
    if (int ret = stage_key_sources(path, reporter)) return ret;
    const bool key_mode = package || userkey;

    zet_stage_sign_request req;
    req.kind = kind;
    if (int ret = skip_sector_count(path[bl2sig_slot::skipsector], req.skip_sectors, reporter)) return ret;
    if (key_mode && req.skip_sectors != 0) return ZET_E_STAGE_SKIP_WITH_KEY;

    std::string out_name;
    if (int ret = zet_boot_output_name(out_name, path[bl2sig_slot::output], input, key_mode ? ".encrypt" : ".pkg"))
        return ret;

    if (kind == signed_stage::kind_bl2) {
        // Only the first 65536 bytes are read: anything longer is refused before, not cut.
        const long long size = zet_file_size(input);
        if (size > (long long)signed_stage::bl2_file_size) return bl2_too_long(input, size, reporter);
    } else {
        long long size = zet_file_size(input);
        if (size < 0) {
            const int error = errno;
            reporter.say("zet log: error! Illegal input [%s]\n", input);
            return zet_fail(ZET_E_STAGE_INPUT_MISSING, input, error);
        }
        unsigned long long rounded = (unsigned long long)(size + signed_stage::payload_unit - 1) /
                                     signed_stage::payload_unit * signed_stage::payload_unit;
        if (rounded > signed_stage::payload_room) {
            reporter.say("zet log: error! Illegal BL%x file length [%s] len=0x%llx, max is 0x%x\n", unsigned(kind),
                         input, rounded, signed_stage::payload_room);
            return zet_fail_what(ZET_E_STAGE_TOO_LONG,
                                 "the input is longer than a stage payload of " +
                                     std::to_string(signed_stage::payload_room) + " bytes",
                                 input);
        }
    }

    // An output that is one of the inputs is refused: writing it would destroy the input it was made from.
    for (const char* source : {input, package, userkey, keymax_file})
        if (int ret = zet_check_output_not_input(out_name.c_str(), source)) return ret;

    std::vector<uint8_t> in;
    if (int ret = read_stage_input(input, in)) return ret;
    req.input = in;
    stage_keys keys;
    if (key_mode) {
        if (int ret = load_stage_keys(package, userkey, keymax_file, keys)) return ret;
        req.key = &keys.key;
        req.key_name = package ? package : userkey;
        req.keymax = keys.keymax;
    }

    // A file encrypted with the package already is no binary to sign: signed whole, the boot ROM
    // would run its cipher text.
    if (package) {
        const zet_stage_form form = zet_stage_recognise(in, kind, std::span(keys.package_or_keymax).last(key_package::aes_size));
        if (form == zet_stage_form::encrypted_digest_only || form == zet_stage_form::encrypted_key_mode) {
            reporter.say("zet log : error! [%s] is encrypted already!\n", input);
            return zet_fail_what(ZET_E_STAGE_ENCRYPTED,
                                 std::string("not a stage to sign: expected a stage binary or a signed stage file in "
                                             "the clear, found ") +
                                     zet_stage_form_words(form),
                                 input);
        }
    }
    std::vector<uint8_t> signed_file;
    if (int ret = zet_stage_sign(req, zet_run_fill_source(), signed_file, reporter)) {
        if (ret == ZET_E_STAGE_KEYMAX_KEYLEN)
            return zet_fail_what(ret, "the keymax's key-length byte is not 32, 64 or 128",
                                 package ? package : keymax_file);
        if (ret == ZET_E_STAGE_KEY_RECORD)
            return zet_fail_what(ret, "no key record can be made of the key file (a binary key of 1696, 4680 or 6976 bytes)",
                                 req.key_name);
        if (ret == ZET_E_STAGE_BL2_TOO_LONG) return bl2_too_long(input, (long long)in.size(), reporter);
        if (ret == ZET_E_STAGE_KEY_TOO_LARGE)
            return zet_fail_what(ret, "the key's record does not fit the key area of " +
                                          std::to_string(signed_image::key_data_room) + " bytes",
                                 req.key_name);
        return ret;
    }
    if (int ret = key_mode ? zet_stage_sign_proof(signed_file, req.key->signer(), req.keymax, out_name)
                           : zet_stage_digest_proof(signed_file, out_name))
        return ret;
    zet_output_file out;
    if (int ret = out.open(out_name, zet_output_mode::normal, ZET_E_STAGE_OUTPUT_CREATE, ZET_E_STAGE_WRITE)) return ret;
    if (int ret = out.write(signed_file.data(), signed_file.size())) return ret;
    return out.commit();
}

int zet_stage_encrypt_files(const char* const path[blenc_slot::count], int kind, const zet_reporter& reporter)
{
    const char* input = path[blenc_slot::input];
    const char* key_source = path[blenc_slot::aeskey];
    if (!input) return zet_fail_what(ZET_E_ENC_NO_INPUT, "no --input given");
    if (!zet_file_exists(input)) return zet_fail(ZET_E_ENC_NO_INPUT, input, ENOENT);
    if (!key_source) return zet_fail_what(ZET_E_ENC_NO_KEY, "no --aeskey given");
    if (!zet_file_exists(key_source)) return zet_fail(ZET_E_ENC_NO_KEY, key_source, ENOENT);

    uint8_t key[key_package::aes_size];
    if (int ret = zet_aes_key_file_read(key_source, key, ZET_E_ENC_KEY_OPEN, ZET_E_ENC_KEY_SIZE)) return ret;

    std::string out_name;
    if (int ret = zet_boot_output_name(out_name, path[blenc_slot::output], input, ".enc")) return ret;
    for (const char* source : {input, key_source})
        if (int ret = zet_check_output_not_input(out_name.c_str(), source)) return ret;

    std::vector<uint8_t> file;
    if (int ret = zet_read_file(input, file, max_file, ZET_E_ENC_INPUT_READ)) return ret;
    // Only a signed stage file in the clear is encrypted: one encrypted already would be twice, and
    // the boot ROM would find no signed image in either. Its length is checked first, by the encryptor.
    const zet_stage_form form = zet_stage_recognise(file, kind, std::span<const uint8_t>(key, sizeof key));
    // What a file in the clear carries is checked before it is encrypted, when it can still be
    // read: encrypted, a damaged stage would only fail on the board. BL2 is its first 65536 bytes.
    const bool clear = form == zet_stage_form::digest_only || form == zet_stage_form::key_mode;
    const int damage = !clear ? 0
                       : zet_clear_stage_file_check(kind == signed_stage::kind_bl2 && file.size() > signed_stage::bl2_file_size
                                                        ? std::span<const uint8_t>(file).first(signed_stage::bl2_file_size)
                                                        : std::span<const uint8_t>(file),
                                                    false);
    uint8_t plain_digest[32];
    zet_sha256_digest(file.data(), file.size(), plain_digest);
    if (int ret = zet_stage_encrypt(file, kind, key)) {
        if (ret == ZET_E_AES_LENGTH)
            return zet_boot_fail_size(ret, "not a signed BL2 file", signed_stage::bl2_file_size, file.size(), true,
                                      input);
        if (ret == ZET_E_AES_UNIT_ALIGN || ret == ZET_E_AES_DERIVED_UNIT_ALIGN)
            return zet_fail_what(ret, "not a signed stage file: expected whole 16-byte AES blocks, found " +
                                          std::to_string(file.size()) + " bytes", input);
        return ret;
    }
    if (form != zet_stage_form::digest_only && form != zet_stage_form::key_mode) {
        reporter.say("zet log : error! [%s] is not a signed stage file in the clear!\n", input);
        return zet_fail_what(ZET_E_ENC_NOT_SIGNED,
                             std::string("not a stage file to encrypt: expected a signed stage file in the clear "
                                         "(--bl2sig, --bl30sig or --bl40sig), found ") +
                                 zet_stage_form_words(form),
                             input);
    }
    if (damage) {
        reporter.say("zet log : error! [%s] does not match what it carries!\n", input);
        return zet_fail_what(ZET_E_ENC_INPUT_DIGEST,
                             std::string("a damaged signed stage file (") + zet_stage_form_words(form) + "): it fails its check (code " +
                                 std::to_string(damage) + ": " + zet_sigchk_code_words(damage) +
                                 "); remake it with --bl2sig, --bl30sig or --bl40sig",
                             input);
    }
    if (int ret = zet_stage_encrypt_proof(file, kind, key, plain_digest, out_name)) return ret;
    zet_output_file out;
    if (int ret = out.open(out_name, zet_output_mode::normal, ZET_E_ENC_OUTPUT_CREATE, ZET_E_ENC_WRITE)) return ret;
    if (int ret = out.write(file.data(), file.size())) return ret;
    return out.commit();
}
