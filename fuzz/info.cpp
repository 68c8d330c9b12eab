// SPDX-License-Identifier: Apache-2.0
// --info's recognition and checks on a fuzzed file held in memory, printed both ways. First byte,
// low two bits: the keys, as the command's key options give them: 0 none, 1 the RSA-1024 package
// (--zetuserkey), 2 its signed keymax alone (--rootkeymax), 3 the AES key and root-key hash of an
// eFuse pattern made from the package (--efuse); the rest is the file. Every kind is told from the bytes alone, so every offset, length and count any
// family reads is fuzzed. Nothing is written.
#include <vector>

#include <cstdlib>

#include "util/fill_source.h"
#include "commands/efuse_commands.h"
#include "format/efuse_pattern.h"
#include "fuzz_support.h"
#include "format/key_file.h"
#include "info/info_kinds.h"
#include "format/key_record.h"
#include "format/artefact_check.h"
#include "format/boot_loader_check.h"

namespace {

struct package_keys {
    std::vector<uint8_t> file = zet_fuzz::read_bytes(zet_fuzz::fixture("packages/rsa1024.pkg"));
    zet_package_artefact_keys made;
    zet_info_keys keys;

    package_keys()
    {
        if (zet_package_artefact_keys_make(file, made) != 0) zet_fuzz::finding("the package fixture does not load");
        keys.package = file;
        keys.keymax = made.keys.keymax;
        keys.user_key = made.keys.user_key;
        keys.aes = made.keys.aes;
    }
};

// The keys of an eFuse pattern of the package, made once by --efsgen under a fixture device key.
struct pattern_keys {
    zet_sigchk_keys pattern;
    zet_info_keys keys;

    pattern_keys()
    {
        setenv(zet_device_key_env, zet_fuzz::fixture("keys/rsa2048.k2a").c_str(), 1);
        const std::string pkg = zet_fuzz::fixed_copy("packages/rsa1024.pkg", "user.pkg");
        const std::string out = zet_fuzz::fixed_path("p.efuse");
        zet_key_file device_key;
        std::vector<uint8_t> plain;
        if (zet_fuzz::run_main({"--efsgen", "--zetuserkey", pkg, "--output", out}) != 0 ||
            zet_device_key_load(device_key, zet_run_fill_source(), zet_reporter::quiet()) != 0 ||
            zet_efuse_decrypt_buffer(zet_fuzz::read_bytes(out), device_key.key(), plain) != 0 ||
            zet_sigchk_keys_from_pattern(plain.data(), plain.size(), pattern) != 0)
            zet_fuzz::finding("the fixed eFuse pattern cannot be made");
        keys.aes = pattern.aes;
        keys.root_hash = pattern.root_hash;
        keys.from_pattern = true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const package_keys k;
    static const pattern_keys p;
    if (size == 0) return 0;
    zet_info_keys keymax_only;
    keymax_only.keymax = k.keys.keymax;
    const zet_info_keys choices[4] = {zet_info_keys{}, k.keys, keymax_only, p.keys};
    const zet_info_keys& keys = choices[data[0] & 3];
    const std::vector<uint8_t> file(data + 1, data + size);
    zet_info_report report;
    report.file = "input";
    report.size = file.size();
    zet_info_recognise(file, keys, report, zet_reporter::quiet());
    const std::string json = zet_info_json(report), text = zet_info_text(report);
    if (json.empty() || json.front() != '{' || json.find('\n') != json.size() - 1)
        zet_fuzz::finding("the JSON report is not one object on one line");
    if (text.empty()) zet_fuzz::finding("the text report is empty");
    if (!zet_fuzz::entries().empty()) zet_fuzz::finding("--info left a file behind");
    return 0;
}
