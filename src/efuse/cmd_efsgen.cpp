// --efsgen, --efsgen3: the eFuse pattern that switches secure boot on, encrypted for the factory.
#include <getopt.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "efuse/device_key.h"
#include "efuse/efuse_commands.h"
#include "efuse/efuse_crypt.h"
#include "efuse/efuse_errors.h"
#include "efuse/pattern_commands.h"
#include "efuse/pattern_file.h"
#include "keys/key_package.h"
#include "keys/key_record.h"
#include "util/failure.h"
#include "util/file_handle.h"
#include "util/input_file.h"
#include "util/options.h"

namespace {

enum slot { zetuserkey, rootkeymax, aeskey, output, debug, level, m4zetuserkey, input, slot_count };
const char* const option_names[slot_count] = {"zetuserkey", "rootkeymax", "aeskey", "output",
                                              "debug",      "level",      "m4zetuserkey", "input"};

namespace ep = efuse_key_pattern;

// What a key source contributes to the pattern.
struct key_source {
    std::vector<uint8_t> keymax;  ///< the signed keymax
    std::vector<uint8_t> aes;     ///< the AES key, or empty
    uint8_t root_hash[ep::hash_size] = {};

    ~key_source()
    {
        if (!aes.empty()) explicit_bzero(aes.data(), aes.size());
    }
};

// Reads the input at `path`, which must be `size` bytes: `open_code` when it cannot be opened (or
// is no regular file), `size_code` when it has another size, `read_code` when reading fails.
int read_sized(const char* path, size_t size, std::vector<uint8_t>& out, int open_code, int size_code, int read_code)
{
    zet_input_file in;
    if (int ret = in.open(path, open_code)) return ret;
    if (in.size() != (long long)size) return zet_fail(size_code, path);
    out.resize(size);
    errno = 0;
    if (fread(out.data(), 1, size, in.stream()) != size) return zet_fail(read_code, path, errno ? errno : EIO);
    return 0;
}

// True when `path` is there with a key package's size. A file of another size is passed over, as a
// name that is not there; something there that is no regular file is refused with `code`.
int is_package(const char* path, bool& yes, int code)
{
    yes = false;
    struct stat st;
    if (!path || stat(path, &st) != 0) return 0;
    if (!S_ISREG(st.st_mode)) {
        zet_input_file refusal;
        return refusal.open(path, code);
    }
    yes = st.st_size == (long long)key_package::size;
    return 0;
}

int load_package(const char* path, key_source& src, int code)
{
    zet_key_package pkg;
    if (int ret = zet_key_package_load(path, pkg, code)) return ret;
    src.keymax.assign(pkg.keymax().begin(), pkg.keymax().end());
    src.aes.assign(pkg.aes_key().begin(), pkg.aes_key().end());
    return 0;
}

// The key source, first match wins: a key package, else a signed keymax with or without an AES key.
int load_key_source(const char* const path[slot_count], key_source& src, const char*& base)
{
    bool package = false;
    if (int ret = is_package(path[zetuserkey], package, ZET_E_EFSGEN_READ)) return ret;
    if (package) {
        base = path[zetuserkey];
        return load_package(path[zetuserkey], src, ZET_E_EFSGEN_READ);
    }
    const char* kmx = path[rootkeymax];
    if (!kmx) return zet_fail(ZET_E_EFSGEN_NO_SOURCE);
    base = kmx;
    if (int ret = read_sized(kmx, keymax::signed_file_size, src.keymax, ZET_E_EFSGEN_NO_SOURCE,
                             ZET_E_EFSGEN_KEYMAX_SIZE, ZET_E_EFSGEN_READ))
        return ret;
    if (path[aeskey])
        return read_sized(path[aeskey], key_package::aes_size, src.aes, ZET_E_EFSGEN_READ, ZET_E_EFSGEN_AESKEY_SIZE,
                          ZET_E_EFSGEN_READ);
    return 0;
}

int load_m4_source(const char* m4, key_source& src)
{
    bool package = false;
    if (int ret = is_package(m4, package, ZET_E_EFSGEN_M4_READ)) return ret;
    if (!package) return zet_fail(ZET_E_EFSGEN_M4_SIZE, m4);
    return load_package(m4, src, ZET_E_EFSGEN_M4_READ);
}

// The pattern file must not land on a file it was made from.
int check_not_a_source(const std::string& name, const char* const path[slot_count])
{
    for (int s : {zetuserkey, rootkeymax, aeskey, m4zetuserkey, input}) {
        if (int ret = zet_check_output_not_input(name.c_str(), path[s])) return ret;
    }
    return 0;
}

void fill_pattern(uint8_t (&pattern)[efuse_pattern::size], const key_source& src, const key_source* m4)
{
    memset(pattern, 0, sizeof pattern);
    pattern[ep::enable] = ep::enable_always;
    pattern[ep::enable_hi] = ep::enable_hi_always;
    pattern[ep::hash_use] = ep::hash_use_always;
    memcpy(pattern + ep::root_hash, src.root_hash, ep::hash_size);
    if (!src.aes.empty()) {
        memcpy(pattern + ep::aes_key, src.aes.data(), ep::aes_key_size);
        pattern[ep::enable] |= ep::enable_aes;
        pattern[ep::aes_use] |= ep::aes_use_aes;
    }
    if (m4) {
        memcpy(pattern + ep::m4_root_hash, m4->root_hash, ep::hash_size);
        pattern[ep::enable] |= ep::enable_m4_hash;
        pattern[ep::hash_use] |= ep::hash_use_m4_hash;
        memcpy(pattern + ep::m4_aes_key, m4->aes.data(), ep::m4_aes_key_size);
        pattern[ep::enable] |= ep::enable_m4_aes;
        pattern[ep::aes_use] |= ep::aes_use_m4_aes;
    }
}

// The outputs of a run, opened before the device key is asked for and committed once the
// pattern is encrypted: the encrypted pattern, and its plain copy when one was asked for (it is
// for checking the pattern before it is burnt, and holds the AES key).
struct pattern_outputs {
    zet_pattern_output encrypted;
    zet_pattern_output plain;
    bool want_plain = false;

