// SPDX-License-Identifier: Apache-2.0
// --rsagen: a fresh RSA key pair and AES key, written as three binary key files, a text key file,
// a PEM key file and the AES key file; --rsacheck: the self-test of a key file and a PEM key file.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/key_commands.h"
#include "commands/key_sources.h"
#include "format/key_file.h"
#include "keys/keys_errors.h"
#include "keys/pkcs11_signer.h"
#include "keys/rsa_key.h"
#include "format/standard_key_file.h"
#include "crypto/crypto.h"
#include "util/file_handle.h"
#include "util/fill_source.h"
#include "util/failure.h"
#include "util/input_file.h"
#include "util/le_bytes.h"
#include "util/text_printf.h"
#include "util/options.h"
#include "util/output_file.h"
#include "util/time_stamp.h"

namespace {

using namespace rsagen_slot;
using namespace rsacheck_slot;

constexpr int default_bits = 2048;
constexpr unsigned default_exponent = 0x10001;

// The six outputs in the order they are written; a failed run removes every one it created.
enum output { out_all, out_pub, out_prv, out_txt, out_aes, out_pem, output_count };

struct out_file {
    std::string name;
    zet_output_file file;
};

// A whole number in `base` (base 16 takes "10001" and "0x10001" alike, and no sign) within lo..hi.
template <class T>
bool parse_number(const char* text, int base, long long lo, long long hi, T& out)
{
    if (!*text || (base == 16 && *text == '-')) return false;
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, base);
    if (errno || *end || v < lo || v > hi) return false;
    out = T(v);
    return true;
}

int check_key_length(const char* text, int& bits, const zet_reporter& reporter)
{
    bits = default_bits;
    bool number = !text || parse_number(text, 10, -0x7FFFFFFFLL, 0x7FFFFFFFLL, bits);
    if (number && (bits == 1024 || bits == 2048 || bits == 4096)) return 0;
    reporter.say("zet log : Illegal RSA key size [%s]!\n", number ? std::to_string(bits).c_str() : text);
    reporter.say("\tRecommend key length :  1024, 2048 or 4096!\n");
    return ZET_E_RSAGEN_KEYLEN;
}

int check_exponent(const char* text, unsigned& e, const zet_reporter& reporter)
{
    e = default_exponent;
    bool number = !text || parse_number(text, 16, 0, 0xFFFFFFFFLL, e);
    if (number && (e == 0x10001 || e == 0x1374B || e == 3)) return 0;
    reporter.say("zet log : Illegal exponent for RSA key [%s]!\n", number ? zet_text_printf("0x%X", e).c_str() : text);
    reporter.say("\t\t  Recommend RSA Exponet : [3] [0x10001]  [0x1374B]\n");
    return ZET_E_RSAGEN_EXP;
}

// What the run shows of a PEM block that did not decode back to its bytes.
void show_readback(const zet_pem_readback& bad, const zet_reporter& reporter)
{
    reporter.say("%s\n", bad.aes ? "\nzet log : fail to verify AES key -> " : "\nzet log : fail to verify -> ");
    reporter.say("zet log org: \n");
    reporter.bytes(bad.data.data(), bad.data.size());
    reporter.say("zet log verify: \n");
    reporter.bytes(bad.back.data(), bad.back.size());
}

// The name a file will have once written: its directory resolved, so "k", "./k" and a link to the
// directory all give one name. A directory that does not resolve is left as given; opening the
// output reports it.
std::string resolved_name(const std::string& name)
{
    char* real = realpath(zet_directory_of(name).c_str(), nullptr);
    if (!real) return name;
    std::string full = std::string(real) + "/" + zet_base_name(name);
    free(real);
    return full;
}

// The self-test of a loaded key, its result ending the "verify key" line.
int self_test(mbedtls_rsa_context* key, bool binary_form, const char* path, zet_fill_source& fill,
              const zet_reporter& reporter)
{
    const int result = zet_rsa_key_verify(key, binary_form, fill);
    reporter.say(" %s!\n", result == 0 ? "pass" : "fail");
    if (result) zet_fail_what(result, "the key fails its self-test", path);
    return result;
}

