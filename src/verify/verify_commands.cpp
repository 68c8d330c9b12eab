// SPDX-License-Identifier: Apache-2.0
// --sigchk: proves, before flashing, that a signed boot loader passes the boot chain of a pattern.
// Both inputs are read whole and checked in memory; nothing is written, so the check runs on
// read-only inputs, and the decrypted pattern never leaves this process.
#include "verify/verify_commands.h"

#include <strings.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "commands/efuse_commands.h"
#include "format/efuse_pattern.h"
#include "format/bl3x_encrypted.h"
#include "format/key_file.h"
#include "util/failure.h"
#include "util/file_handle.h"
#include "util/input_file.h"
#include "util/options.h"
#include "format/artefact_check.h"
#include "crypto/rsa_verify.h"
#include "format/boot_loader_check.h"
#include "format/key_package.h"
#include "verify/verify_commands.h"
#include "verify/verify_errors.h"
#include "util/fill_source.h"

namespace {

using namespace sigchk_slot;

// The sealed control block and the encrypted 512 bytes: nothing larger can be a pattern.
constexpr long long pattern_file_size = ctrl_blk::size + efuse_pattern::size;

// Decrypts the pattern in memory and takes the AES key and the root-key hash from it.
int read_pattern(const char* path, zet_sigchk_keys& keys, const zet_reporter& reporter)
{
    std::vector<uint8_t> file;
    if (int ret = zet_read_file(path, file, pattern_file_size, ZET_E_SIGCHK_EFUSE)) return ret;
    zet_key_file device_key;
    if (int ret = zet_device_key_load(device_key, zet_run_fill_source(), reporter)) return ret;
    zet_secret_bytes plain;
    int ret = zet_efuse_decrypt_buffer(file, device_key.key(), plain);
    if (ret == 0) ret = zet_sigchk_keys_from_pattern(plain.data(), plain.size(), keys);
    return ret ? zet_fail(ret, path) : 0;
}

int read_boot_loader(const char* path, std::vector<uint8_t>& file, const zet_reporter& reporter)
{
    zet_input_file in;
    if (int ret = in.open(path, ZET_E_SIGCHK_UBOOT_READ)) return ret;
    const long long size = in.size();
    if (uint64_t(size) < boot_image::bl2_area) {
        reporter.say("zet log : boot loader %s holds %lld bytes, less than its %zu-byte BL2 area!\n", path, size,
                     boot_image::bl2_area);
        return zet_fail(ZET_E_SIGCHK_UBOOT_SHORT, path);
    }
    if (uint64_t(size) > sigchk::max_file) {
        reporter.say("zet log : boot loader %s is larger than %llu bytes!\n", path, (unsigned long long)sigchk::max_file);
        return zet_fail(ZET_E_SIGCHK_UBOOT_LARGE, path);
    }
    try {
        file.assign(size_t(size), 0);
    } catch (const std::bad_alloc&) {
        return zet_fail(ZET_E_SIGCHK_UBOOT_READ, path, ENOMEM);
    }
    errno = 0;
    if (fread(file.data(), 1, file.size(), in.stream()) != file.size())
        return ferror(in.stream()) ? zet_fail(ZET_E_SIGCHK_UBOOT_READ, path, errno ? errno : EIO)
                                   : zet_fail_what(ZET_E_SIGCHK_UBOOT_READ, "changed while it was read", path);
    return 0;
}

// The keys of the second form: a package gives its keymax, its user key as verifier key data and
// its AES key; a keymax alone gives only itself.
struct artefact_keys {
    std::vector<uint8_t> file;
    zet_package_artefact_keys from_package;
    zet_artefact_keys keys;

