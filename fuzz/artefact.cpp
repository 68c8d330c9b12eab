// SPDX-License-Identifier: Apache-2.0
// The artefact checks of --sigchk --input on a fuzzed file held in memory, with the keys of the
// RSA-1024 package: every kind's layout is recognised from the bytes, so every offset and length
// the checks read is fuzzed. The check passes or fails and touches no file.
#include <vector>

#include "fuzz_support.h"
#include "format/key_record.h"
#include "keys/signer.h"
#include "format/artefact_check.h"
#include "format/key_package.h"

namespace {

struct package_keys {
    std::vector<uint8_t> file = zet_fuzz::read_bytes(zet_fuzz::fixture("packages/rsa1024.pkg"));
    uint8_t key_data[key_data::max_block] = {};
    uint8_t aes[48] = {};
    zet_artefact_keys keys;

    package_keys()
    {
        key_record_hdr rec = {};
        zet_build_key_record(zet_key_generation::third, 1, {file.data(), key_package::keymax_offset}, key_data, &rec, 0,
                             nullptr);
        if (file.size() != key_package::size || rec.key_type == 0)
            zet_fuzz::finding("the package fixture does not load");
        std::copy(file.begin() + key_package::aes_offset, file.end(), aes);
        keys.keymax = {file.data() + key_package::keymax_offset, key_package::keymax_size};
        keys.user_key = key_data + key_data::desc_block_third_generation;
        keys.aes = aes;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const package_keys k;
    // First byte: bit 0 set checks against the keymax alone.
    if (size == 0) return 0;
    zet_artefact_keys keys = k.keys;
    if (data[0] & 1) keys.user_key = keys.aes = nullptr;
    const std::vector<uint8_t> file(data + 1, data + size);
    zet_artefact_result result;
    zet_artefact_check(file, keys, result, zet_reporter());
    if (!zet_fuzz::entries().empty()) zet_fuzz::finding("the check left a file behind");
    return 0;
}
