// --efsgen, --efsgen3: the eFuse pattern that switches secure boot on, encrypted for the factory.
#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "efuse/efuse_commands.h"
#include "efuse/efuse_crypt.h"
#include "efuse/efuse_errors.h"
#include "efuse/pattern_commands.h"
#include "efuse/pattern_file.h"
#include "keys/key_package.h"
#include "keys/key_record.h"
#include "util/file_handle.h"
#include "util/options.h"

namespace {

enum slot { zetuserkey, rootkeymax, aeskey, output, debug, level, m4zetuserkey, input, slot_count };
const char* const option_names[slot_count] = {"zetuserkey", "rootkeymax", "aeskey", "output",
                                              "debug",      "level",      "m4zetuserkey", "input"};

namespace ep = efuse_key_pattern;

// What a key source contributes to the pattern.
struct key_source {
    uint8_t keymax[keymax::signed_file_size];
    uint8_t aes[key_package::aes_size];
    bool has_aes = false;
};

bool read_at(const char* path, long offset, uint8_t* out, size_t len)
{
    zet_file_ptr f = zet_open(path, "rb");
    return f && fseek(f.get(), offset, SEEK_SET) == 0 && fread(out, 1, len, f.get()) == len;
}

bool read_package(const char* path, key_source& src)
{
    src.has_aes = true;
    return read_at(path, long(key_package::keymax_offset), src.keymax, sizeof src.keymax) &&
           read_at(path, long(key_package::aes_offset), src.aes, sizeof src.aes);
}

bool is_package(const char* path)
{
    return path && zet_file_size(path) == (long long)key_package::size;
}

// The key source, first match wins: a key package, else a signed keymax with or without an AES key.
int load_key_source(const char* const path[slot_count], key_source& src, const char*& base)
{
    if (is_package(path[zetuserkey])) {
        base = path[zetuserkey];
        if (!read_package(path[zetuserkey], src)) return ZET_E_EFSGEN_READ;
        return zet_key_blob_check(path[zetuserkey]);
    }
    const char* kmx = path[rootkeymax];
    if (!kmx || !zet_file_exists(kmx)) return ZET_E_EFSGEN_NO_SOURCE;
    base = kmx;
    if (zet_file_size(kmx) != (long long)keymax::signed_file_size) return ZET_E_EFSGEN_KEYMAX_SIZE;
    const char* aes = path[aeskey];
    if (aes && zet_file_exists(aes)) {
        if (zet_file_size(aes) != (long long)key_package::aes_size) return ZET_E_EFSGEN_AESKEY_SIZE;
        if (!read_at(aes, 0, src.aes, sizeof src.aes)) return ZET_E_EFSGEN_READ;
        src.has_aes = true;
    }
    return read_at(kmx, 0, src.keymax, sizeof src.keymax) ? 0 : ZET_E_EFSGEN_READ;
}

int load_m4_source(const char* m4, key_source& src)
{
    if (!is_package(m4)) return ZET_E_EFSGEN_M4_SIZE;
    if (!read_package(m4, src)) return ZET_E_EFSGEN_M4_READ;
    return zet_key_blob_check(m4);
}

// The pattern file must not land on a file it was made from.
int check_not_a_source(const std::string& name, const char* const path[slot_count])
{
    for (int s : {zetuserkey, rootkeymax, aeskey, m4zetuserkey, input}) {
        if (int ret = zet_check_output_not_input(name.c_str(), path[s])) return ret;
    }
    return 0;
}

void fill_pattern(uint8_t (&pattern)[efuse_pattern::size], const uint8_t (&root_hash)[ep::hash_size],
                  const key_source& src, const key_source* m4, const uint8_t (&m4_hash)[ep::hash_size])
{
    memset(pattern, 0, sizeof pattern);
    pattern[ep::enable] = ep::enable_always;
    pattern[ep::enable_hi] = ep::enable_hi_always;
    pattern[ep::hash_use] = ep::hash_use_always;
    memcpy(pattern + ep::root_hash, root_hash, ep::hash_size);
    if (src.has_aes) {
        memcpy(pattern + ep::aes_key, src.aes, ep::aes_key_size);
        pattern[ep::enable] |= ep::enable_aes;
        pattern[ep::aes_use] |= ep::aes_use_aes;
    }
    if (m4) {
        memcpy(pattern + ep::m4_root_hash, m4_hash, ep::hash_size);
        pattern[ep::enable] |= ep::enable_m4_hash;
        pattern[ep::hash_use] |= ep::hash_use_m4_hash;
        memcpy(pattern + ep::m4_aes_key, m4->aes, ep::m4_aes_key_size);
        pattern[ep::enable] |= ep::enable_m4_aes;
        pattern[ep::aes_use] |= ep::aes_use_m4_aes;
    }
}

// --input: a ready plain pattern, encrypted as it is.
int encrypt_given_pattern(const char* const path[slot_count], bool want_debug)
{
    if (!zet_file_exists(path[input])) return ZET_E_EFSGEN_INPUT;
    if (!path[output]) return ZET_E_EFSGEN_INPUT_NO_OUTPUT;
    std::string debug_name;
    if (want_debug) {
        if (int ret = zet_make_name(debug_name, "%s.debug", path[output])) return ret;
    }
    if (int ret = zet_efuse_copy_secret(path[input], path[output], ZET_E_EFSGEN_INPUT_COPY)) return ret;
    if (int ret = zet_efuse_encrypt(path[output])) return ret;
    if (!want_debug) return 0;
    return zet_efuse_copy_secret(path[input], debug_name.c_str(), ZET_E_EFSGEN_DEBUG_WRITE);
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
            return ZET_E_EFSGEN_NAMED_MISSING;
        }
    }

    key_source src;
    const char* base = nullptr;
    if (int ret = load_key_source(path, src, base)) return ret;
    uint8_t root_hash[ep::hash_size];
    if (zet_load_sha2_from_keymax(src.keymax, root_hash, keymax::root) != 0) return ZET_E_EFSGEN_ROOT_HASH;

    key_source m4;
    uint8_t m4_hash[ep::hash_size] = {};
    const bool has_m4 = path[m4zetuserkey] && zet_file_exists(path[m4zetuserkey]);
    if (has_m4) {
        if (int ret = load_m4_source(path[m4zetuserkey], m4)) return ret;
        if (zet_load_sha2_from_keymax(m4.keymax, m4_hash, keymax::root) != 0) return ZET_E_EFSGEN_M4_ROOT_HASH;
    }

    // Every name is settled before the first byte is written.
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

    uint8_t pattern[efuse_pattern::size];
    fill_pattern(pattern, root_hash, src, has_m4 ? &m4 : nullptr, m4_hash);
    if (int ret = zet_write_pattern_file(name.c_str(), pattern, ZET_E_EFSGEN_OPEN, ZET_E_EFSGEN_WRITE)) return ret;
    // The plain copy is for checking the pattern before it is burnt; it holds the AES key.
    int debug_result = 0;
    if (want_debug)
        debug_result =
            zet_write_pattern_file(debug_name.c_str(), pattern, ZET_E_EFSGEN_DEBUG_OPEN, ZET_E_EFSGEN_DEBUG_WRITE);

    if (int ret = zet_efuse_encrypt(name.c_str())) return ret;
    return debug_result;
}

int zet_efuse_gen_v3(int argc, char** argv)
{
    // The twin parses the same options again behind the command word.
    optind = 2;
    return zet_efuse_gen(argc, argv);
}