    ~artefact_keys()
    {
        if (!file.empty()) explicit_bzero(file.data(), file.size());
    }
};

int read_artefact_keys(const char* package, const char* keymax_path, artefact_keys& k)
{
    if (package) {
        // Read beyond the package size, so that the note can say what size the file has.
        if (int ret = zet_read_file(package, k.file, 1 << 20, ZET_E_ART_PACKAGE)) return ret;
        if (k.file.size() != key_package::size)
            return zet_fail_what(ZET_E_ART_PACKAGE,
                                 "not a key package: expected 6976 bytes, found " + std::to_string(k.file.size()),
                                 package);
        if (zet_package_artefact_keys_make(k.file, k.from_package) != 0)
            return zet_fail_what(ZET_E_ART_PACKAGE, "its user key is no RSA-1024, -2048 or -4096 key", package);
        k.keys = k.from_package.keys;
        return 0;
    }
    if (!keymax_path)
        return zet_fail_what(ZET_E_ART_NO_KEYS,
                             "--input is checked against --zetuserkey (a key package) or "
                             "--rootkeymax (a signed keymax); neither was given");
    if (int ret = zet_read_file(keymax_path, k.file, (long long)keymax::signed_file_size, ZET_E_ART_KEYMAX_FILE))
        return ret;
    k.keys.keymax = k.file;
    return 0;
}

// --sigchk --input: one line per part, then the overall line.
int check_artefact(const char* const path[slot_count], const zet_reporter& reporter)
{
    artefact_keys k;
    if (int ret = read_artefact_keys(path[zetuserkey], path[rootkeymax], k)) return ret;
    std::vector<uint8_t> file;
    if (int ret = zet_read_file(path[input], file, (long long)sigchk::max_file, ZET_E_ART_INPUT)) return ret;
    zet_artefact_result result;
    const int ret = zet_artefact_check(file, k.keys, result, reporter);
    for (const auto& part : result.parts) {
        if (part.code)
            reporter.say("zet log : %s check fail[%d]!\n", part.name.c_str(), part.code);
        else
            reporter.say("zet log : %s check pass!\n", part.name.c_str());
    }
    reporter.say("zet log : %s [%s] check %s!\n", result.kind, path[input], ret ? "fail" : "pass");
    if (ret == ZET_E_ART_UNKNOWN)
        return zet_fail_what(ret,
                             std::string("expected a signed BL2/BL30/BL40 file, a BL3x image, a boot loader, a secure "
                                         "kernel image, a --binsig output or a signed keymax; found none of their "
                                         "layouts") +
                                 (k.keys.aes ? ""
                                             : " (encrypted files and --binsig outputs are told only with the "
                                               "AES key and user key of --zetuserkey)"),
                             path[input]);
    return ret ? zet_fail(ret, path[input]) : 0;
}
}  // namespace

int zet_sig_check(const zet_command_line& line, const zet_reporter& reporter)
{
    const char* path[slot_count] = {};
    if (int ret = line.parse(path)) return ret;
    if (path[input]) return check_artefact(path, reporter);
    const struct {
        int slot, code;
    } inputs[] = {{efuse, ZET_E_SIGCHK_EFUSE}, {uboot, ZET_E_SIGCHK_UBOOT}};
    for (const auto& in : inputs) {
        const char* p = path[in.slot];
        if (!zet_file_exists(p)) {
            const int error = errno;
            reporter.say("zet log : illegal file %s\n", p ? p : "(null)");
            // A missing option is named by the front end from the command's option list.
            return p ? zet_fail(in.code, p, error) : in.code;
        }
    }

    zet_sigchk_keys keys;
    if (int ret = read_pattern(path[efuse], keys, reporter)) return ret;
    std::vector<uint8_t> image;
    if (int ret = read_boot_loader(path[uboot], image, reporter)) return ret;
    const bool v3 = path[level] ? strcasecmp(path[level], "v3") == 0 : zet_sigchk_is_third_generation(keys, image);
    zet_sigchk_fault fault;
    int ret = zet_secure_boot_check(keys, image, v3, nullptr, &fault, reporter);
    if (ret && !fault.part.empty())
        return zet_fail_what(ret, "the " + fault.part + " fails its check (code " + std::to_string(fault.code) +
                                      "): " + fault.what,
                             path[uboot]);
    return ret ? zet_fail(ret, path[uboot]) : 0;
}
