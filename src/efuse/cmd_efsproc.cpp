// --efsproc: encrypts a ready plain eFuse pattern, or decrypts an encrypted one. The two are told
// apart by size alone: 512 bytes plain, 1024 encrypted.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "efuse/device_key.h"
#include "efuse/efuse_commands.h"
#include "efuse/efuse_crypt.h"
#include "efuse/efuse_errors.h"
#include "efuse/pattern_commands.h"
#include "efuse/pattern_file.h"
#include "util/failure.h"
#include "util/file_handle.h"
#include "util/input_file.h"
#include "util/options.h"

namespace {

enum slot { input, output, option, slot_count };
const char* const option_names[slot_count] = {"input", "output", "option"};

constexpr long long encrypted_size = 2 * (long long)efuse_pattern::size;

bool option_is(const char* value, const char* word) { return value && strcmp(value, word) == 0; }

// The output name: --output, or the input's name with `suffix`; never the input itself.
int output_name(const char* const path[slot_count], const char* suffix, std::string& name)
{
    if (path[output])
        name = path[output];
    else if (int ret = zet_make_name(name, "%s%s", path[input], suffix))
        return ret;
    return zet_check_output_not_input(name.c_str(), path[input]);
}

// Plain in, encrypted out; with "debug" the result is also decrypted again to "<output>.dec", as a
// check that it opens with the same key.
int encrypt(const char* const path[slot_count], const std::vector<uint8_t>& plain)
{
    std::string name, check_name;
    if (int ret = output_name(path, ".efuse", name)) return ret;
    const bool check = option_is(path[option], "debug");
    zet_pattern_output out, check_out;
    if (int ret = out.open(name, ZET_E_EFSPROC_OUTPUT, ZET_E_EFSPROC_OUTPUT)) return ret;
    if (check) {
        if (int ret = zet_make_name(check_name, "%s.dec", name.c_str())) return ret;
        if (int ret = check_out.open(check_name, ZET_E_EFDEC_OUTPUT, ZET_E_EFDEC_OUTPUT)) return ret;
    }

    zet_key_file device_key;
    if (int ret = zet_device_key_load(device_key)) return ret;
    std::vector<uint8_t> sealed, opened;
    if (int ret = zet_efuse_encrypt_buffer(plain, device_key.signer(), sealed)) return ret;
    if (check) {
        if (int ret = zet_efuse_decrypt_buffer(sealed, device_key.key(), opened)) return ret;
    }
    int ret = out.commit(sealed);
    if (ret == 0 && check) ret = check_out.commit(opened);
    if (!opened.empty()) explicit_bzero(opened.data(), opened.size());
    return ret;
}

int decrypt(const char* const path[slot_count], const std::vector<uint8_t>& encrypted)
{
    std::string name;
    if (int ret = output_name(path, ".dec", name)) return ret;
    zet_pattern_output out;
    if (int ret = out.open(name, ZET_E_EFDEC_OUTPUT, ZET_E_EFDEC_OUTPUT)) return ret;
    zet_key_file device_key;
    if (int ret = zet_device_key_load(device_key)) return ret;
    std::vector<uint8_t> plain;
    if (int ret = zet_efuse_decrypt_buffer(encrypted, device_key.key(), plain)) return ret;
    int ret = out.commit(plain);
    explicit_bzero(plain.data(), plain.size());
    return ret;
}

}  // namespace

int zet_efuse_process(int argc, char** argv)
{
    const char* path[slot_count];
    if (int ret = zet_parse_options(argc, argv, option_names, path)) return ret;
    if (!path[input]) return zet_fail(ZET_E_EFSPROC_INPUT);

    zet_input_file in;
    if (int ret = in.open(path[input], ZET_E_EFSPROC_INPUT)) return ret;
    const long long size = in.size();
    if (size != (long long)efuse_pattern::size && size != encrypted_size) return zet_fail(ZET_E_EFSPROC_SIZE, path[input]);
    // 1024 bytes without "decrypt": nothing to do.
    const bool decrypting = size == encrypted_size;
    if (decrypting && !option_is(path[option], "decrypt")) return 0;

    std::vector<uint8_t> data(static_cast<size_t>(size));
    errno = 0;
    if (fread(data.data(), 1, data.size(), in.stream()) != data.size())
        return zet_fail(ZET_E_EFSPROC_INPUT, path[input], errno ? errno : EIO);
    in.close();
    int ret = decrypting ? decrypt(path, data) : encrypt(path, data);
    explicit_bzero(data.data(), data.size());
    return ret;
}
