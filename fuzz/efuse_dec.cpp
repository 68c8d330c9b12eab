// SPDX-License-Identifier: Apache-2.0
// Decryption of fuzzed encrypted eFuse data (what --efsproc --option decrypt and --sigchk run on a
// pattern) under a fixture device key, in memory: the sealed control block is unsealed and checked,
// the data decrypted. The plain data comes out or the data is refused, and a refusal gives nothing.
#include <cstdlib>
#include <vector>

#include "util/fill_source.h"
#include "commands/efuse_commands.h"
#include "format/efuse_pattern.h"
#include "format/key_file.h"
#include "fuzz_support.h"

namespace {

zet_key_file& device_key()
{
    static zet_key_file key;
    static const bool loaded = [] {
        if (setenv("ZET_DEVICE_KEY", zet_fuzz::fixture("keys/rsa2048.k2a").c_str(), 1) != 0) return false;
        return zet_device_key_load(key, zet_run_fill_source(), zet_reporter::quiet()) == 0;
    }();
    if (!loaded) zet_fuzz::finding("the fixture device key does not load");
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zet_key_file& key = device_key();
    const std::vector<uint8_t> sentinel = {0x5A};
    std::vector<uint8_t> plain = sentinel;
    const int ret = zet_efuse_decrypt_buffer({data, size}, key.key(), plain);
    if (ret != 0 && plain != sentinel) zet_fuzz::finding("failed decryption changed its output");
    if (ret == 0 && size != 0 && plain.size() != size - 512) zet_fuzz::finding("plain data of the wrong size");
    return 0;
}
