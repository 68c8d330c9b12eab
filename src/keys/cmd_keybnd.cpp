// --keybnd and --keybnd3: bind a user key, its signed keymax and an AES key into a key package.
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <string>
#include <vector>

#include "keys/key_commands.h"
#include "keys/key_package.h"
#include "keys/key_record.h"
#include "keys/keymax_errors.h"
#include "keys/keymax_sign.h"
#include "keys/rsa_key.h"
#include "util/crypto.h"
#include "util/file_handle.h"
#include "util/guards.h"
#include "util/options.h"

namespace {

enum slot { ukey, rootkeymax, aeskey, output, level, slot_count };
const char* const option_names[slot_count] = {"ukey", "rootkeymax", "aeskey", "output", "level"};

// Reads exactly `count` bytes from `offset` of a file.
bool read_at(const char* path, long offset, uint8_t* out, size_t count)
{
    zet_file_ptr f = zet_open(path, "rb");
    return f && fseek(f.get(), offset, SEEK_SET) == 0 && fread(out, 1, count, f.get()) == count;
}

// The user key as a package holds it: 4680 bytes of a binary key file. Three-number files are
// zero-filled (the reader then takes N, E and D from the same slots); a package gives its key part.
// A text key file has no binary form a package could carry.
int package_key_part(const char* path, std::vector<uint8_t>& out)
{
    long long size = zet_file_size(path);
    if (size != key_file::three_number_size && size != key_file::three_number_short_size &&
        size != key_file::eight_number_size && size != key_file::package_size) {
        printf("zet log : --ukey [%s] is not a binary key file of 1696, 1920, 4680 or 6976 bytes!\n", path);
        return ZET_E_KEYBND_UKEY_FORM;
    }
    out.assign(key_package::key_size, 0);
    size_t take = size_t(size) < key_package::key_size ? size_t(size) : key_package::key_size;
    return read_at(path, 0, out.data(), take) ? 0 : ZET_E_KEYBND_READ;
}

}  // namespace

int zet_key_bnd_v3(int argc, char** argv)
{
    const char* path[slot_count];
    if (int ret = zet_parse_options(argc, argv, option_names, path)) return ret;
    for (int s : {ukey, rootkeymax}) {
        if (!zet_file_exists(path[s])) {
            printf("zet log: error! v3 Illegal input %s\n", option_names[s]);
            return ZET_E_KEYBND_INPUT;
        }
    }
    if (int ret = zet_sig_key_check_v3(path[rootkeymax], path[ukey], keymax::user, nullptr)) return ret;

    // A package must carry a signed keymax: the unsigned pair would put the AES key where
    // readers do not look for it.
    if (zet_file_size(path[rootkeymax]) != (long long)key_package::keymax_size) {
        printf("zet log : --rootkeymax [%s] is not a signed keymax of %zu bytes!\n", path[rootkeymax],
               key_package::keymax_size);
        return ZET_E_KEYBND_KEYMAX_FORM;
    }
    std::vector<uint8_t> key_part;
    if (int ret = package_key_part(path[ukey], key_part)) return ret;
    std::vector<uint8_t> keymax_part(key_package::keymax_size);
    if (!read_at(path[rootkeymax], 0, keymax_part.data(), keymax_part.size())) return ZET_E_KEYBND_READ;

    uint8_t aes[key_package::aes_size];
    if (zet_keygrade_random(aes, sizeof aes) != 0) return ZET_E_KEYBND_AES_DRAW;

    std::string name;
    if (path[output]) {
        name = path[output];
    } else if (path[aeskey]) {
        if (int ret = zet_make_name(name, "%s-%s-%s.key", path[ukey], path[rootkeymax], path[aeskey])) return ret;
    } else {
        int a = zet_rand_byte(), b = zet_rand_byte();
        if (int ret = zet_make_name(name, "%s-%s-%02X-%02X.key", path[ukey], path[rootkeymax], a, b)) return ret;
    }

    // An AES key source that was named but cannot be used must not quietly become a random key:
    // every image signed with the package would then be encrypted with a key no device holds.
    if (path[aeskey]) {
        long long size = zet_file_size(path[aeskey]);
        if ((size != (long long)key_package::aes_size && size != (long long)key_package::size) ||
            !read_at(path[aeskey], long(size - (long long)key_package::aes_size), aes, sizeof aes)) {
            printf("zet log : --aeskey [%s] is not a readable AES key file of 32 bytes or key package of "
                   "6976 bytes!\n",
                   path[aeskey]);
            return ZET_E_KEYBND_AES_FILE;
        }
    }
    if (int ret = zet_check_output_not_input(name.c_str(), path[ukey])) return ret;
    if (int ret = zet_check_output_not_input(name.c_str(), path[rootkeymax])) return ret;
    if (int ret = zet_check_output_not_input(name.c_str(), path[aeskey])) return ret;

    zet_file_ptr out = zet_create_file(name.c_str(), zet_create::truncate_secret);
    if (!out) return ZET_E_KEYBND_OPEN;
    zet_output_guard guard(name);
    if (!zet_write_all(out.get(), key_part.data(), key_part.size()) ||
        !zet_write_all(out.get(), keymax_part.data(), keymax_part.size()) ||
        !zet_write_all(out.get(), aes, sizeof aes) || !zet_close_checked(out))
        return ZET_E_KEYBND_WRITE;
    guard.finish();
    return 0;
}

int zet_key_bnd(int argc, char** argv)
{
    const char* path[slot_count];
    if (int ret = zet_parse_options(argc, argv, option_names, path)) return ret;
    // Hand over to the third-generation binder, which parses the same options again.
    optind = 2;
    return zet_key_bnd_v3(argc, argv);
}