// A token key's self-test: the same blocks, sealed through the token and opened with its public key.
int token_self_test(zet_key_file& key, const char* uri, zet_fill_source& fill, const zet_reporter& reporter)
{
    const int result = zet_key_self_test(key, fill);
    reporter.say(" %s!\n", result == 0 ? "pass" : "fail");
    // The token's own reason (what it refused, or that it went away) is kept.
    if (result) zet_key_load_failure(result, result, "the token's key fails its self-test", uri);
    return result;
}

// True (with a message and a note) when two names of `names` are one file, or a file of them exists
// already: a key file is never replaced, it may be the only copy of a root key.
int refuse_names(const std::vector<std::string>& names, const zet_reporter& reporter)
{
    for (size_t i = 0; i < names.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            const std::string& name = names[i];
            if (names[j] == name || resolved_name(names[j]) == resolved_name(name) ||
                zet_same_file(names[j].c_str(), name.c_str())) {
                reporter.say("zet log : two of the files to write are the same file [%s]!\n", name.c_str());
                return zet_fail_what(ZET_E_RSAGEN_SAME_NAME, "two of the files to write are the same file", name);
            }
        }
    }
    // Devices and pipes are written in place as every output is.
    for (const auto& name : names) {
        struct stat st;
        if (stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return zet_fail_what(ZET_E_RSAGEN_EXISTS, "the file exists already (a key file is never overwritten)", name);
    }
    return 0;
}

int write_bytes(zet_output_file& file, const std::vector<uint8_t>& b) { return file.write(b.data(), b.size()); }
int write_text(zet_output_file& file, const std::string& t) { return file.write(t.data(), t.size()); }

// --rsagen --token: the key pair is made inside the token, which keeps the private key; only the
// public outputs are written, the public-key file and a PEM file of the public key beside it.
int generate_in_token(const char* const path[slot_count], int bits, unsigned e, const struct tm& t,
                      zet_fill_source& fill, const zet_reporter& reporter)
{
    const std::string uri = path[opt_token];
    for (int s : {opt_ned, opt_nxd, opt_txt, opt_aes})
        if (path[s])
            return zet_fail_what(ZET_E_P11_TOKEN_OPTIONS,
                                 std::string("--") + rsagen_options[s].name +
                                     " writes a private or AES key file, which a key made in a token never has (give "
                                     "--nex alone)",
                                 uri);
    const std::string tag = zet_text_printf("k%de", bits / 1024);
    const std::string nex = path[opt_nex] ? std::string(path[opt_nex])
                                          : zet_time_text(t, "%04d%02d%02d%02d%02d%02d") + ".zet_rsa_key_pub_NEX." + tag;
    const std::vector<std::string> names = {nex, nex + ".pem"};
    if (int ret = refuse_names(names, reporter)) return ret;
    zet_output_file pub, pem;
    if (int ret = pub.open(names[0], zet_output_mode::normal, ZET_E_RSAGEN_WRITE_PUB)) return ret;
    if (int ret = pem.open(names[1], zet_output_mode::normal, ZET_E_RSAGEN_WRITE_PEM)) return ret;
    pub.no_replace(ZET_E_RSAGEN_TAKEN);
    pem.no_replace(ZET_E_RSAGEN_TAKEN);
    const std::vector<uint8_t> info =
        zet_key_info_block(zet_base_name(names[0]), zet_key_info_tag(unsigned(bits), e, tag), fill);

    std::vector<uint8_t> n, exponent;
    if (int ret = zet_pkcs11_generate(uri, unsigned(bits), e, n, exponent)) return ret;
    zet_rsa_holder key;
    if (int ret = zet_mpi_read_be(&key->N, n.data(), n.size())) return ret;
    if (int ret = zet_mpi_read_be(&key->E, exponent.data(), exponent.size())) return ret;
    zet_key_file_request request;
    request.key = key.get();
    std::vector<uint8_t> file;
    if (int ret = zet_public_key_file_build(request, info, fill, file)) return ret;
    if (int ret = write_bytes(pub, file)) return ret;
    if (int ret = write_text(pem, zet_pem_public_key(n, exponent))) return ret;
    reporter.say("zet log : RSA%04d[E=0x%X] key pair generated in token [%s]; its private key stays there\n", bits,
                 e, zet_pkcs11_shown(uri).c_str());
    return zet_commit_outputs({&pub, &pem});
}

}  // namespace

