// SPDX-License-Identifier: Apache-2.0
// The control block check and unsealing of a fuzzed 512-byte block with a fixed key of each
// length (flags pick the key): unsealing never reads or writes outside the block, and a block
// sealed and unsealed again keeps every byte but those the sealing draws.
#include <cstring>

#include "util/fill_source.h"
#include "fuzz_support.h"
#include "commands/key_sources.h"
#include "format/bl3x_encrypted.h"
#include "format/key_file.h"

namespace {

zet_key_file& key_of(unsigned pick)
{
    static zet_key_file keys[3];
    static bool loaded = [] {
        const char* names[3] = {"keys/rsa1024.k1a", "keys/rsa2048.k2a", "keys/rsa4096.k4a"};
        for (int i = 0; i < 3; ++i)
            if (zet_key_file_load_path(keys[i], zet_fuzz::fixture(names[i]), 1) != 0) zet_fuzz::finding("fixture key does not load");
        return true;
    }();
    (void)loaded;
    return keys[pick % 3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto in = zet_fuzz::shape(data, size, {ctrl_blk::size});
    if (in.body.size() != ctrl_blk::size) {
        // Any other size: the check only ever looks at the first 512 bytes of a larger buffer.
        if (in.body.size() >= ctrl_blk::size) zet_ctrl_blk_check(in.body.data());
        return 0;
    }
    zet_key_file& file = key_of(in.flags & 3);
    mbedtls_rsa_context* key = file.key();
    const int plain_check = zet_ctrl_blk_check(in.body.data());

    // Unsealing a block of any content (what a reader does with a block it was handed).
    std::vector<uint8_t> blk(in.body);
    if (zet_ctrl_blk_unseal(blk.data(), key) == 0) zet_ctrl_blk_check(blk.data());

    // Sealing and unsealing gives the block back but for nonce, header copy, fill and the first
    // byte of every chunk, so the check answers as it did on the plain block (a check field at
    // the start of a chunk aside: none is).
    std::vector<uint8_t> sealed(in.body);
    if (zet_ctrl_blk_seal_with(sealed.data(), file.signer(), zet_run_fill_source()) != 0) zet_fuzz::finding("sealing a block failed");
    if (zet_ctrl_blk_unseal(sealed.data(), key) != 0) zet_fuzz::finding("unsealing a sealed block failed");
    for (size_t i = 0; i < ctrl_blk::size; ++i) {
        const bool drawn = (i >= ctrl_blk::nonce && i < ctrl_blk::nonce + ctrl_blk::nonce_size) ||
                           (i >= ctrl_blk::header_copy && i < ctrl_blk::header_copy + image_header::size) ||
                           i >= ctrl_blk::fill || i % key->len == 0;
        if (!drawn && sealed[i] != in.body[i]) zet_fuzz::finding("seal and unseal changed a kept byte");
    }
    if (zet_ctrl_blk_check(sealed.data()) != plain_check) zet_fuzz::finding("check differs after seal and unseal");
    return 0;
}
