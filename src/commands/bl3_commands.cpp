// SPDX-License-Identifier: Apache-2.0
// Handlers of the BL3x commands: their options, the files and keys they name, the refusals of
// inputs that are signed or encrypted already, and the outputs they commit.
#include "commands/key_sources.h"
#include "commands/bl3_commands.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <span>
#include <string>

#include "format/bl3x_encrypted.h"
#include "format/bl3x_image.h"
#include "format/boot_loader_check.h"
#include "format/image_errors.h"
#include "format/key_file.h"
#include "format/key_package.h"
#include "format/key_record.h"
#include "keys/pkcs11_signer.h"
#include "keys/signer.h"
#include "crypto/crypto.h"
#include "util/failure.h"
#include "util/file_handle.h"
#include "util/fill_source.h"
#include "util/input_file.h"
#include "util/options.h"
#include "util/output_file.h"

namespace {

constexpr int min_args = 4;  // program name, command word and one option with its value

// The row's options say whether --compress is taken; a slot the command has no option for stays null.
int run_bl3sig(const zet_command_line& line, bool pkg_when_unsigned, const zet_reporter& reporter)
{
    if (line.argc < min_args) return ZET_E_BL3SIG_ARGS;
    const char* path[bl3sig_slot::count] = {};
    if (int ret = line.parse(std::span(path, line.options.size()))) return ret;
    if (!path[bl3sig_slot::input]) return zet_missing_option(ZET_E_BL3SIG_INPUT, "input");
    if (!zet_file_exists(path[bl3sig_slot::input])) return zet_fail(ZET_E_BL3SIG_INPUT, path[bl3sig_slot::input], ENOENT);

    std::string output;
    if (!path[bl3sig_slot::output]) {
        bool keyed = zet_file_exists(path[bl3sig_slot::zetuserkey]) || zet_file_exists(path[bl3sig_slot::userkey]);
        const char* suffix = keyed || !pkg_when_unsigned ? "sig" : "pkg";
        if (int ret = zet_make_name(output, "%s.%s", path[bl3sig_slot::input], suffix)) return ret;
        path[bl3sig_slot::output] = output.c_str();
    }
    return zet_bl3_sign_files(path, reporter);
}

// Key files are small; this bounds what a mistaken path can make the program read.
constexpr long long max_key_file = 1 << 20;

// A signed image is checked by the boot chain with the AES key and the keymax of a key package:
// the stage is encrypted with that AES key and the key that signs it must be the package's user
// key, which its keymax lists and whose record the image carries. The package is the record source
// (--zetuserkey) when that is one, else the signing key file. `aes_key` receives its AES key.
int bl3_signing_package(zet_key_file& key, const char* sign_file, bool token_key,
                        const std::vector<uint8_t>& record_bytes, const char* record_src,
                        std::span<const uint8_t>& aes_key, zet_fill_source& fill, const zet_reporter& reporter)
{
    const bool same_file = !token_key && strcmp(record_src, sign_file) == 0;
    const bool record_is_package = record_bytes.size() == key_package::size;
    const bool sign_is_package = !token_key && key.bytes().size() == key_package::size;
    if (!record_is_package && !sign_is_package) {
        // A record source no record can be built from says so first, with the key record's own code
        // that scripts already know, before the missing package is named. The trial record's stamp
        // draw is made only on this failing path.
        std::vector<uint8_t> trial(bl3_key_record::buffer_size, 0);
        if (int ret = zet_bl3_key_record(record_bytes, trial.data(), nullptr, fill)) return zet_fail(ret, record_src);
        reporter.say("zet log : error! [%s] is no key package: a signed BL3x image needs the AES key and keymax of one!\n",
               record_src);
        return zet_fail_what(ZET_E_BL3SIG3_NO_PACKAGE,
                             "no key package given: a signed BL3x image is encrypted with the AES key of a key package "
                             "and signed by its user key, which its keymax lists; give the key package with "
                             "--zetuserkey (found a key file of " +
                                 std::to_string(record_bytes.size()) + " bytes)",
                             record_src);
    }
    const std::vector<uint8_t>& package = record_is_package ? record_bytes : key.bytes();
    aes_key = std::span(package).last(key_package::aes_size);
    if (same_file) return 0;
    // The record tells the boot chain which key verifies the signature: a key other than the
    // package's would sign an image that never verifies.
    zet_key_file record_key;
    if (record_key.load(record_bytes, false) != 0 || !zet_same_public_key(record_key, key)) {
        reporter.say("zet log : error! key [%s] is not the key of [%s]!\n", sign_file, record_src);
        return zet_fail_what(ZET_E_BL3SIG3_KEY_MISMATCH,
                             std::string("--userkey is not the key of --zetuserkey (") + record_src +
                                 "), whose record the image carries: its signature would not verify",
                             sign_file);
    }
    // Two packages of one key must give one AES key: the image is encrypted with only one of them.
    if (record_is_package && sign_is_package &&
        !std::equal(package.end() - long(key_package::aes_size), package.end(),
                    key.bytes().end() - long(key_package::aes_size))) {
        reporter.say("zet log : error! key packages [%s] and [%s] hold different AES keys!\n", record_src, sign_file);
        return zet_fail_what(ZET_E_BL3SIG3_AES_MISMATCH,
                             std::string("--userkey is a key package whose AES key is not that of --zetuserkey (") +
                                 record_src + "): give one package",
                             sign_file);
    }
    return 0;
}

}  // namespace

