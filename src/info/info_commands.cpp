// SPDX-License-Identifier: Apache-2.0
#include "info/info_commands.h"

#include <getopt.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands/efuse_commands.h"
#include "format/efuse_pattern.h"
#include "format/bl3x_encrypted.h"
#include "format/key_file.h"
#include "format/upgrade_signature.h"
#include "info/info_errors.h"
#include "info/info_kinds.h"
#include "main/main_errors.h"
#include "util/failure.h"
#include "util/input_file.h"
#include "util/options.h"
#include "format/artefact_check.h"
#include "format/boot_loader_check.h"
#include "format/key_package.h"
#include "util/fill_source.h"

namespace {

using namespace info_slot;
constexpr const char* json_word = "--json";  // the one option without a value

// What the key options give, kept alive for the checks and wiped when the command ends.
struct given_keys {
    std::vector<uint8_t> file;
    zet_package_artefact_keys package;
    zet_sigchk_keys pattern;
    zet_info_keys keys;

    ~given_keys()
    {
        // A plain memset of a buffer about to be freed may be dropped as a dead store;
        // explicit_bzero is not. With --efuse this buffer stays empty.
        if (!file.empty()) explicit_bzero(file.data(), file.size());
    }
};

int read_package(const char* path, given_keys& g)
{
    if (int ret = zet_read_file(path, g.file, 1 << 20, ZET_E_INFO_PACKAGE)) return ret;
    if (g.file.size() != key_package::size)
        return zet_fail_what(ZET_E_INFO_PACKAGE,
                             "not a key package: expected 6976 bytes, found " + std::to_string(g.file.size()), path);
    if (zet_package_artefact_keys_make(g.file, g.package) != 0)
        return zet_fail_what(ZET_E_INFO_PACKAGE, "its user key is no RSA-1024, -2048 or -4096 key", path);
    g.keys.package = g.file;
    g.keys.keymax = g.package.keys.keymax;
    g.keys.user_key = g.package.keys.user_key;
    g.keys.aes = g.package.keys.aes;
    return 0;
}

int read_keymax(const char* path, given_keys& g)
{
    if (int ret = zet_read_file(path, g.file, 1 << 20, ZET_E_INFO_KEYMAX)) return ret;
    if (int ret = zet_keymax_check(g.file, path)) {
        // The recorded text is used only when its code is the one just returned; otherwise it
        // belongs to some other failure and a general text stands in.
        const std::string why = zet_failure().code == ret ? zet_failure().what : "no signed keymax";
        return zet_fail_what(ZET_E_INFO_KEYMAX, why, path);
    }
    g.keys.keymax = g.file;
    return 0;
}

int read_pattern(const char* path, given_keys& g, const zet_reporter& reporter)
{
    std::vector<uint8_t> file;
    if (int ret = zet_read_file(path, file, efuse_pattern::sealed_size, ZET_E_INFO_EFUSE)) return ret;
    zet_key_file device_key;
    if (int ret = zet_device_key_load(device_key, zet_run_fill_source(), reporter)) return ret;
    zet_secret_bytes plain;
    int ret = zet_efuse_decrypt_buffer(file, device_key.key(), plain);
    if (ret == 0) ret = zet_sigchk_keys_from_pattern(plain.data(), plain.size(), g.pattern);
    if (ret) return zet_fail_what(ZET_E_INFO_EFUSE, "it does not decrypt with the device-data key to a 512-byte pattern", path);
    g.keys.aes = g.pattern.aes;
    g.keys.root_hash = g.pattern.root_hash;
    g.keys.from_pattern = true;
    return 0;
}

// What the input path names when it could not be read: the kind of a report that describes no file.
const char* unread_kind(const char* path, bool read_failed, uint64_t& size)
{
    struct stat st;
    if (!path || !read_failed) return "not-read";
    if (stat(path, &st) != 0) return errno == ENOENT || errno == ENOTDIR ? "missing" : "unreadable";
    size = S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
    if (S_ISDIR(st.st_mode)) return "directory";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "device";
    if (S_ISFIFO(st.st_mode)) return "fifo";
    if (S_ISSOCK(st.st_mode)) return "socket";
    return "unreadable";
}

// With --json a run that ends before the file is described still prints its one object: what the
// path names, and the failure as its problem, in the words of the reason line. The note stays for
// the reason line itself.
int json_failure(const char* path, int code, bool read_failed)
{
    zet_info_report r;
    r.file = path ? path : "";
    r.kind = unread_kind(path, read_failed, r.size);
    r.problem = code;
    const zet_failure_note& note = zet_failure();
    const zet_error_info* e = zet_error_find(code);
    std::string why = note.code == code && !note.what.empty() ? note.what
                      : !path && code == ZET_E_INFO_INPUT    ? "missing required option: --input"
                      : e                                    ? e->text
                                                             : "failed";
    if (why.rfind("info: ", 0) == 0) why.erase(0, 6);
    if (note.code == code && !note.path.empty() && note.path != r.file) why += ": " + note.path;
    if (note.code == code && note.error) why += std::string(": ") + strerror(note.error);
    r.problem_detail = why;
    fputs(zet_info_json(r).c_str(), stdout);
    fflush(stdout);
    return code;
}

// The command up to the report: options, keys, the file read and recognised.
int describe(const zet_command_line& line, const char* (&path)[slot_count], given_keys& g, zet_info_report& report,
             bool& read_failed, const zet_reporter& reporter)
{
    if (int ret = line.parse(path)) return ret;
    if (!path[input]) return ZET_E_INFO_INPUT;
    if (!!path[zetuserkey] + !!path[rootkeymax] + !!path[efuse] > 1) return zet_fail(ZET_E_INFO_KEY_OPTIONS);

    int ret = 0;
    if (path[zetuserkey]) ret = read_package(path[zetuserkey], g);
    if (path[rootkeymax]) ret = read_keymax(path[rootkeymax], g);
    if (path[efuse]) ret = read_pattern(path[efuse], g, reporter);
    if (ret) return ret;

    std::vector<uint8_t> file;
    if (int r = zet_read_file(path[input], file, (long long)sigchk::max_file, ZET_E_INFO_INPUT)) {
        read_failed = true;
        return r;
    }
    report.file = path[input];
    report.size = file.size();
    zet_info_recognise(file, g.keys, report, reporter);
    zet_failure_clear();
    return 0;
}

}  // namespace

