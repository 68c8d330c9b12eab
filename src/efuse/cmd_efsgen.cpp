// --efsgen, --efsgen3: the eFuse pattern that switches secure boot on, encrypted for the factory.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "efuse/efuse_commands.h"
#include "efuse/efuse_crypt.h"
#include "efuse/efuse_errors.h"
#include "keys/key_record.h"
#include "keys/signer.h"
#include "util/failure.h"
#include "util/file_handle.h"
#include "util/input_file.h"
#include "util/options.h"
#include "util/output_file.h"

namespace {

enum slot { zetuserkey, rootkeymax, aeskey, output, debug, level, m4zetuserkey, input, slot_count };
const char* const option_names[slot_count] = {"zetuserkey", "rootkeymax", "aeskey", "output",
                                              "debug",      "level",      "m4zetuserkey", "input"};

namespace ep = efuse_key_pattern;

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

// Reads the key package at `path` when it has a package's size into `src` and sets `found`. A file
// of another size is passed over, like a name that is not there; something that is there and is
// no regular file is refused with `code`, as the input reader refuses it. `missing`, when given,
// receives the system's error for a name that is not there.
int load_package(const char* path, key_source& src, bool& found, int code, int* missing = nullptr)
{
    struct stat st;
    found = false;
    if (!path) return 0;
    if (stat(path, &st) != 0) {
        if (missing) *missing = errno;
        return 0;
    }
    if (!S_ISREG(st.st_mode)) return zet_input_file().open(path, code);
    if (st.st_size != (long long)key_package::size) return 0;
    zet_key_package pkg;
    if (int ret = zet_key_package_load(path, pkg, code)) return ret;
    src.keymax.assign(pkg.keymax().begin(), pkg.keymax().end());
    src.aes.assign(pkg.aes_key().begin(), pkg.aes_key().end());
    found = true;
    return 0;
}

// The key source, first match wins: a key package, else a signed keymax with or without an AES key.
int load_key_source(const char* const path[slot_count], key_source& src, const char*& base)
{
    bool found = false;
    int missing = 0;
    if (int ret = load_package(path[zetuserkey], src, found, ZET_E_EFSGEN_READ, &missing)) return ret;
    base = found ? path[zetuserkey] : path[rootkeymax];
    if (found) return 0;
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
        if (int ret = zet_check_pattern_output(name, path[s])) return ret;
    }
    return 0;
}

// The pattern from its key sources.
int build_pattern(const char* const path[slot_count], std::vector<uint8_t>& pattern, const char*& base)
{
    // Burnt eFuses cannot be changed: a key file that was named but is not there must stop the run,
    // not give a pattern without the AES key or the M4 keys that were asked for.
    for (int s : {aeskey, m4zetuserkey}) {
        if (path[s] && !zet_file_exists(path[s])) {
            printf("zet log : --%s [%s] does not exist!\n", option_names[s], path[s]);
            return zet_fail(ZET_E_EFSGEN_NAMED_MISSING, path[s], ENOENT);
        }
    }
    pattern.assign(efuse_pattern::size, 0);
    uint8_t* p = pattern.data();
    key_source src, m4;
    if (int ret = load_key_source(path, src, base)) return ret;
    if (zet_load_sha2_from_keymax(src.keymax.data(), p + ep::root_hash, keymax::root) != 0)
        return zet_fail(ZET_E_EFSGEN_ROOT_HASH, base);
    if (path[m4zetuserkey]) {
        bool found = false;
        if (int ret = load_package(path[m4zetuserkey], m4, found, ZET_E_EFSGEN_M4_READ)) return ret;
        if (!found) return zet_fail(ZET_E_EFSGEN_M4_SIZE, path[m4zetuserkey]);
        if (zet_load_sha2_from_keymax(m4.keymax.data(), p + ep::m4_root_hash, keymax::root) != 0)
            return zet_fail(ZET_E_EFSGEN_M4_ROOT_HASH, path[m4zetuserkey]);
        memcpy(p + ep::m4_aes_key, m4.aes.data(), ep::m4_aes_key_size);
        p[ep::enable] |= ep::enable_m4_hash | ep::enable_m4_aes;
        p[ep::hash_use] |= ep::hash_use_m4_hash;
        p[ep::aes_use] |= ep::aes_use_m4_aes;
    }
    p[ep::enable] |= ep::enable_always;
    p[ep::enable_hi] = ep::enable_hi_always;
    p[ep::hash_use] |= ep::hash_use_always;
    if (!src.aes.empty()) {
        memcpy(p + ep::aes_key, src.aes.data(), ep::aes_key_size);
        p[ep::enable] |= ep::enable_aes;
        p[ep::aes_use] |= ep::aes_use_aes;
    }
    return 0;
}

}  // namespace

int zet_efuse_gen(int argc, char** argv)
{
    const char* path[slot_count];
    if (int ret = zet_parse_options(argc, argv, option_names, path)) return ret;
    const bool want_debug = path[debug] && strcmp(path[debug], "enable") == 0;
    zet_secret_bytes pattern;
    const char* base = nullptr;
    if (path[input]) {
        // A ready plain pattern, encrypted as it is; the key options play no part.
        if (int ret = zet_read_file(path[input], pattern, zet_efuse_data_max, ZET_E_EFSGEN_INPUT)) return ret;
        if (!path[output]) return zet_missing_option(ZET_E_EFSGEN_INPUT_NO_OUTPUT, "output");
    } else if (int ret = build_pattern(path, pattern, base)) {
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
        if (int ret = zet_device_key_load(device_key)) return ret;
        if (int ret = zet_efuse_encrypt_buffer(pattern, device_key.signer(), encrypted)) return ret;
    }
    if (int ret = sealed.write(encrypted.data(), encrypted.size())) return ret;
    if (!want_debug) return sealed.commit();
    if (int ret = copy.write(pattern.data(), pattern.size())) return ret;
    return zet_commit_outputs({&sealed, &copy});
}
