// --keybnd and --keybnd3: bind a user key, its signed keymax and an AES key into a key package.
#include <algorithm>
#include <cstdio>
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
#include "util/failure.h"
#include "util/file_handle.h"
#include "util/input_file.h"
#include "util/options.h"
#include "util/output_file.h"

namespace {

enum slot { ukey, rootkeymax, aeskey, output, level, slot_count };
const char* const option_names[slot_count] = {"ukey", "rootkeymax", "aeskey", "output", "level"};

// The user key as a package holds it: 4680 bytes of a binary key file. Three-number files are
// zero-filled (the reader then takes N, E and D from the same slots); a package gives its key part.
// A text key file has no binary form a package could carry.
int package_key_part(const char* path, const std::vector<uint8_t>& file, std::vector<uint8_t>& out)
{
    const size_t size = file.size();
    if (size != size_t(key_file::three_number_size) && size != size_t(key_file::three_number_short_size) &&
        size != size_t(key_file::eight_number_size) && size != size_t(key_file::package_size)) {
        printf("zet log : --ukey [%s] is not a binary key file of 1696, 1920, 4680 or 6976 bytes!\n", path);
        return zet_fail_what(ZET_E_KEYBND_UKEY_FORM, "not a binary key file of 1696, 1920, 4680 or 6976 bytes", path);
    }
    out.assign(key_package::key_size, 0);
    std::copy_n(file.begin(), std::min(size, key_package::key_size), out.begin());
    return 0;
}

std::string base_name(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name made of the inputs' names goes beside the first input: whatever folders the others lie
// in, the name is one that can be created.
std::string beside_user_key(const std::string& ukey_path, const std::string& rest)
{
    size_t slash = ukey_path.find_last_of('/');
    return ukey_path.substr(0, slash == std::string::npos ? 0 : slash + 1) + base_name(ukey_path) + rest;
}

}  // namespace

int zet_key_bnd_v3(int argc, char** argv)
{
    const char* path[slot_count];
    if (int ret = zet_parse_options(argc, argv, option_names, path)) return ret;
    for (int s : {ukey, rootkeymax}) {
        if (!path[s]) {
            printf("zet log: error! v3 Illegal input %s\n", option_names[s]);
            return zet_fail_what(ZET_E_KEYBND_INPUT, std::string("--") + option_names[s] + " is missing");
        }
    }
    std::vector<uint8_t> ukey_file, keymax_file;
    if (zet_key_file_read(path[ukey], ukey_file, ZET_E_KEYBND_INPUT) != 0) {
        printf("zet log: error! v3 Illegal input %s\n", option_names[ukey]);
        return ZET_E_KEYBND_INPUT;
    }
    // Nothing larger than a signed keymax is read; the membership check refuses other sizes.
    if (zet_read_file(path[rootkeymax], keymax_file, keymax::signed_file_size, ZET_E_KEYBND_INPUT) != 0) {
        printf("zet log: error! v3 Illegal input %s\n", option_names[rootkeymax]);
        return ZET_E_KEYBND_INPUT;
    }
    if (int ret = zet_sig_key_check_v3(keymax_file, ukey_file, keymax::user, nullptr)) {
        if (ret == ZET_E_MEMBER_NO_MATCH)
            return zet_fail_what(ret, "the keymax does not list the user key", path[rootkeymax]);
        return zet_fail_what(ret, "the user key cannot go into a package", path[ukey]);
    }

    // A package must carry a signed keymax: the unsigned pair would put the AES key where
    // readers do not look for it.
    if (keymax_file.size() != key_package::keymax_size) {
        printf("zet log : --rootkeymax [%s] is not a signed keymax of %zu bytes!\n", path[rootkeymax],
               key_package::keymax_size);
        return zet_fail_what(ZET_E_KEYBND_KEYMAX_FORM, "not a signed keymax (2264 bytes)", path[rootkeymax]);
    }
    std::vector<uint8_t> key_part;
    if (int ret = package_key_part(path[ukey], ukey_file, key_part)) return ret;

    uint8_t aes[key_package::aes_size];
    if (zet_keygrade_random(aes, sizeof aes) != 0) return ZET_E_KEYBND_AES_DRAW;

    std::string name;
    if (path[output]) {
        name = path[output];
    } else if (path[aeskey]) {
        name = beside_user_key(path[ukey], "-" + base_name(path[rootkeymax]) + "-" + base_name(path[aeskey]) + ".key");
    } else {
        char random[8];
        int a = zet_rand_byte(), b = zet_rand_byte();
        snprintf(random, sizeof random, "%02X-%02X", a, b);
        name = beside_user_key(path[ukey], "-" + base_name(path[rootkeymax]) + "-" + random + ".key");
    }

    // An AES key source that was named but cannot be used must not quietly become a random key:
    // every image signed with the package would then be encrypted with a key no device holds.
    if (path[aeskey]) {
        if (int ret = zet_aes_key_file_read(path[aeskey], aes, ZET_E_KEYBND_AES_FILE, ZET_E_KEYBND_AES_FILE)) {
            printf("zet log : --aeskey [%s] is not a readable AES key file of 32 bytes or key package of "
                   "6976 bytes!\n",
                   path[aeskey]);
            return ret;
        }
    }
    if (int ret = zet_check_output_not_input(name.c_str(), path[ukey])) return ret;
    if (int ret = zet_check_output_not_input(name.c_str(), path[rootkeymax])) return ret;
    if (int ret = zet_check_output_not_input(name.c_str(), path[aeskey])) return ret;

    zet_output_file out;
    if (int ret = out.open(name, zet_output_mode::secret, ZET_E_KEYBND_OPEN)) return ret;
    if (int ret = out.write(key_part.data(), key_part.size())) return ret;
    if (int ret = out.write(keymax_file.data(), keymax_file.size())) return ret;
    if (int ret = out.write(aes, sizeof aes)) return ret;
    return out.commit();
}

int zet_key_bnd(int argc, char** argv)
{
    const char* path[slot_count];
    if (int ret = zet_parse_options(argc, argv, option_names, path)) return ret;
    // Hand over to the third-generation binder, which parses the same options again.
    optind = 2;
    return zet_key_bnd_v3(argc, argv);
}
