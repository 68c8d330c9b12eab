// SPDX-License-Identifier: Apache-2.0
// --upgsig on a fuzzed file with the RSA-1024 package, through the command's own file step (it
// appends to its input in place, so the file lies in a directory in memory). First byte: bit 0
// set = verify mode (--option chk), else sign mode; the rest is the file. Signing appends exactly
// one block that verify mode then takes, or leaves the file as it was; verifying never changes it.
#include <algorithm>

#include "fuzz_support.h"
#include "commands/upgrade_sig_files.h"

namespace {

int upgsig(const std::string& file, bool verify)
{
    static const std::string package = zet_fuzz::fixed_copy("packages/rsa1024.pkg", "user.pkg");
    const char* path[upgsig_slot::count] = {};
    path[upgsig_slot::file] = file.c_str();
    path[upgsig_slot::zetuserkey] = package.c_str();
    path[upgsig_slot::option] = verify ? zet_upgrade_verify_word : nullptr;
    return zet_upgrade_sig_file(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const bool verify = data[0] & 1;
    const std::vector<uint8_t> content(data + 1, data + size);
    const std::string file = zet_fuzz::write_memory_file(content, "file.bin");
    const int ret = upgsig(file, verify);
    const std::vector<uint8_t> after = zet_fuzz::read_bytes(file);
    if (verify || ret != 0) {
        if (after != content) zet_fuzz::finding(verify ? "verify mode changed the file" : "a failed signing changed the file");
    } else {
        if (after.size() != content.size() + upgrade_sig_blk::size ||
            !std::equal(content.begin(), content.end(), after.begin()))
            zet_fuzz::finding("signing did not append exactly one block");
        if (upgsig(file, true) != 0) zet_fuzz::finding("a file just signed does not verify");
        if (zet_fuzz::read_bytes(file) != after) zet_fuzz::finding("verify mode changed a signed file");
    }
    if (zet_fuzz::memory_entries() != std::vector<std::string>{"file.bin"}) zet_fuzz::finding("--upgsig left a file");
    zet_fuzz::memory_clean();
    return 0;
}
