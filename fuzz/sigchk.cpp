// SPDX-License-Identifier: Apache-2.0
// The secure-boot check on a fuzzed boot loader image held in memory, with the keys of a fixed
// eFuse pattern (made once by --efsgen from the RSA-1024 package under a fixture device key, and
// decrypted once). First byte: bit 0 set = second generation, else the third; the rest is the
// image. Every object the check walks is read from the image, so every offset and length in it is
// fuzzed. The check passes or fails and touches no file.
#include <cstdlib>
#include <vector>

#include "util/fill_source.h"
#include "commands/efuse_commands.h"
#include "format/efuse_pattern.h"
#include "fuzz_support.h"
#include "format/boot_loader_check.h"
#include "format/key_file.h"

namespace {

const zet_sigchk_keys& keys()
{
    static zet_sigchk_keys k;
    static const bool made = [] {
        setenv("ZET_DEVICE_KEY", zet_fuzz::fixture("keys/rsa2048.k2a").c_str(), 1);
        const std::string pkg = zet_fuzz::fixed_copy("packages/rsa1024.pkg", "user.pkg");
        const std::string out = zet_fuzz::fixed_path("p.efuse");
        if (zet_fuzz::run_main({"--efsgen", "--zetuserkey", pkg, "--output", out}) != 0)
            zet_fuzz::finding("--efsgen of the fixed pattern failed");
        zet_key_file device_key;
        std::vector<uint8_t> plain;
        if (zet_device_key_load(device_key, zet_run_fill_source(), zet_reporter::quiet()) != 0 ||
            zet_efuse_decrypt_buffer(zet_fuzz::read_bytes(out), device_key.key(), plain) != 0 ||
            zet_sigchk_keys_from_pattern(plain.data(), plain.size(), k) != 0)
            zet_fuzz::finding("the fixed pattern does not decrypt");
        return true;
    }();
    (void)made;
    return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const zet_sigchk_keys& k = keys();
    std::vector<uint8_t> image(data + 1, data + size);
    zet_secure_boot_check(k, image, (data[0] & 1) == 0, nullptr, nullptr, zet_reporter());
    if (!zet_fuzz::entries().empty()) zet_fuzz::finding("the check left a file behind");
    return 0;
}