int zet_rsa_gen(const zet_command_line& line, const zet_reporter& reporter)
{
    const char* path[slot_count];
    if (int ret = line.parse(path)) return ret;
    int bits;
    unsigned e;
    if (int ret = check_key_length(path[opt_keylen], bits, reporter)) return ret;
    if (int ret = check_exponent(path[opt_exp], e, reporter)) return ret;

    const struct tm t = zet_time_now();
    zet_fill_source& fill = zet_run_fill_source();
    if (path[opt_token]) return generate_in_token(path, bits, e, t, fill, reporter);
    const std::string stamp = zet_time_text(t, "%04d%02d%02d%02d%02d%02d");
    const int kd = bits / 1024;
    const std::string tags[3] = {zet_text_printf("k%da", kd), zet_text_printf("k%de", kd), zet_text_printf("k%dd", kd)};
    // The outputs with the option that names them and the name they get without it (the PEM
    // file is named after the all-numbers file); only the public-key file holds nothing secret.
    const zet_output_mode secret = zet_output_mode::secret;
    const struct {
        int option;
        std::string fallback;
        zet_output_mode mode;
        int code;
    } outputs[output_count] = {
        {opt_ned, stamp + ".zet_rsa_key_all_NED." + tags[0], secret, ZET_E_RSAGEN_WRITE_ALL},
        {opt_nex, stamp + ".zet_rsa_key_pub_NEX." + tags[1], zet_output_mode::normal, ZET_E_RSAGEN_WRITE_PUB},
        {opt_nxd, stamp + ".zet_rsa_key_prv_NXD." + tags[2], secret, ZET_E_RSAGEN_WRITE_PRV},
        {opt_txt, stamp + ".zet_rsa_key_all_TXT.txt", secret, ZET_E_RSAGEN_WRITE_TXT},
        {opt_aes, stamp + ".zet_aes_key.aes", secret, ZET_E_RSAGEN_WRITE_AES},
        {-1, "", secret, ZET_E_RSAGEN_WRITE_PEM}};

    // Every name is settled and checked before the first file is created, so a refused name
    // leaves nothing.
    std::vector<out_file> files(output_count);
    for (int i = 0; i < out_pem; ++i) {
        const char* given = path[outputs[i].option];
        files[i].name = given ? std::string(given) : outputs[i].fallback;
    }
    files[out_pem].name = files[out_all].name + ".pem";

    // The private-key file has no E, and its tag none.
    const std::string tag_texts[3] = {zet_key_info_tag(unsigned(bits), e, tags[0]),
                                      zet_key_info_tag(unsigned(bits), e, tags[1]),
                                      zet_key_info_tag(unsigned(bits), e, tags[2], false)};
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.name);
    if (int ret = refuse_names(names, reporter)) return ret;

    for (int i = 0; i < output_count; ++i) {
        if (int ret = files[i].file.open(files[i].name, outputs[i].mode, outputs[i].code)) {
            reporter.say("File open error: %s\n", files[i].name.c_str());
            return ret;
        }
        // The check above is long past when a 4096-bit key is ready: a file made meanwhile, by a
        // parallel run or by hand, must stay, and so must the whole set of the run that made it.
        files[i].file.no_replace(ZET_E_RSAGEN_TAKEN);
    }
    std::vector<uint8_t> info[3];
    for (int i = 0; i < 3; ++i) info[i] = zet_key_info_block(zet_base_name(files[i].name), tag_texts[i], fill);

    zet_drbg drbg;
    if (int ret = drbg.seed("rsa_genkey")) {
        reporter.say(" failed\n\t! ctr_drbg_init returned %d\n", ret);
        return ZET_E_RSAGEN_SEED;
    }
    zet_rsa_holder key;
    if (int ret = zet_rsa_gen_key(key.get(), drbg, unsigned(bits), int(e))) {
        reporter.say(" failed\n\t! rsa_gen_key returned %d\n\n", ret);
        return ret;
    }

    zet_key_file_request request{.key = key.get(),
                                 .bits = unsigned(bits),
                                 .exponent = e,
                                 .time = t,
                                 .text_name = files[out_txt].name,
                                 .pem_name = files[out_pem].name,
                                 .aes_key = {}};
    zet_key_files made;
    if (int ret = zet_key_files_build(request, info, fill, made)) return ret;
    for (int i = 0; i < 3; ++i) {
        if (int ret = write_bytes(files[i].file, made.binary[i])) return ret;
    }
    if (int ret = write_text(files[out_txt].file, made.text)) return ret;

    uint8_t aes_key[zet_aes_key_file_size];
    if (drbg.random(aes_key, sizeof aes_key) != 0) return ZET_E_RSAGEN_AES_DRAW;
    if (int ret = files[out_aes].file.write(aes_key, sizeof aes_key)) return ret;

    // The PEM file carries the AES key too when the AES key file is named.
    if (path[opt_aes]) request.aes_key = aes_key;
    std::string pem;
    int bad_width = 0;
    std::vector<zet_pem_readback> readback;
    if (zet_pem_key_file_build(request, pem, bad_width, readback) != 0) {
        reporter.say("zet log : Illegal Zetoirn RSA key file! nBlkSize=%d\n", bad_width);
        return ZET_E_RSAGEN_WIDTH;
    }
    for (const auto& bad : readback) show_readback(bad, reporter);
    if (int ret = write_text(files[out_pem].file, pem)) return ret;

    // Every file is on the disk before the first is renamed into place, so a full disk leaves
    // no key without its twins; a name taken meanwhile takes back the names this run had placed.
    return zet_commit_outputs({&files[out_all].file, &files[out_pub].file, &files[out_prv].file,
                               &files[out_txt].file, &files[out_aes].file, &files[out_pem].file});
}