void zet_info_recognise(std::span<const uint8_t> file, const zet_info_keys& keys, zet_info_report& r,
                        const zet_reporter& reporter)
{
    if (file.empty()) {
        r.kind = "empty";
        r.problem = ZET_E_INFO_EMPTY;
        r.problem_detail = "the file is empty";
        return;
    }
    if (zet_info_key_kinds(file, keys, r) || zet_info_boot_kinds(file, keys, r, reporter) || zet_info_image_kinds(file, keys, r))
        return;
    r.kind = "unknown";
    r.problem = ZET_E_INFO_UNKNOWN;
    r.problem_detail = "none of the layouts this program writes";
    if (!keys.aes)
        r.problem_detail += " (encrypted files and --binsig outputs are recognised only with the keys of --zetuserkey, "
                            "or --efuse for a boot loader)";
    else if (keys.user_key && file.size() >= upgrade_sig_blk::size)
        r.problem_detail += " (nor do its last 512 bytes, opened with the package's key, bind the bytes before them or "
                            "the package's root-key hash and AES key, as an upgrade signature does)";
}

int zet_info(const zet_command_line& line, const zet_reporter& reporter)
{
    // --json takes no value, unlike every option of the shared parser: it is taken out first.
    std::vector<char*> args(line.argv, line.argv + line.argc);
    bool json = false;
    for (size_t i = size_t(optind); i < args.size();) {
        if (strcmp(args[i], json_word) == 0) {
            json = true;
            args.erase(args.begin() + long(i));
        } else {
            ++i;
        }
    }
    args.push_back(nullptr);
    if (json) zet_failure_line_to_stderr();
    // With --json standard output carries the one object and nothing else: what a step would say
    // there is in the object (a failed check, a problem) or on the reason line.
    const zet_reporter says = reporter.quiet_if(json);
    const char* path[slot_count] = {};
    given_keys g;
    zet_info_report report;
    bool read_failed = false;
    if (int ret = describe(line.with_args(int(args.size() - 1), args.data(), says), path, g, report, read_failed, says))
        return json ? json_failure(path[input], ret, read_failed) : ret;

    const std::string out = json ? zet_info_json(report) : zet_info_text(report);
    fputs(out.c_str(), stdout);
    fflush(stdout);
    if (report.problem) return zet_fail_what(report.problem, report.problem_detail, path[input]);
    for (const auto& c : report.checks)
        if (!c.ok) return zet_fail_what(ZET_E_INFO_CHECK, "check failed: " + c.what + ": " + c.detail, path[input]);
    return 0;
}
