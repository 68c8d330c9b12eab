// SPDX-License-Identifier: Apache-2.0
// Base64 decoding of the PEM key block: any text decodes or is refused, and what it yields
// encodes and decodes back unchanged.
#include <cstring>

#include "fuzz_support.h"
#include "format/key_file.h"
#include "keys/rsa_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly the input's size, so a read past the text is caught.
    std::vector<char> text(data, data + size);
    std::vector<uint8_t> out;
    if (Decrypt(text.data(), text.size(), out) == 0) {
        if (out.size() > size / 4 * 3) zet_fuzz::finding("Decrypt gave more bytes than its text holds");
        std::string again = Encrypt(out.data(), out.size());
        std::vector<uint8_t> back;
        if (Decrypt(again.data(), again.size(), back) != 0 || back != out)
            zet_fuzz::finding("Encrypt of decoded bytes does not decode back");
    } else if (!out.empty()) {
        zet_fuzz::finding("Decrypt left bytes after refusing its text");
    }

    // Any bytes: the encoding decodes back to them.
    std::string enc = Encrypt(data, size);
    std::vector<uint8_t> dec;
    if (Decrypt(enc.data(), enc.size(), dec) != 0 || dec.size() != size || (size && memcmp(dec.data(), data, size)))
        zet_fuzz::finding("Decrypt(Encrypt(bytes)) differs from the bytes");
    return 0;
}
