// SPDX-License-Identifier: Apache-2.0
// --bootmk's assembly and write on one fuzzed input among parts made once by the program itself
// (a signed BL2, the four BL3x stage images, a DDR firmware file, a USB BL2; for key mode the same
// signed and encrypted with the RSA-1024 package). First byte: low three bits = the slot the rest
// fills (0-3 = BL30-BL33, 4 = the DDR firmware file, 5 = the USB BL2, 6 = the BL2 file, 7 = a
// second DDR firmware file); bit 3 set = key mode (--userkey); bit 4 set = the other stages left
// out. An assembled image goes the command's way on: side files, in key mode the upgrade signature
// and the boot loader check, its four files committed to a directory in memory. A run gives the
// four files or none.
#include "util/fill_source.h"
#include "commands/key_sources.h"
#include "format/boot_errors.h"
#include "format/boot_loader.h"
#include "commands/boot_loader_output.h"
#include "fuzz_support.h"
#include "keys/signer.h"
#include "crypto/crypto.h"
#include "format/key_package.h"

namespace {

constexpr int ddr_slot = 4, usb_slot = 5, bl2_slot = 6, second_ddr_slot = 7;

struct parts {
    std::vector<uint8_t> bl2, stages[boot_image::stages], ddr, usb;
};

// A DDR firmware file: the SHA-256 of the rest, a 64-byte "@DFM" descriptor, its data.
std::vector<uint8_t> ddr_file()
{
    std::vector<uint8_t> f(32, 0);
    const char magic[] = "@DFM";
    f.insert(f.end(), magic, magic + 4);
    f.resize(32 + 64, 0);
    for (int i = 0; i < 3000; ++i) f.push_back(uint8_t(i * 7));
    zet_sha256_digest(f.data() + 32, f.size() - 32, f.data());
    return f;
}

// The program's own outputs of the walk-through's steps, made once.
parts make_parts(bool key_mode)
{
    using zet_fuzz::fixed_path;
    const std::string pkg = zet_fuzz::fixed_copy("packages/rsa1024.pkg", "user.pkg");
    const std::string tag = key_mode ? "key-" : "plain-";
    auto run = [](std::vector<std::string> words) {
        if (zet_fuzz::run_main(words) != 0) zet_fuzz::finding("making a fixed part failed");
    };
    auto plain = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string p = fixed_path(name);
        FILE* f = fopen(p.c_str(), "wb");
        if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0)
            zet_fuzz::finding("writing a fixed part failed");
        return p;
    };
    const std::string bl2 = plain("bl2.bin", std::vector<uint8_t>(20000, 0x5A));
    const std::string bl30 = zet_fuzz::fixture("keys/rsa4096.k4a");
    const char* stage_inputs[3] = {"keys/rsa2048.k2a", "keys/rsa1024.k1a", "keys/rsa1024.txt"};
    const char* types[3] = {"bl31", "bl32", "bl33"};
    parts p;
    const std::string out = fixed_path(tag);
    if (key_mode) {
        run({"--bl2sig", "--input", bl2, "--zetuserkey", pkg, "--output", out + "bl2.signed"});
        run({"--bl2enc", "--input", out + "bl2.signed", "--aeskey", pkg, "--output", out + "bl2"});
        run({"--bl30sig", "--input", bl30, "--zetuserkey", pkg, "--output", out + "bl30.signed"});
        run({"--bl30enc", "--input", out + "bl30.signed", "--aeskey", pkg, "--output", out + "bl30.enc"});
        run({"--bl3sig", "--input", out + "bl30.enc", "--output", out + "bl30"});
        for (int i = 0; i < 3; ++i)
            run({"--bl3sig", "--input", zet_fuzz::fixture(stage_inputs[i]), "--zetuserkey", pkg, "--type", types[i],
                 "--output", out + types[i]});
    } else {
        run({"--bl2sig", "--input", bl2, "--output", out + "bl2"});
        run({"--bl30sig", "--input", bl30, "--output", out + "bl30.signed"});
        run({"--bl3sig", "--input", out + "bl30.signed", "--output", out + "bl30"});
        for (int i = 0; i < 3; ++i)
            run({"--bl3sig", "--input", zet_fuzz::fixture(stage_inputs[i]), "--output", out + types[i]});
    }
    p.bl2 = zet_fuzz::read_bytes(out + "bl2");
    p.stages[0] = zet_fuzz::read_bytes(out + "bl30");
    for (int i = 0; i < 3; ++i) p.stages[i + 1] = zet_fuzz::read_bytes(out + types[i]);
    p.ddr = ddr_file();
    p.usb = zet_fuzz::read_bytes(zet_fuzz::fixture("keys/rsa1024.txt"));
    return p;
}

zet_key_package& package()
{
    static zet_key_package* p = [] {
        auto* pkg = new zet_key_package;
        if (zet_key_package_load(zet_fuzz::fixed_copy("packages/rsa1024.pkg", "user.pkg"), *pkg, 1, zet_run_fill_source()) != 0)
            zet_fuzz::finding("the fixed package does not load");
        return pkg;
    }();
    return *p;
}

const parts& fixed(bool key_mode)
{
    static const parts digest_only = make_parts(false), keyed = make_parts(true);
    return key_mode ? keyed : digest_only;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const int slot = data[0] & 7;
    const bool key_mode = data[0] & 8, alone = data[0] & 16;
    const parts& p = fixed(key_mode);
    const std::vector<uint8_t> fuzzed(data + 1, data + size);

    zet_boot_make_request req;
    req.bl2 = slot == bl2_slot ? fuzzed : p.bl2;
    for (int n = 0; n < boot_image::stages; ++n) {
        if (n == slot)
            req.stages[n] = &fuzzed;
        else if (!alone)
            req.stages[n] = &p.stages[n];
    }
    req.ddr_files.push_back(slot == ddr_slot ? fuzzed : p.ddr);
    req.ddr_names.push_back("ddr.fw");
    if (slot == second_ddr_slot) {
        req.ddr_files.push_back(fuzzed);
        req.ddr_names.push_back("ddr1.fw");
    }
    // The command reads a USB BL2 in digest-only mode only, and refuses one too long for its appendix.
    if (!key_mode && (slot != usb_slot || fuzzed.size() <= bl2u_record::max_plain))
        req.usb_bl2 = slot == usb_slot ? &fuzzed : &p.usb;
    if (key_mode) req.key = &package();

    zet_boot_image made;
    if (zet_boot_make(req, zet_run_fill_source(), made) != 0) return 0;
    if (made.image.size() < boot_image::bl2_area) zet_fuzz::finding("an image shorter than its BL2 area");
    if (key_mode && made.usb_appended) zet_fuzz::finding("a key-mode image with a USB appendix");

    const std::string out = zet_fuzz::memory_path("boot.bin");
    if (zet_boot_image_write(out, made, req.usb_bl2, req.key, zet_run_fill_source(), {}, ZET_E_BOOTMK_UNPROVEN) == 0) {
        if (zet_fuzz::memory_entries() != std::vector<std::string>{"boot.bin", "boot.bin.sd.bin", "boot.bin.usb.bl2",
                                                                    "boot.bin.usb.tpl"})
            zet_fuzz::finding("--bootmk did not leave exactly its four files");
    } else if (!zet_fuzz::memory_entries().empty()) {
        zet_fuzz::finding("a failed --bootmk left a file behind");
    }
    zet_fuzz::memory_clean();
    if (!zet_fuzz::entries().empty()) zet_fuzz::finding("--bootmk touched the work directory");
    return 0;
}