// What --bl3enc encrypts is a stage binary. One of the program's own outputs encrypted again would
// boot as its own payload: the stage inside would never run. With an AES key, stage files
// encrypted under it are told too.
int zet_bl3_enc_check_input(const zet_bulk_source& input, const uint8_t* aes_key, const char* name,
                            const zet_reporter& reporter)
{
    uint8_t head[bl3x_hdr::size + bl3_key_record::length + bl3_sig_blk::size];
    if (int ret = input.read(0, head, sizeof head)) return ret;  // a shorter input reads as zero-filled
    const std::span<const uint8_t> file(head, size_t(std::min<long long>(input.size(), sizeof head)));
    const std::string expected = "not a stage binary to encrypt: expected a plain BL3x payload, found ";
    auto refuse = [&](int code, const std::string& found) {
        reporter.say("zet log : [%s] is signed or encrypted already!\n", name);
        return zet_fail_what(code, expected + found, name);
    };
    if (zet_ctrl_blk_check(head) == 0) return refuse(ZET_E_BL3ENC_ENCRYPTED, "an encrypted BL3x file (--bl3enc)");
    const std::span<const uint8_t> key = aes_key ? std::span<const uint8_t>(aes_key, ctrl_blk::aes_key_size) : std::span<const uint8_t>{};
    const zet_bl3_view bl3 = zet_bl3_recognise(file, key);
    if (bl3.form != zet_bl3_form::not_bl3) return refuse(ZET_E_BL3ENC_BL3_IMAGE, zet_bl3_form_words(bl3.form));
    uint8_t record[sigchk::aes_record] = {};
    if (aes_key) memcpy(record, aes_key, ctrl_blk::aes_key_size);
    if (const char* kind = zet_stage_file_kind(file, aes_key ? record : nullptr)) {
        explicit_bzero(record, sizeof record);
        return refuse(ZET_E_BL3ENC_STAGE_FILE, kind);
    }
    explicit_bzero(record, sizeof record);
    // An LZ4C form carries its own digests and lengths: a damaged one is refused here rather than
    // encrypted for a stage loader that would fail to unpack it on the board.
    if (input.size() >= (long long)lz4c::header_size && input.size() <= zet_bl3_max_stored && zet_is_lz4c_header(head)) {
        std::vector<uint8_t> form(size_t(input.size()));
        if (int ret = input.read(0, form.data(), form.size())) return ret;
        if (int ret = zet_lz4c_check(form.data(), form.size())) {
            reporter.say("zet log : [%s] is a damaged LZ4C form!\n", name);
            return zet_fail_what(ZET_E_BL3ENC_LZ4C,
                                 "an LZ4C form that does not hold together (code " + std::to_string(ret) +
                                     "): " + zet_sigchk_code_words(ret) +
                                     "; compress the stage binary again (--compress lz4 takes it as it is)",
                                 name);
        }
    }
    return 0;
}


