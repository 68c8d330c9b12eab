// --bootsig on a fuzzed source boot loader image with a fixed key package (RSA-1024, for speed):
// the BL2 area, the package header and its stage table, the stages it points at and the USB BL2
// behind a BL2U record are all read from the source. The image is signed or refused; a refusal
// leaves no output, no side file and no temporary file, and the source is never changed.
#include <unistd.h>

#include "boot/boot_sig.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string package = zet_fuzz::fixed_copy("packages/rsa1024.pkg", "user.pkg");
    const std::string in = zet_fuzz::write_input(data, size, "boot.bin");
    const std::string out = zet_fuzz::work_path("boot.sig");
    const char* path[bootsig_slot::count] = {};
    path[bootsig_slot::input] = in.c_str();
    path[bootsig_slot::zetuserkey] = package.c_str();
    path[bootsig_slot::output] = out.c_str();
    const int ret = zet_boot_sig_file_v3(path);
    if (ret != 0 && !zet_fuzz::holds_only({"boot.bin"})) zet_fuzz::finding("failed --bootsig left a file behind");
    if (ret == 0 && !zet_fuzz::holds_only({"boot.bin", "boot.sig", "boot.sig.sd.bin", "boot.sig.usb.bl2",
                                           "boot.sig.usb.tpl"}))
        zet_fuzz::finding("--bootsig succeeded without exactly its output and side files");
    if (zet_fuzz::read_bytes(in) != std::vector<uint8_t>(data, data + size)) zet_fuzz::finding("source changed");
    if (access(zet_fuzz::fixed_path("user.pkg").c_str(), R_OK) != 0) zet_fuzz::finding("package went");
    zet_fuzz::clean();
    return 0;
}
