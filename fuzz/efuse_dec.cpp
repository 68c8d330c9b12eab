// Decryption of a fuzzed encrypted eFuse data file (what --efsproc --option decrypt and --sigchk
// run on a pattern) under a fixture device key: the sealed control block is unsealed and checked,
// the data decrypted. The plain data comes out or the file is refused; a refusal leaves no output
// and no working file (not even one with an unsealed block).
#include <cstdlib>

#include "efuse/efuse_crypt.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool key_set = setenv("ZET_DEVICE_KEY", zet_fuzz::fixture("keys/rsa2048.k2a").c_str(), 1) == 0;
    if (!key_set) zet_fuzz::finding("cannot set ZET_DEVICE_KEY");
    const std::string in = zet_fuzz::write_input(data, size, "p.efuse");
    const std::string out = zet_fuzz::work_path("p.dec");
    const int ret = zet_efuse_decrypt(in.c_str(), out.c_str());
    if (ret != 0 && !zet_fuzz::holds_only({"p.efuse"})) zet_fuzz::finding("failed decryption left a file behind");
    if (ret == 0 && !zet_fuzz::holds_only({"p.dec", "p.efuse"}))
        zet_fuzz::finding("decryption succeeded without exactly its output");
    if (zet_fuzz::read_bytes(in) != std::vector<uint8_t>(data, data + size)) zet_fuzz::finding("input changed");
    zet_fuzz::clean();
    return 0;
}