int zet_bl3_enc_file(const char* const path[bl3enc_slot::count], const zet_reporter& reporter)
{
    const char* in = path[bl3enc_slot::input];
    if (!in || !zet_file_exists(in)) return zet_fail(ZET_E_BL3ENC_INPUT, in ? in : "", ENOENT);
    zet_input_file src;
    if (int ret = src.open(in, ZET_E_BL3ENC_INPUT_OPEN)) return ret;
    const zet_bulk_source input(src.stream(), 0, src.size(), in, ZET_E_BL3ENC_INPUT_OPEN);
    uint8_t first[ctrl_blk::size];
    if (int ret = input.read(0, first, sizeof first)) return ret;

    uint8_t aes[ctrl_blk::aes_key_size];
    zet_bl3_enc_request request;
    request.name = in;
    const char* key_file = path[bl3enc_slot::aeskey];
    if (key_file && zet_file_exists(key_file)) {
        if (int ret = zet_aes_key_file_read(key_file, aes, ZET_E_BL3ENC_AESKEY_OPEN, ZET_E_BL3ENC_AESKEY_SIZE))
            return ret;
        request.aes_key = aes;
    }
    if (int ret = zet_bl3_enc_check_input(input, request.aes_key, in, reporter)) return ret;
    const char* compress = path[bl3enc_slot::compress];
    request.compress_lz4 = compress && strcmp(compress, "lz4") == 0;

    std::string out_name;
    if (path[bl3enc_slot::output])
        out_name = path[bl3enc_slot::output];
    else if (int ret = zet_make_name(out_name, "%s.enc", in))
        return ret;
    if (int ret = zet_check_output_not_input(out_name.c_str(), in)) return ret;
    if (int ret = zet_check_output_not_input(out_name.c_str(), key_file)) return ret;
    const long long skip = zet_is_image_header(first) ? (long long)image_header::sector : 0;
    if (src.size() <= skip) return ZET_E_BL3ENC_EMPTY;
    if (src.size() - skip > zet_bl3_max_stored) return ZET_E_BL3ENC_TOO_LARGE;

    // The control block carries the AES key in plain until the file is sealed.
    zet_output_file dst;
    if (int ret = dst.open(out_name, zet_output_mode::secret, ZET_E_BL3ENC_OUTPUT_CREATE)) return ret;
    zet_bulk_sink sink(dst, ZET_E_BL3ENC_OUTPUT_CREATE);
    // A reproducible run derives the IV from the key it was given; with no key given there is no
    // secret to derive from (a key from the content alone would open the file to anyone holding
    // the content once it is sealed), so key and IV stay drawn.
    if (request.aes_key && zet_reproducible_run()) request.derive_secret = request.aes_key;
    if (int ret = zet_bl3_encrypt_stream(input, request, zet_run_fill_source(), sink, nullptr)) return ret;
    return dst.commit();
}

