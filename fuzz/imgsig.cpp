// SPDX-License-Identifier: Apache-2.0
// Secure kernel images of a fuzzed Android boot image with a fixed key package (RSA-1024): the
// header's sizes and page size decide what is cut out and sealed. The image is signed or refused;
// a refusal hands back nothing, and a signed image holds the header page, the stored pieces and
// the upgrade signature, and passes the check of --sigchk --input with the package's keys.
#include "util/fill_source.h"
#include "fuzz_support.h"
#include "commands/upgrade_sig_files.h"
#include "format/secure_kernel_image.h"
#include "keys/signer.h"
#include "format/artefact_check.h"
#include "format/key_package.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static zet_key_package pkg;
    static const bool loaded = [] {
        if (zet_upgrade_package_load(zet_fuzz::fixture("packages/rsa1024.pkg").c_str(), pkg, 1) != 0)
            zet_fuzz::finding("fixture package does not load");
        return true;
    }();
    (void)loaded;
    static zet_package_artefact_keys keys;
    static const bool keys_made = [] {
        if (zet_package_artefact_keys_make(pkg.bytes, keys) != 0) zet_fuzz::finding("fixture package has no keys");
        return true;
    }();
    (void)keys_made;
    // A copy of exactly the input's size, so a read past it is caught.
    const std::vector<uint8_t> in(data, data + size);
    std::vector<uint8_t> out;
    const int ret = zet_kernel_image_sign(in, "boot.img", pkg, zet_run_fill_source(), out, zet_reporter());
    if (ret != 0 && !out.empty()) zet_fuzz::finding("failed --imgsig handed back bytes");
    if (ret == 0 && (out.size() < android_hdr::page + upgrade_sig_blk::size ||
                     (out.size() - upgrade_sig_blk::size) % android_hdr::page))
        zet_fuzz::finding("signed image is not whole pages and an upgrade signature");
    if (ret == 0) {
        zet_artefact_result result;
        if (zet_kernel_image_check(out, keys.keys, result) != 0) zet_fuzz::finding("a signed image fails its check");
    }
    return 0;
}
