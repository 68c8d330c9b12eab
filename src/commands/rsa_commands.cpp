// SPDX-License-Identifier: Apache-2.0
// --rsagen: a fresh RSA key pair and AES key, written as three binary key files, a text key file,
// a PEM key file and the AES key file; --rsacheck: the self-test of a key file and a PEM key file.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/key_commands.h"
#include "keys/keys_errors.h"
#include "keys/pkcs11_signer.h"
#include "keys/rsa_key.h"
#include "keys/signer.h"
#include "keys/standard_key.h"
#include "crypto/crypto.h"
#include "util/file_handle.h"
#include "util/fill_source.h"
#include "util/failure.h"
#include "util/input_file.h"
#include "util/le_bytes.h"
#include "util/options.h"
#include "util/output_file.h"
#include "util/time_stamp.h"

namespace {

enum slot { opt_keylen, opt_exp, opt_ned, opt_nex, opt_nxd, opt_txt, opt_aes, opt_token, slot_count };
const char* const option_names[slot_count] = {"keylen", "exp", "ned", "nex", "nxd", "txt", "aes", "token"};

enum check_slot { rsakey, pemkey, check_slot_count };
const char* const check_option_names[check_slot_count] = {"rsakey", "pemkey"};

constexpr int default_bits = 2048;
constexpr unsigned default_exponent = 0x10001;
constexpr size_t aes_key_size = 32;
constexpr int number_count = 8;
const char* const labels[number_count] = {"N", "E", "D", "P", "Q", "DP", "DQ", "QP"};

using slot_bytes = std::vector<uint8_t>;  // one key_slot::size number slot

// The six outputs in the order they are written; a failed run removes every one it created.
enum output { out_all, out_pub, out_prv, out_txt, out_aes, out_pem, output_count };

struct out_file {
    std::string name;
    zet_output_file file;
};

__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...)
{
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string s(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0) vsnprintf(s.data(), s.size() + 1, fmt, again);
    va_end(again);
    return s;
}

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

int check_key_length(const char* text, int& bits)
{
    bits = default_bits;
    bool number = !text || parse_number(text, 10, -0x7FFFFFFFLL, 0x7FFFFFFFLL, bits);
    if (number && (bits == 1024 || bits == 2048 || bits == 4096)) return 0;
    printf("zet log : Illegal RSA key size [%s]!\n", number ? std::to_string(bits).c_str() : text);
    printf("\tRecommend key length :  1024, 2048 or 4096!\n");
    return ZET_E_RSAGEN_KEYLEN;
}

int check_exponent(const char* text, unsigned& e)
{
    e = default_exponent;
    bool number = !text || parse_number(text, 16, 0, 0xFFFFFFFFLL, e);
    if (number && (e == 0x10001 || e == 0x1374B || e == 3)) return 0;
    printf("zet log : Illegal exponent for RSA key [%s]!\n", number ? format("0x%X", e).c_str() : text);
    printf("\t\t  Recommend RSA Exponet : [3] [0x10001]  [0x1374B]\n");
    return ZET_E_RSAGEN_EXP;
}

// The number of a slot, most significant byte first: upper-case hexadecimal digits, or with
// `c_array` a C initialiser list ("0x%02X," each, a newline first and after every 16th).
std::string slot_hex(const slot_bytes& slot, bool c_array)
{
    const size_t count = 4 * size_t(get_le32(&slot[key_slot::words]));
    std::string s = c_array ? "\n" : "";
    char item[8];
    for (size_t i = 0; i < count; ++i) {
        snprintf(item, sizeof item, c_array ? "0x%02X," : "%02X", slot[count - 1 - i]);
        s += item;
        if (c_array && (i + 1) % 16 == 0) s += "\n";
    }
    return s;
}

// The 264-byte block behind the slots of a binary key file: its own name (the file's base name,
// cut to what the block holds beside the tag text), the tag text, filler.
std::vector<uint8_t> info_block(const std::string& path, const std::string& tag_text, zet_fill_source& fill)
{
    std::string name = zet_base_name(path);
    name.resize(std::min(name.size(), key_file::info_block_size - tag_text.size() - 2));
    const std::string fields = name + '\0' + tag_text + '\0';
    std::vector<uint8_t> b(fields.begin(), fields.end());
    while (b.size() < key_file::info_block_size) b.push_back(fill.next_byte());
    return b;
}