int zet_bl3_sign_files(const char* const path[bl3sig_slot::count], const zet_reporter& reporter)
{
    const char* in = path[bl3sig_slot::input];
    const char* out = path[bl3sig_slot::output];
    if (!in || !zet_file_exists(in)) return zet_fail(ZET_E_BL3SIG3_INPUT, in ? in : "", ENOENT);
    if (!out) return ZET_E_BL3SIG3_OUTPUT;
    const char* sign_file = path[bl3sig_slot::userkey] ? path[bl3sig_slot::userkey] : path[bl3sig_slot::zetuserkey];
    const char* record_src = path[bl3sig_slot::zetuserkey] ? path[bl3sig_slot::zetuserkey] : path[bl3sig_slot::userkey];
    const bool signing = sign_file && (zet_is_pkcs11_uri(sign_file) || zet_file_exists(sign_file));
    // A key that was named but is not there must not quietly give an unsigned image: a build would
    // ship it as signed. Unsigned images are asked for by naming no key at all.
    if (sign_file && !signing) {
        reporter.say("zet log : key file [%s] does not exist!\n", sign_file);
        return zet_fail(ZET_E_BL3_KEY_MISSING, sign_file, ENOENT);
    }
    for (const char* input : {in, path[bl3sig_slot::zetuserkey], path[bl3sig_slot::userkey]})
        if (int ret = zet_check_output_not_input(out, input)) return ret;

    zet_key_file key;
    if (signing) {
        if (int ret = zet_key_file_load_path(key, sign_file, ZET_E_BL3SIG3_KEY_READ)) return ret;
        // A package cut short still loads as some key form; naming the file tells which one is bad.
        // A file without a modulus in it (a PEM file, anything else) loads as a key of no length.
        if (key.length() == 0)
            return zet_fail_what(ZET_E_BL3_KEY_LENGTH,
                                 "not an RSA key: the file holds no RSA key of 1024, 2048 or 4096 bits in any "
                                 "form this program reads (give the key package of --keybnd)",
                                 sign_file);
        if (!zet_sealable_key_length(key.length())) return zet_fail(ZET_E_BL3_KEY_LENGTH, sign_file);
        if (int ret = zet_signing_key_file_check(key, sign_file)) return ret;
    }
    zet_fill_source& fill = zet_run_fill_source();
    fill.at(zet_draw_point::bl3_image);

    zet_input_file src;
    if (int ret = src.open(in, ZET_E_BL3SIG3_INPUT_OPEN)) return ret;
    const zet_bulk_source source(src.stream(), 0, src.size(), in, ZET_E_BL3SIG3_INPUT_OPEN);
    // An image wrapped again would boot as its own payload: the stage inside would never run.
    uint8_t head[bl3x_hdr::size + bl3_key_record::length + bl3_sig_blk::size];
    if (int ret = source.read(0, head, sizeof head)) return ret;
    const zet_bl3_view nested = zet_bl3_recognise(std::span(head, size_t(std::min<long long>(src.size(), sizeof head))));
    if (nested.form != zet_bl3_form::not_bl3) {
        reporter.say("zet log : [%s] is a BL3x image already!\n", in);
        return zet_fail_what(ZET_E_BL3SIG3_NESTED,
                             std::string("not a stage to wrap: expected a stage binary or a signed co-processor image, "
                                         "found ") +
                                 (nested.form == zet_bl3_form::unsigned_image ? "an unsigned BL3x image"
                                                                              : "a signed BL3x image") +
                                 " (an output of --bl3sig)",
                             in);
    }
    const zet_signer signer = signing ? key.signer() : zet_signer{};
    zet_bl3_sign_request request;
    request.signer = signing ? &signer : nullptr;
    const char* compress = path[bl3sig_slot::compress];
    request.compress_lz4 = compress && strcmp(compress, "lz4") == 0;
    request.name = in;
    std::vector<uint8_t> record_bytes;
    if (signing) {
        // A key named by its token URI has no file of its own: the key package of --zetuserkey
        // gives its record and AES key.
        const bool token_key = zet_is_pkcs11_uri(sign_file);
        if (token_key && (!path[bl3sig_slot::zetuserkey] || zet_is_pkcs11_uri(path[bl3sig_slot::zetuserkey])))
            return zet_fail_what(ZET_E_P11_KEY_AES,
                                 "a key in a token has no AES key: give the key package with --zetuserkey", sign_file);
        if (!path[bl3sig_slot::type]) return ZET_E_BL3SIG3_NO_TYPE;
        request.type = zet_bl3_image_type(path[bl3sig_slot::type]);
        if (!request.type) return ZET_E_BL3SIG3_BAD_TYPE;
        // The signing key's own bytes when the record comes from the same file.
        if (!token_key && strcmp(record_src, sign_file) == 0)
            record_bytes = key.bytes();
        else if (int ret = zet_read_file(record_src, record_bytes, max_key_file, ZET_E_BL3SIG3_RECORD_READ))
            return ret;
        else if (int ret = zet_key_source_check(record_bytes, record_src))
            return ret;
        if (int ret = bl3_signing_package(key, sign_file, token_key, record_bytes, record_src, request.aes_key, fill,
                                          reporter))
            return ret;
        request.key_record_source = record_bytes;
    }

    zet_output_file dst;
    // A signed image carries its AES key only inside its encrypted part.
    if (int ret = dst.open(out, zet_output_mode::normal, ZET_E_BL3SIG3_WRITE)) return ret;
    zet_bulk_sink sink(dst, ZET_E_BL3SIG3_WRITE);
    if (int ret = zet_bl3_sign_stream(source, request, fill, sink))
        // The record is built from the key-record source: that is the file to name.
        return ret == ZET_E_BL3_RECORD_SOURCE && record_src ? zet_fail(ret, record_src) : ret;
    return dst.commit();
}

int zet_bl3_enc(const zet_command_line& line, const zet_reporter& reporter)
{
    const char* path[bl3enc_slot::count];
    if (int ret = line.parse(path)) return ret;
    if (!path[bl3enc_slot::input]) return zet_missing_option(ZET_E_BL3ENC_INPUT, "input");
    return zet_bl3_enc_file(path, reporter);
}

int zet_bl3_sig(const zet_command_line& line, const zet_reporter& reporter) { return run_bl3sig(line, true, reporter); }

int zet_bl3_sig_v3(const zet_command_line& line, const zet_reporter& reporter) { return run_bl3sig(line, false, reporter); }

