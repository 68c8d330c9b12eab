// SPDX-License-Identifier: Apache-2.0
// The encrypted BL3x decryptor on a fuzzed file (a plain control block and its payload): it
// decrypts into the padded payload or refuses, and a refusal hands back nothing.
#include "fuzz_support.h"
#include "format/bl3x_encrypted.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly the input's size, so a read past it is caught.
    const std::vector<uint8_t> file(data, data + size);
    std::vector<uint8_t> payload;
    const int ret = zet_bl3_decrypt(file, payload);
    if (ret != 0 && !payload.empty()) zet_fuzz::finding("failed decryption handed back bytes");
    if (ret == 0 && payload.size() + 512 != size) zet_fuzz::finding("payload is not the file less its control block");
    return 0;
}
