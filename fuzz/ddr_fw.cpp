// A fuzzed DDR firmware file as --bootmk reads it (--ddrfw0), next to a fixed signed BL2. First
// byte: bit 0 set = the file's leading SHA-256 is made to match the rest, so mutations reach the
// descriptor and area handling instead of stopping at the digest; bit 1 set = key mode (the
// package signs and encrypts the header and the DDR areas). A DDR file is taken, passed over or
// refused; a refusal leaves neither image nor side files.
#include "fuzz_support.h"
#include "util/crypto.h"

namespace {

const std::string& bl2()
{
    static const std::string p = [] {
        const std::vector<uint8_t> plain(20000, 0x5A);
        const std::string in = zet_fuzz::fixed_path("bl2.bin");
        const std::string out = zet_fuzz::fixed_path("bl2.pkg");
        FILE* f = fopen(in.c_str(), "wb");
        if (!f || fwrite(plain.data(), 1, plain.size(), f) != plain.size() || fclose(f) != 0)
            zet_fuzz::finding("cannot write the fixed BL2");
        if (zet_fuzz::run_main({"--bl2sig", "--input", in, "--output", out}) != 0)
            zet_fuzz::finding("--bl2sig of the fixed BL2 failed");
        return out;
    }();
    return p;
}

constexpr size_t digest_size = 32;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    static const std::string package = zet_fuzz::fixed_copy("packages/rsa1024.pkg", "user.pkg");
    std::vector<uint8_t> file(data + 1, data + size);
    if ((data[0] & 1) && file.size() >= digest_size)
        zet_sha256_digest(file.data() + digest_size, file.size() - digest_size, file.data());
    const std::string in = zet_fuzz::write_input(file, "ddr.fw");
    const std::string out = zet_fuzz::work_path("boot.img");
    std::vector<std::string> words = {"--bootmk", "--bl2", bl2(), "--ddrfw0", in, "--output", out};
    if (data[0] & 2) words.insert(words.end(), {"--userkey", package});
    const int ret = zet_fuzz::run_main(words);
    if (ret != 0 && !zet_fuzz::holds_only({"ddr.fw"})) zet_fuzz::finding("failed --bootmk left a file behind");
    if (ret == 0 && !zet_fuzz::holds_only({"boot.img", "boot.img.sd.bin", "boot.img.usb.bl2", "boot.img.usb.tpl",
                                           "ddr.fw"}))
        zet_fuzz::finding("--bootmk succeeded without exactly its image and side files");
    if (zet_fuzz::read_bytes(in) != file) zet_fuzz::finding("DDR file changed");
    zet_fuzz::clean();
    return 0;
}