int zet_rsa_check(const zet_command_line& line, const zet_reporter& reporter)
{
    const char* path[check_slot_count];
    if (int ret = line.parse(path)) return ret;
    if (!path[rsakey] && !path[pemkey])
        return zet_fail_what(ZET_E_RSACHECK_NO_KEY, "neither --rsakey nor --pemkey is given");

    zet_fill_source& fill = zet_run_fill_source();
    int result = 0;
    if (path[rsakey]) {
        reporter.say("zet log : verify key [%s] ...", zet_pkcs11_shown(path[rsakey]).c_str());
        zet_key_file key;
        if (int ret = zet_key_file_load_path(key, path[rsakey], ZET_E_KEY_OPEN)) {
            reporter.say("zet log : load file fail!\n");
            return ret;
        }
        result = key.private_elsewhere() ? token_self_test(key, path[rsakey], fill, reporter)
                                : self_test(key.key(), key.binary_form(), path[rsakey], fill, reporter);
    }
    if (path[pemkey]) {
        reporter.say("zet log : verify key [%s] ...", path[pemkey]);
        zet_rsa_holder key;
        std::vector<uint8_t> text;
        int ret = zet_read_file(path[pemkey], text, pem_key::file_max, ZET_E_PEM_OPEN);
        bool binary = false;
        // The program's own PEM form is read by its own reader, as it always was; a standard key
        // file (PKCS#8, PKCS#1 or DER from other tools) that it does not read goes through libcrypto.
        // A file neither reader decodes fails with the program's own reader's code, as it always did.
        if (ret == 0 && (ret = zet_pem_load_key_bytes(key.get(), text)) != 0) {
            if (zet_is_standard_key(text)) {
                std::vector<uint8_t> file;
                const int standard = zet_standard_key_file(text, path[pemkey], true, file);
                if (standard == 0) ret = zet_rsa_load_key_bytes(key.get(), file.data(), file.size(), &binary);
                if (!file.empty()) explicit_bzero(file.data(), file.size());
                if (standard != 0 && standard != ZET_E_STD_KEY_DECODE) {
                    reporter.say("load file fail!\n");
                    return standard;
                }
            }
            if (ret) zet_fail_what(ret, "the PEM file holds no key that loads", path[pemkey]);
        }
        if (ret) {
            reporter.say("load file fail!\n");
            return ret;
        }
        // With both keys given, the PEM key's result decides; the first one is only reported.
        result = self_test(key.get(), binary, path[pemkey], fill, reporter);
    }
    return result;
}
