// --efsproc: encrypts a ready plain eFuse pattern, or decrypts an encrypted one. The two are told
// apart by size alone: 512 bytes plain, 1024 encrypted.
#include <cstring>
#include <string>

#include "efuse/efuse_commands.h"
#include "efuse/efuse_crypt.h"
#include "efuse/efuse_errors.h"
#include "efuse/pattern_commands.h"
#include "util/file_handle.h"
#include "util/options.h"

namespace {

enum slot { input, output, option, slot_count };
const char* const option_names[slot_count] = {"input", "output", "option"};

constexpr long long encrypted_size = 2 * (long long)efuse_pattern::size;

bool option_is(const char* value, const char* word) { return value && strcmp(value, word) == 0; }

}  // namespace

int zet_efuse_process(int argc, char** argv)
{
    const char* path[slot_count];
    if (int ret = zet_parse_options(argc, argv, option_names, path)) return ret;
    if (!path[input] || !zet_file_exists(path[input])) return ZET_E_EFSPROC_INPUT;

    const long long size = zet_file_size(path[input]);
    if (size == (long long)efuse_pattern::size) {
        std::string out;
        if (path[output])
            out = path[output];
        else if (int ret = zet_make_name(out, "%s.efuse", path[input]))
            return ret;
        if (int ret = zet_efuse_copy_secret(path[input], out.c_str(), ZET_E_EFSPROC_COPY)) return ret;
        if (int ret = zet_efuse_encrypt(out.c_str())) return ret;
        // The check: the result must decrypt with the same key ("<output>.dec").
        if (option_is(path[option], "debug")) return zet_efuse_decrypt(out.c_str(), nullptr);
        return 0;
    }
    if (size == encrypted_size) {
        if (option_is(path[option], "decrypt")) return zet_efuse_decrypt(path[input], path[output]);
        return 0;
    }
    return ZET_E_EFSPROC_SIZE;
}
