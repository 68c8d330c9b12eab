// SPDX-License-Identifier: Apache-2.0
// A fuzzed DDR firmware file as --bootmk takes it, assembled in memory next to a fixed signed BL2.
// First byte: bit 0 set = the file's leading SHA-256 is made to match the rest, so mutations reach
// the descriptor and area handling instead of stopping at the digest; bit 1 set = key mode (the
// package signs and encrypts the header). A DDR file is taken or refused.
#include "util/fill_source.h"
#include "format/boot_loader.h"
#include "format/signed_stage.h"
#include "fuzz_support.h"
#include "keys/signer.h"
#include "crypto/crypto.h"
#include "format/key_package.h"

namespace {

constexpr size_t digest_size = 32;

const std::vector<uint8_t>& bl2()
{
    static const std::vector<uint8_t> signed_bl2 = [] {
        const std::vector<uint8_t> plain(20000, 0x5A);
        zet_stage_sign_request req;
        req.input = plain;
        std::vector<uint8_t> out;
        if (zet_stage_sign(req, zet_run_fill_source(), out, zet_reporter()) != 0) zet_fuzz::finding("signing the fixed BL2 failed");
        return out;
    }();
    return signed_bl2;
}

zet_key_package& package()
{
    static zet_key_package* p = [] {
        auto* pkg = new zet_key_package;
        pkg->bytes = zet_fuzz::read_bytes(zet_fuzz::fixture("packages/rsa1024.pkg"));
        if (pkg->bytes.size() != key_package::size || pkg->user_key.load(pkg->bytes) != 0)
            zet_fuzz::finding("the fixed package does not load");
        return pkg;
    }();
    return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    std::vector<uint8_t> file(data + 1, data + size);
    if ((data[0] & 1) && file.size() >= digest_size)
        zet_sha256_digest(file.data() + digest_size, file.size() - digest_size, file.data());
    zet_boot_make_request req;
    req.bl2 = bl2();
    req.ddr_files.push_back(file);
    if (data[0] & 2) req.key = &package();
    zet_boot_image made;
    if (zet_boot_make(req, zet_run_fill_source(), made) == 0) {
        if (made.image.size() < 81920) zet_fuzz::finding("an image shorter than its BL2 area and header");
        if ((made.image.size() - 65536) % 16384 != 0) zet_fuzz::finding("DDR areas that are not whole units");
    }
    return 0;
}
