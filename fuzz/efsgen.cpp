// SPDX-License-Identifier: Apache-2.0
// The eFuse encryption of the pattern commands on fuzzed data, under a fixture device-data key
// loaded once: --efsgen --input's steps (encrypt, then open again as the factory will) on data of
// any size, and --efsproc's on a 512-byte pattern (encrypt, and its "debug" decryption) or a
// 1024-byte encrypted one (decrypt). First byte, low three bits: 0 = --efsproc on 512 bytes, 1 =
// --efsproc on 1024 bytes, else --efsgen --input on the rest as it is. A run gives a result that
// opens again or nothing, and touches no file.
#include <cstdlib>

#include "util/fill_source.h"
#include "commands/efuse_commands.h"
#include "format/efuse_pattern.h"
#include "fuzz_support.h"
#include "format/bl3x_encrypted.h"
#include "format/key_file.h"

namespace {

zet_key_file& device_key()
{
    static zet_key_file* key = [] {
        setenv(zet_device_key_env, zet_fuzz::fixture("keys/rsa2048.k2a").c_str(), 1);
        auto* k = new zet_key_file;
        if (zet_device_key_load(*k, zet_run_fill_source(), zet_reporter::quiet()) != 0) zet_fuzz::finding("the fixture device-data key does not load");
        return k;
    }();
    return *key;
}

// --efsproc: 512 bytes are encrypted and, as its "debug" option does, decrypted again; 1024 are
// decrypted.
void efsproc(const std::vector<uint8_t>& data)
{
    zet_key_file& key = device_key();
    std::vector<uint8_t> result, opened = {1};
    if (data.size() == 2 * ctrl_blk::size) {
        if (zet_efuse_decrypt_buffer(data, key.key(), opened) != 0 && opened != std::vector<uint8_t>{1})
            zet_fuzz::finding("a refused decryption handed back bytes");
        return;
    }
    if (zet_efuse_encrypt_buffer(data, key.signer(), zet_run_fill_source(), result) != 0) {
        if (!result.empty()) zet_fuzz::finding("a refused encryption handed back bytes");
        return;
    }
    if (zet_efuse_decrypt_buffer(result, key.key(), opened) != 0)
        zet_fuzz::finding("an encrypted pattern of --efsproc does not decrypt");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto in = zet_fuzz::shape(data, size, {ctrl_blk::size, 2 * ctrl_blk::size});
    if (size && (data[0] & 7) < 2) {
        efsproc(in.body);
        return 0;
    }
    zet_key_file& key = device_key();
    std::vector<uint8_t> encrypted;
    const int ret = zet_efsgen_encrypt(in.body, key, zet_run_fill_source(), encrypted, "input.efuse", "input");
    if (ret != 0) {
        if (!encrypted.empty()) zet_fuzz::finding("a refused --efsgen handed back bytes");
        return 0;
    }
    if (in.body.empty()) {
        if (!encrypted.empty()) zet_fuzz::finding("an empty pattern did not stay empty");
        return 0;
    }
    // What the factory does with it: unseal, check, decrypt. Its length is that of a ready file, or
    // the plain data padded to whole sectors behind one block (and a leading image header's sector
    // dropped).
    std::vector<uint8_t> plain;
    if (zet_efuse_decrypt_buffer(encrypted, key.key(), plain) != 0) zet_fuzz::finding("a kept pattern does not open");
    if (encrypted.size() % ctrl_blk::size || encrypted.size() < 2 * ctrl_blk::size)
        zet_fuzz::finding("an encrypted pattern that is not whole sectors behind its block");
    if (zet_ctrl_blk_check(encrypted.data()) == 0) zet_fuzz::finding("a control block left in the clear");
    if (!zet_fuzz::entries().empty()) zet_fuzz::finding("--efsgen left a file behind");
    return 0;
}
