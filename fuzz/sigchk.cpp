// --sigchk on a fuzzed boot loader image against a fixed eFuse pattern (made once by --efsgen from
// the RSA-1024 package under a fixture device key). First byte: bit 0 set = second generation,
// else the third; the rest is the image. Every object the check walks is read from the image, so
// every offset and length in it is fuzzed. The check passes or fails; it never writes the image,
// and its decrypted pattern never outlives it.
#include <unistd.h>

#include <cstdlib>

#include "fuzz_support.h"
#include "verify/sig_check.h"

namespace {

const std::string& pattern()
{
    static const std::string p = [] {
        setenv("ZET_DEVICE_KEY", zet_fuzz::fixture("keys/rsa2048.k2a").c_str(), 1);
        const std::string pkg = zet_fuzz::fixed_copy("packages/rsa1024.pkg", "user.pkg");
        const std::string out = zet_fuzz::fixed_path("p.efuse");
        if (zet_fuzz::run_main({"--efsgen", "--zetuserkey", pkg, "--output", out}) != 0)
            zet_fuzz::finding("--efsgen of the fixed pattern failed");
        return out;
    }();
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const std::string& efuse = pattern();
    const std::string in = zet_fuzz::write_input(data + 1, size - 1, "boot.sig");
    const char* path[sigchk_slot::count] = {};
    path[sigchk_slot::efuse] = efuse.c_str();
    path[sigchk_slot::uboot] = in.c_str();
    if (data[0] & 1)
        zet_secure_boot(path);
    else
        zet_secure_boot_v3(path);
    if (!zet_fuzz::holds_only({"boot.sig"})) zet_fuzz::finding("--sigchk left a file behind");
    if (access((efuse + ".raw").c_str(), F_OK) == 0) zet_fuzz::finding("decrypted pattern left behind");
    if (zet_fuzz::read_bytes(in) != std::vector<uint8_t>(data + 1, data + size)) zet_fuzz::finding("image changed");
    zet_fuzz::clean();
    return 0;
}
