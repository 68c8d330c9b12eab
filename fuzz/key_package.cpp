// The key package check of the signing commands on a fuzzed package: it must refuse or accept,
// and leave none of its split parts behind.
#include "fuzz_support.h"
#include "keys/key_package.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto in = zet_fuzz::shape(data, size, {key_package::size});
    const std::string path = zet_fuzz::write_input(in.body, "user.pkg");
    zet_key_blob_check(path.c_str());
    if (!zet_fuzz::holds_only({"user.pkg"})) zet_fuzz::finding("package check left a file behind");
    zet_fuzz::clean();
    return 0;
}