// The run's time in the layout `fmt` gives its six fields (year to second).
std::string date_text(const struct tm& t, const char* fmt)
{
    return format(fmt, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

std::string banner_block()
{
    const std::string hashes(128, '#');
    return "\n\n" + hashes +
           "\n#\n#\tIMPORTANT: Please DO NOT try to modify any bit of key in this file! Otherwise some "
           "uncorrectable error will come!\n#\n" +
           hashes + "\n\n";
}

// Base64 lines of the PEM file, and the read-back check that the text decodes to what was meant.
std::string pem_block(const char* begin, const char* end, const std::vector<uint8_t>& data, const char* fail_line)
{
    std::string b64 = Encrypt(data.data(), data.size());
    std::string text = std::string(begin) + "\n";
    for (size_t i = 0; i < b64.size(); i += pem_key::line_width) text += b64.substr(i, pem_key::line_width) + "\n";
    text += std::string(end) + "\n";

    std::vector<uint8_t> back;
    int ret = Decrypt(b64.data(), b64.size(), back);
    if (ret != 0 || back != data) {
        back.resize(data.size());  // shown over the encoded length, never past what was decoded
        printf("%s\n", fail_line);
        printf("zet log org: \n");
        zet_u8_printf(data.data(), int(data.size()));
        printf("zet log verify: \n");
        zet_u8_printf(back.data(), int(back.size()));
    }
    return text;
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
int self_test(mbedtls_rsa_context* key, bool binary_form, const char* path, zet_fill_source& fill)
{
    const int result = zet_rsa_key_verify(key, binary_form, fill);
    printf(" %s!\n", result == 0 ? "pass" : "fail");
    if (result) zet_fail_what(result, "the key fails its self-test", path);
    return result;
}

// A token key's self-test: the same blocks, sealed through the token and opened with its public key.
int token_self_test(zet_key_file& key, const char* uri, zet_fill_source& fill)
{
    const int result = zet_key_self_test(key, fill);
    printf(" %s!\n", result == 0 ? "pass" : "fail");
    // The token's own reason (what it refused, or that it went away) is kept.
    if (result) zet_key_load_failure(result, result, "the token's key fails its self-test", uri);
    return result;
}

// True (with a message and a note) when two names of `names` are one file, or a file of them exists
// already: a key file is never replaced, it may be the only copy of a root key.
int refuse_names(const std::vector<std::string>& names)
{
    for (size_t i = 0; i < names.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            const std::string& name = names[i];
            if (names[j] == name || resolved_name(names[j]) == resolved_name(name) ||
                zet_same_file(names[j].c_str(), name.c_str())) {
                printf("zet log : two of the files to write are the same file [%s]!\n", name.c_str());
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

// --rsagen --token: the key pair is made inside the token, which keeps the private key; only the
// public outputs are written, the public-key file and a PEM file of the public key beside it.
int generate_in_token(const char* const path[slot_count], int bits, unsigned e, const struct tm& t,
                      zet_fill_source& fill)
{
    const std::string uri = path[opt_token];
    for (int s : {opt_ned, opt_nxd, opt_txt, opt_aes})
        if (path[s])
            return zet_fail_what(ZET_E_P11_TOKEN_OPTIONS,
                                 std::string("--") + option_names[s] +
                                     " writes a private or AES key file, which a key made in a token never has (give "
                                     "--nex alone)",
                                 uri);
    const std::string tag = format("k%de", bits / 1024);
    const std::string nex = path[opt_nex] ? std::string(path[opt_nex])
                                          : date_text(t, "%04d%02d%02d%02d%02d%02d") + ".zet_rsa_key_pub_NEX." + tag;
    const std::vector<std::string> names = {nex, nex + ".pem"};
    if (int ret = refuse_names(names)) return ret;
    zet_output_file pub, pem;
    if (int ret = pub.open(names[0], zet_output_mode::normal, ZET_E_RSAGEN_WRITE_PUB)) return ret;
    if (int ret = pem.open(names[1], zet_output_mode::normal, ZET_E_RSAGEN_WRITE_PEM)) return ret;
    pub.no_replace(ZET_E_RSAGEN_TAKEN);
    pem.no_replace(ZET_E_RSAGEN_TAKEN);
    const std::vector<uint8_t> info = info_block(names[0], format("@@@@RSA%04d#E%04X@%s@@@@", bits, e, tag.c_str()), fill);

    std::vector<uint8_t> n, exponent;
    if (int ret = zet_pkcs11_generate(uri, unsigned(bits), e, n, exponent)) return ret;
    zet_rsa_holder key;
    slot_bytes filler(key_slot::size), n_slot, e_slot;
    for (auto& b : filler) b = fill.next_byte();
    if (int ret = zet_mpi_read_be(&key->N, n.data(), n.size())) return ret;
    if (int ret = zet_mpi_read_be(&key->E, exponent.data(), exponent.size())) return ret;
    if (int ret = zet_rsa_fill_slot(&key->N, n_slot, fill)) return ret;
    if (int ret = zet_rsa_fill_slot(&key->E, e_slot, fill)) return ret;
    for (const slot_bytes* s : {&n_slot, &e_slot, &filler, &filler, &filler, &filler, &filler, &filler})
        if (int ret = pub.write(s->data(), s->size())) return ret;
    if (int ret = pub.write(info.data(), info.size())) return ret;
    const std::string text = zet_pem_public_key(n, exponent);
    if (int ret = pem.write(text.data(), text.size())) return ret;
    printf("zet log : RSA%04d[E=0x%X] key pair generated in token [%s]; its private key stays there\n", bits, e,
           zet_pkcs11_shown(uri).c_str());
    return zet_commit_outputs({&pub, &pem});
}

}  // namespace

int zet_rsa_fill_slot(const mbedtls_mpi* x, std::vector<uint8_t>& slot, zet_fill_source& fill)
{
    const size_t size = zet_mpi_size(x);
    if (size > key_slot::number_bytes) return ZET_E_RSAGEN_SLOT;
    const size_t words = (size + 3) / 4;
    slot.assign(key_slot::size, 0);
    if (int ret = zet_mpi_write_le(x, slot.data(), size)) return ret;
    for (size_t i = 4 * words; i < key_slot::number_bytes; ++i) slot[i] = fill.next_byte();
    put_le32(&slot[key_slot::words], uint32_t(words));
    return 0;
}

std::string zet_rsa_gen_txt(const std::vector<slot_bytes>& slots)
{
    std::string t;
    for (int i = 0; i < number_count; ++i) t += format("%s = ", labels[i]) + slot_hex(slots[i], false) + "\n";
    t += banner_block();
    for (int i = 0; i < number_count; ++i)
        t += format("\nunsigned char key_%s[] = {", labels[i]) + slot_hex(slots[i], true) + "};\n";
    t += banner_block();
    return t;
}

int zet_rsa_gen(int argc, char** argv, [[maybe_unused]] const zet_reporter& reporter)
{
    const char* path[slot_count];
    if (int ret = zet_parse_options(argc, argv, option_names, path)) return ret;
    int bits;
    unsigned e;
    if (int ret = check_key_length(path[opt_keylen], bits)) return ret;
    if (int ret = check_exponent(path[opt_exp], e)) return ret;

    const struct tm t = zet_time_now();
    zet_fill_source& fill = zet_run_fill_source();
    if (path[opt_token]) return generate_in_token(path, bits, e, t, fill);
    const std::string stamp = date_text(t, "%04d%02d%02d%02d%02d%02d");
    const int kd = bits / 1024;
    const std::string tags[3] = {format("k%da", kd), format("k%de", kd), format("k%dd", kd)};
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

    const std::string tag_texts[3] = {format("@@@@RSA%04d#E%04X@%s@@@@", bits, e, tags[0].c_str()),
                                      format("@@@@RSA%04d#E%04X@%s@@@@", bits, e, tags[1].c_str()),
                                      format("@@@@RSA%04d@%s@@@@", bits, tags[2].c_str())};
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.name);
    if (int ret = refuse_names(names)) return ret;

    for (int i = 0; i < output_count; ++i) {
        if (int ret = files[i].file.open(files[i].name, outputs[i].mode, outputs[i].code)) {
            printf("File open error: %s\n", files[i].name.c_str());
            return ret;
        }
        // The check above is long past when a 4096-bit key is ready: a file made meanwhile, by a
        // parallel run or by hand, must stay, and so must the whole set of the run that made it.
        files[i].file.no_replace(ZET_E_RSAGEN_TAKEN);
    }
    std::vector<uint8_t> info[3];
    for (int i = 0; i < 3; ++i) info[i] = info_block(files[i].name, tag_texts[i], fill);

    zet_drbg drbg;
    if (int ret = drbg.seed("rsa_genkey")) {
        printf(" failed\n\t! ctr_drbg_init returned %d\n", ret);
        return ZET_E_RSAGEN_SEED;
    }
    zet_rsa_holder key;
    if (int ret = zet_rsa_gen_key(key.get(), drbg, unsigned(bits), int(e))) {
        printf(" failed\n\t! rsa_gen_key returned %d\n\n", ret);
        return ret;
    }

    slot_bytes filler(key_slot::size);
    for (auto& b : filler) b = fill.next_byte();
    const auto numbers = zet_rsa_numbers(key.get());
    std::vector<slot_bytes> slots(number_count);
    for (int i = 0; i < number_count; ++i) {
        if (int ret = zet_rsa_fill_slot(numbers[i], slots[i], fill)) return ret;
    }

    // The public-key file carries N and E only, the private-key file everything but E; the
    // hidden slots hold the same filler block.
    const slot_bytes* layouts[3][number_count] = {
        {&slots[0], &slots[1], &slots[2], &slots[3], &slots[4], &slots[5], &slots[6], &slots[7]},
        {&slots[0], &slots[1], &filler, &filler, &filler, &filler, &filler, &filler},
        {&slots[0], &filler, &slots[2], &slots[3], &slots[4], &slots[5], &slots[6], &slots[7]}};
    for (int i = 0; i < 3; ++i) {
        for (const slot_bytes* s : layouts[i]) {
            if (int ret = files[i].file.write(s->data(), s->size())) return ret;
        }
        if (int ret = files[i].file.write(info[i].data(), info[i].size())) return ret;
    }

    std::string text = zet_rsa_gen_txt(slots);
    text += format("FILE : %s\n", files[out_txt].name.c_str());
    text += format("\nZetorin RSA%04d[E=0x%X] key file\n", bits, e);
    text += date_text(t, "\ncreated on %04d/%02d/%02d %02d:%02d:%02d\n");
    if (int ret = files[out_txt].file.write(text.data(), text.size())) return ret;

    uint8_t aes_key[aes_key_size];
    if (drbg.random(aes_key, sizeof aes_key) != 0) return ZET_E_RSAGEN_AES_DRAW;
    if (int ret = files[out_aes].file.write(aes_key, sizeof aes_key)) return ret;

    std::vector<uint8_t> der;
    int bad_width = 0;
    if (zet_pem_encode_rsa_key(key.get(), der, &bad_width) != 0) {
        printf("zet log : Illegal Zetoirn RSA key file! nBlkSize=%d\n", bad_width);
        return ZET_E_RSAGEN_WIDTH;
    }
    std::string pem = pem_block(pem_key::begin_rsa, pem_key::end_rsa, der, "\nzet log : fail to verify -> ");
    if (path[opt_aes]) {
        std::vector<uint8_t> block(pem_key::aes_block_size, 0);
        memcpy(block.data(), aes_key, sizeof aes_key);
        pem += pem_block(pem_key::begin_aes, pem_key::end_aes, block, "\nzet log : fail to verify AES key -> ");
    }
    pem += "-----BEGIN ZETORIN HELP INFO-----\n";
    pem += format("Zetorin RSA%04d[E=0x%X]%skey file\n", bits, e, path[opt_aes] ? " and AES " : " ");
    pem += format("File : %s\n", files[out_pem].name.c_str());
    pem += date_text(t, "Date : %04d/%02d/%02d %02d:%02d:%02d\n");
    pem += "-----END ZETORIN HELP INFO-----\n";
    if (int ret = files[out_pem].file.write(pem.data(), pem.size())) return ret;

    // Every file is on the disk before the first is renamed into place, so a full disk leaves
    // no key without its twins; a name taken meanwhile takes back the names this run had placed.
    return zet_commit_outputs({&files[out_all].file, &files[out_pub].file, &files[out_prv].file,
                               &files[out_txt].file, &files[out_aes].file, &files[out_pem].file});
}

int zet_rsa_check(int argc, char** argv, [[maybe_unused]] const zet_reporter& reporter)
{
    const char* path[check_slot_count];
    if (int ret = zet_parse_options(argc, argv, check_option_names, path)) return ret;
    if (!path[rsakey] && !path[pemkey])
        return zet_fail_what(ZET_E_RSACHECK_NO_KEY, "neither --rsakey nor --pemkey is given");

    zet_fill_source& fill = zet_run_fill_source();
    int result = 0;
    if (path[rsakey]) {
        printf("zet log : verify key [%s] ...", zet_pkcs11_shown(path[rsakey]).c_str());
        zet_key_file key;
        if (int ret = key.load_path(path[rsakey], ZET_E_KEY_OPEN)) {
            printf("zet log : load file fail!\n");
            return ret;
        }
        result = key.in_token() ? token_self_test(key, path[rsakey], fill)
                                : self_test(key.key(), key.binary_form(), path[rsakey], fill);
    }
    if (path[pemkey]) {
        printf("zet log : verify key [%s] ...", path[pemkey]);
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
                    printf("load file fail!\n");
                    return standard;
                }
            }
            if (ret) zet_fail_what(ret, "the PEM file holds no key that loads", path[pemkey]);
        }
        if (ret) {
            printf("load file fail!\n");
            return ret;
        }
        // With both keys given, the PEM key's result decides; the first one is only reported.
        result = self_test(key.get(), binary, path[pemkey], fill);
    }
    return result;
}
