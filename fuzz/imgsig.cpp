// --imgsig on a fuzzed Android boot image with a fixed key package (RSA-1024): the header's sizes
// and page size decide what is cut out and sealed. The image is signed or refused; a refusal
// leaves no output and none of the per-piece temporary files.
#include "fuzz_support.h"
#include "image/kernel_img.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string package = zet_fuzz::fixed_copy("packages/rsa1024.pkg", "user.pkg");
    const std::string in = zet_fuzz::write_input(data, size, "boot.img");
    const std::string out = zet_fuzz::work_path("boot.img.encrypt");
    const char* path[imgsig_slot::count] = {};
    path[imgsig_slot::input] = in.c_str();
    path[imgsig_slot::zetuserkey] = package.c_str();
    path[imgsig_slot::output] = out.c_str();
    const int ret = zet_img_sig_file(path);
    if (ret != 0 && !zet_fuzz::holds_only({"boot.img"})) zet_fuzz::finding("failed --imgsig left a file behind");
    if (ret == 0 && !zet_fuzz::holds_only({"boot.img", "boot.img.encrypt"}))
        zet_fuzz::finding("--imgsig succeeded without exactly its output");
    if (zet_fuzz::read_bytes(in) != std::vector<uint8_t>(data, data + size)) zet_fuzz::finding("input changed");
    zet_fuzz::clean();
    return 0;
}
