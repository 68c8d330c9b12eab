// The encrypted BL3x decryptor on a fuzzed file (a plain control block and its payload): it
// decrypts or refuses, and a refusal leaves no output and no working file.
#include "fuzz_support.h"
#include "image/bl3_enc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string in = zet_fuzz::write_input(data, size, "bl3.enc");
    const std::string out = zet_fuzz::work_path("bl3.dec");
    const char* path[bl3dec_slot::count] = {};
    path[bl3dec_slot::input] = in.c_str();
    path[bl3dec_slot::output] = out.c_str();
    const int ret = zet_dec_bl3_file(path);
    if (ret != 0 && !zet_fuzz::holds_only({"bl3.enc"})) zet_fuzz::finding("failed decryption left a file behind");
    if (ret == 0 && !zet_fuzz::holds_only({"bl3.dec", "bl3.enc"}))
        zet_fuzz::finding("decryption succeeded without exactly its output");
    if (zet_fuzz::read_bytes(in) != std::vector<uint8_t>(data, data + size)) zet_fuzz::finding("input changed");
    zet_fuzz::clean();
    return 0;
}