    int finish(std::span<const uint8_t> pattern)
    {
        zet_key_file device_key;
        std::vector<uint8_t> sealed;
        if (!pattern.empty()) {
            if (int ret = zet_device_key_load(device_key)) return ret;
            if (int ret = zet_efuse_encrypt_buffer(pattern, device_key.signer(), sealed)) return ret;
        }
        if (int ret = encrypted.commit(sealed)) return ret;
        return want_plain ? plain.commit(pattern) : 0;
    }
};

// --input: a ready plain pattern, encrypted as it is.
int encrypt_given_pattern(const char* const path[slot_count], bool want_debug)
{
    std::vector<uint8_t> plain;
    if (int ret = zet_read_file(path[input], plain, zet_efuse_data_max, ZET_E_EFSGEN_INPUT)) return ret;
    if (!path[output]) return zet_fail(ZET_E_EFSGEN_INPUT_NO_OUTPUT);
    std::string debug_name;
    if (want_debug) {
        if (int ret = zet_make_name(debug_name, "%s.debug", path[output])) return ret;
        if (int ret = zet_check_output_not_input(debug_name.c_str(), path[input])) return ret;
    }
    if (int ret = zet_check_output_not_input(path[output], path[input])) return ret;

    pattern_outputs out;
    out.want_plain = want_debug;
    if (int ret = out.encrypted.open(path[output], ZET_E_EFSGEN_INPUT_COPY, ZET_E_EFSGEN_INPUT_COPY)) return ret;
    if (want_debug) {
        if (int ret = out.plain.open(debug_name, ZET_E_EFSGEN_DEBUG_WRITE, ZET_E_EFSGEN_DEBUG_WRITE)) return ret;
    }
    int ret = out.finish(plain);
    explicit_bzero(plain.data(), plain.size());
    return ret;
}

}  // namespace

int zet_efuse_gen(int argc, char** argv)
{
    const char* path[slot_count];
    if (int ret = zet_parse_options(argc, argv, option_names, path)) return ret;
    const bool want_debug = path[debug] && strcmp(path[debug], "enable") == 0;
    if (path[input]) return encrypt_given_pattern(path, want_debug);
    // Burnt eFuses cannot be changed: a key file that was named but is not there must stop the run,
    // not give a pattern without the AES key or the M4 keys that were asked for.
    for (int s : {aeskey, m4zetuserkey}) {
        if (path[s] && !zet_file_exists(path[s])) {
            printf("zet log : --%s [%s] does not exist!\n", option_names[s], path[s]);
            return zet_fail(ZET_E_EFSGEN_NAMED_MISSING, path[s], ENOENT);
        }
    }

    key_source src;
    const char* base = nullptr;
    if (int ret = load_key_source(path, src, base)) return ret;
    if (zet_load_sha2_from_keymax(src.keymax.data(), src.root_hash, keymax::root) != 0)
        return zet_fail(ZET_E_EFSGEN_ROOT_HASH, base);

    key_source m4;
    const bool has_m4 = path[m4zetuserkey] != nullptr;
    if (has_m4) {
        if (int ret = load_m4_source(path[m4zetuserkey], m4)) return ret;
        if (zet_load_sha2_from_keymax(m4.keymax.data(), m4.root_hash, keymax::root) != 0)
            return zet_fail(ZET_E_EFSGEN_M4_ROOT_HASH, path[m4zetuserkey]);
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

    pattern_outputs out;
    out.want_plain = want_debug;
    if (int ret = out.encrypted.open(name, ZET_E_EFSGEN_OPEN, ZET_E_EFSGEN_WRITE)) return ret;
    if (want_debug) {
        if (int ret = out.plain.open(debug_name, ZET_E_EFSGEN_DEBUG_OPEN, ZET_E_EFSGEN_DEBUG_WRITE)) return ret;
    }
    uint8_t pattern[efuse_pattern::size];
    fill_pattern(pattern, src, has_m4 ? &m4 : nullptr);
    int ret = out.finish(pattern);
    explicit_bzero(pattern, sizeof pattern);
    return ret;
}

int zet_efuse_gen_v3(int argc, char** argv)
{
    // The twin parses the same options again behind the command word.
    optind = 2;
    return zet_efuse_gen(argc, argv);
}
