// SPDX-License-Identifier: Apache-2.0
// The LZ4C reader (what --bootsig runs on the USB BL2 behind a BL2U record). After a first byte 0
// the rest is plain data that is put in its LZ4C form with the program's own compressor and
// must come back unchanged; otherwise the bytes are an LZ4C form to read back.
#include <cstring>

#include "util/fill_source.h"
#include "fuzz_support.h"
#include "format/lz4c.h"
#include "util/le_bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> out;
    if (size > 0 && data[0] == 0) {
        const std::vector<uint8_t> plain(data + 1, data + size);
        std::vector<uint8_t> form;
        if (zet_lz4c_form(plain, zet_run_fill_source(), form) != 0) zet_fuzz::finding("compress step failed");
        if (zet_lz4c_decompress(form.data(), form.size(), out) != 0 || out != plain)
            zet_fuzz::finding("LZ4C form does not read back to its data");
        return 0;
    }
    // A copy of exactly the input's size, so a read past it is caught.
    const std::vector<uint8_t> form(data, data + size);
    if (zet_lz4c_decompress(form.data(), form.size(), out) == 0) {
        if (out.size() != get_le32(form.data() + lz4c::plain_len)) zet_fuzz::finding("length differs from the header");
    } else if (!out.empty()) {
        zet_fuzz::finding("refused form left output bytes");
    }
    return 0;
}
