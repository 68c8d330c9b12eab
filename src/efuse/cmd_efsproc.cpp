// --efsproc: encrypts a ready plain eFuse pattern, or decrypts an encrypted one. The two are told
// apart by size alone: 512 bytes plain, 1024 encrypted.
#include <cerrno>
#include <cstring>
#include <string>

#include "efuse/efuse_commands.h"
#include "efuse/efuse_crypt.h"
#include "efuse/efuse_errors.h"
#include "util/failure.h"
#include "util/input_file.h"
#include "util/options.h"
#include "util/output_file.h"

namespace {

// The values index both option_names and the path array, so the order here must match the order of
// the names below.
enum slot { input, output, option, slot_count };
const char* const option_names[slot_count] = {"input", "output", "option"};

constexpr long long encrypted_size = 2 * (long long)efuse_pattern::size;

// An option that was not given is null and matches no word; the comparison is exact, so "Decrypt"
// is not "decrypt".
bool option_is(const char* value, const char* word) { return value && strcmp(value, word) == 0; }

}  // namespace

// Data stays in memory until the end: the outputs are opened, then the device key is loaded, then
// the pattern is converted, written and committed. A failure on the way returns before any commit.
int zet_efuse_process(int argc, char** argv)
{
    const char* path[slot_count];
    if (int ret = zet_parse_options(argc, argv, option_names, path)) return ret;
    if (!path[input]) return zet_missing_option(ZET_E_EFSPROC_INPUT, "input");
    zet_input_file in;
    if (int ret = in.open(path[input], ZET_E_EFSPROC_INPUT)) return ret;
    const long long size = in.size();
    if (size != (long long)efuse_pattern::size && size != encrypted_size)
        return zet_fail(ZET_E_EFSPROC_SIZE, path[input]);
    // 1024 bytes without "decrypt": nothing to do.
    const bool decrypting = size == encrypted_size;
    if (decrypting && !option_is(path[option], "decrypt")) return 0;
    // "debug": the encrypted pattern is also decrypted again, to "<output>.dec", as a check that
    // it opens with the same key.
    const bool check = !decrypting && option_is(path[option], "debug");

    zet_secret_bytes data;
    data.resize(static_cast<size_t>(size));
    // A short read at end of file need not set errno, so it is cleared first; a zero left
    // afterwards is reported as EIO rather than as a stale error.
    errno = 0;
    if (fread(data.data(), 1, data.size(), in.stream()) != data.size())
        return zet_fail(ZET_E_EFSPROC_INPUT, path[input], errno ? errno : EIO);
    in.close();

    // Without --output, a 512-byte "a.bin" gives "a.bin.efuse", and "debug" adds
    // "a.bin.efuse.dec"; a 1024-byte "a.bin" gives "a.bin.dec".
    std::string name, check_name;
    if (path[output])
        name = path[output];
    else if (int ret = zet_make_name(name, decrypting ? "%s.dec" : "%s.efuse", path[input]))
        return ret;
    if (int ret = zet_check_pattern_output(name, path[input])) return ret;
    const int code = decrypting ? ZET_E_EFDEC_OUTPUT : ZET_E_EFSPROC_OUTPUT;
    zet_output_file out, check_out;
    if (int ret = out.open(name, zet_output_mode::secret, code)) return ret;
    if (check) {
        if (int ret = zet_make_name(check_name, "%s.dec", name.c_str())) return ret;
        if (int ret = check_out.open(check_name, zet_output_mode::secret, ZET_E_EFDEC_OUTPUT)) return ret;
    }

    zet_key_file device_key;
    if (int ret = zet_device_key_load(device_key)) return ret;
    zet_secret_bytes result, opened;
    int ret = decrypting ? zet_efuse_decrypt_buffer(data, device_key.key(), result)
                         : zet_efuse_encrypt_buffer(data, device_key.signer(), result);
    // This opens the fresh result, not the input, and a failure skips both writes below.
    if (ret == 0 && check) ret = zet_efuse_decrypt_buffer(result, device_key.key(), opened);
    if (ret == 0) ret = out.write(result.data(), result.size());
    if (ret == 0 && check) ret = check_out.write(opened.data(), opened.size());
    if (ret) return ret;
    // With "debug" the two files are committed in one call, after both writes have succeeded.
    return check ? zet_commit_outputs({&out, &check_out}) : out.commit();
}
