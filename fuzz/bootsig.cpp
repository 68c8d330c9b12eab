// A fuzzed source boot loader image signed in memory with a fixed key package (RSA-1024, for
// speed): the BL2 area, the package header and its stage table, the stages it points at and the
// USB BL2 behind a BL2U record are all read from the source. The image is signed or refused, and
// no file is touched at all.
#include "boot/boot_image.h"
#include "fuzz_support.h"
#include "keys/signer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static zet_key_package* package = [] {
        auto* p = new zet_key_package;
        if (zet_key_package_load(zet_fuzz::fixed_copy("packages/rsa1024.pkg", "user.pkg"), *p, 1) != 0)
            zet_fuzz::finding("the fixed package does not load");
        return p;
    }();
    const std::vector<uint8_t> source(data, data + size);
    zet_boot_image made;
    const int ret = zet_boot_sign(source, *package, "boot.bin", made);
    if (ret == 0) {
        if (made.image.size() < 81920) zet_fuzz::finding("a signed image shorter than its BL2 area and header");
        if (made.usb_appended) zet_fuzz::finding("a key-mode image with a USB appendix");
        zet_boot_side_files side;
        zet_boot_side_files_make(made.image, nullptr, side);
        if (side.sd_bin.size() != made.image.size() + 512) zet_fuzz::finding("SD-card copy of the wrong length");
    }
    if (!zet_fuzz::holds_only({})) zet_fuzz::finding("--bootsig touched the work directory");
    return 0;
}
