// SPDX-License-Identifier: Apache-2.0
// A fuzzed source boot loader image signed in memory with a fixed key package (RSA-1024, for
// speed): the BL2 area, the package header and its stage table, the stages it points at and the
// USB BL2 behind a BL2U record are all read from the source. The image is signed or refused, and
// the signing touches no file. A signed image then goes the rest of the command's way: its side
// files and upgrade signature are made, and it is proven with the boot loader check before its four
// files are committed (to a directory in memory); a failed write leaves none of them.
#include "util/fill_source.h"
#include "commands/key_sources.h"
#include "format/boot_errors.h"
#include "format/boot_loader.h"
#include "commands/boot_loader_output.h"
#include "format/key_package.h"
#include "fuzz_support.h"
#include "keys/signer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static zet_key_package* package = [] {
        auto* p = new zet_key_package;
        if (zet_key_package_load(zet_fuzz::fixed_copy("packages/rsa1024.pkg", "user.pkg"), *p, 1, zet_run_fill_source()) != 0)
            zet_fuzz::finding("the fixed package does not load");
        return p;
    }();
    const std::vector<uint8_t> source(data, data + size);
    zet_boot_image made;
    const int ret = zet_boot_sign(source, *package, "boot.bin", zet_run_fill_source(), made);
    if (ret == 0) {
        if (made.image.size() < 81920) zet_fuzz::finding("a signed image shorter than its BL2 area and header");
        if (made.usb_appended) zet_fuzz::finding("a key-mode image with a USB appendix");
        zet_boot_side_files side;
        zet_boot_side_files_make(made.image, nullptr, zet_run_fill_source(), side);
        if (side.sd_bin.size() != made.image.size() + 512) zet_fuzz::finding("SD-card copy of the wrong length");
    }
    if (!zet_fuzz::holds_only({})) zet_fuzz::finding("--bootsig touched the work directory");
    if (ret != 0) return 0;

    const size_t image_size = made.image.size();
    const std::string out = zet_fuzz::memory_path("boot.sig");
    if (zet_boot_image_write(out, made, nullptr, package, zet_run_fill_source(), {}, ZET_E_BOOTSIG_UNPROVEN) == 0) {
        if (zet_fuzz::memory_entries() != std::vector<std::string>{"boot.sig", "boot.sig.sd.bin", "boot.sig.usb.bl2",
                                                                    "boot.sig.usb.tpl"})
            zet_fuzz::finding("--bootsig did not leave exactly its four files");
        if (zet_fuzz::read_bytes(out).size() != image_size + 512)
            zet_fuzz::finding("the image written is not the image and its upgrade signature");
    } else if (!zet_fuzz::memory_entries().empty()) {
        zet_fuzz::finding("a failed --bootsig left a file behind");
    }
    zet_fuzz::memory_clean();
    return 0;
}
