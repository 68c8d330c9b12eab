// SPDX-License-Identifier: Apache-2.0
// The digests --sha prints, on a fuzzed Android boot image read from memory: the header's sizes
// and page size are fuzzed, so every payload length and padding is. The digests come out, or a
// failure; never a read past the image or a hang.
#include <cstdio>

#include "fuzz_support.h"
#include "commands/util_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A stream over no bytes at all is not one every C library gives; a short header is covered
    // by every input under 2048 bytes.
    if (size == 0) return 0;
    FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!in) zet_fuzz::finding("fmemopen failed");
    zet_sha_digests(in, "boot.img", zet_reporter());
    fclose(in);
    if (!zet_fuzz::entries().empty()) zet_fuzz::finding("the digests left a file behind");
    return 0;
}
