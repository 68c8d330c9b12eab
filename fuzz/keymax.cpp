// SPDX-License-Identifier: Apache-2.0
// Keymax checks on a fuzzed keymax file (416-byte pair or 2264-byte signed file): the root-key
// hash, the header and digest checks on both matrices, the whole check of a signed keymax, and the
// membership checks of a fixed key.
#include <cstring>

#include "util/fill_source.h"
#include "fuzz_support.h"
#include "format/key_record.h"
#include "keys/signer.h"

namespace {

// Test keys that are in the matrices of the committed keymax, so seeds reach the matching path.
const std::vector<uint8_t>& key_for(int selector)
{
    // Root key 2 and user key 2.
    static const std::vector<uint8_t> root = zet_fuzz::read_bytes(zet_fuzz::fixture("keymax/rsa1024x.k1a"));
    static const std::vector<uint8_t> user = zet_fuzz::read_bytes(zet_fuzz::fixture("keys/rsa1024.k1a"));
    return selector == keymax::root ? root : user;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto in = zet_fuzz::shape(data, size, {keymax::signed_file_size, keymax::pair_size});

    // The in-memory readers take a whole signed file.
    std::vector<uint8_t> buf(in.body);
    buf.resize(keymax::signed_file_size, 0);
    uint8_t digest[32];
    for (int selector : {keymax::root, keymax::user}) {
        zet_load_sha2_from_keymax(buf.data(), digest, selector);
        const size_t at = keymax::signed_file_size - (selector == keymax::root ? keymax::pair_size : keymax::block_size);
        keymax_block block;
        memcpy(&block, buf.data() + at, sizeof block);
        zet_tq_verify_key_matrix(&block);
        zet_key_match_check(&block, buf.data());
        zet_key_match_check(&block, block.records[3].body);
    }

    // The whole check of a signed keymax, which follows offsets from the fuzzed header.
    if (in.body.size() == keymax::signed_file_size) zet_keymax_check(in.body, "fuzz.kmx");

    // The membership checks: one fixed key against the fuzzed matrices.
    const int selector = (in.flags & 1) ? keymax::root : keymax::user;
    const std::vector<uint8_t>& key = key_for(selector);
    if (in.flags & 2) {
        zet_keymax_lists_second_generation_key(in.body, key, selector, zet_run_fill_source());
    } else {
        int position = -1;
        if (zet_keymax_lists_key(in.body, key, selector, &position, zet_run_fill_source()) == 0 &&
            (position < 0 || position >= int(keymax::records)))
            zet_fuzz::finding("membership position outside the matrix");
    }
    return 0;
}
