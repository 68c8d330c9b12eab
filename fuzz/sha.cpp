// --sha on a fuzzed Android boot image: the digests of its three payloads, or a failure that
// leaves no "<image>.sha" behind.
#include "fuzz_support.h"
#include "util/util_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = zet_fuzz::write_input(data, size, "boot.img");
    std::string words[] = {"zet_encrypt_tqv", "--sha", path};
    char* argv[] = {words[0].data(), words[1].data(), words[2].data(), nullptr};
    int ret = zet_sha(3, argv);
    const bool sha_file = !zet_fuzz::holds_only({"boot.img"});
    if (ret != 0 && sha_file) zet_fuzz::finding("failed --sha left a file behind");
    if (ret == 0 && !zet_fuzz::holds_only({"boot.img", "boot.img.sha"}))
        zet_fuzz::finding("--sha succeeded without exactly its .sha file");
    zet_fuzz::clean();
    return 0;
}
