// SPDX-License-Identifier: Apache-2.0
// Key records built from a fuzzed key file (1696, 4680 or 6976 bytes, or any other size), both
// generations, full and hash-only, into an output buffer of exactly the room the builders promise
// to stay within.
#include <memory>

#include "fuzz_support.h"
#include "format/key_record.h"
#include "format/key_file_forms.h"
#include "keys/rsa_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto in = zet_fuzz::shape(data, size,
                              {size_t(key_file::three_number_short_size), size_t(key_file::eight_number_size),
                               size_t(key_file::package_size)});
    const int hash_only = in.flags & 1;
    const bool v3 = !(in.flags & 2);
    const int block_offset = (in.flags & 4) ? int(signed_image::key_data_offset) : 0;

    auto out = std::make_unique<uint8_t[]>(key_data::max_block);  // exactly the promised room
    key_record_hdr rec;
    zet_place_key_record(&rec);
    zet_fill_source fill(1);
    int built = zet_build_key_record(v3 ? zet_key_generation::third : zet_key_generation::second, hash_only, in.body,
                                     out.get(), &rec, block_offset, &fill);
    if (built < 0 || size_t(built) > key_data::max_block) zet_fuzz::finding("record block size out of range");
    if (rec.key_type == 0 && built != 0) zet_fuzz::finding("unrecognised key gave a record block");
    if (hash_only && built != 0) zet_fuzz::finding("hash-only record gave a record block");
    if (rec.key_type > 8) zet_fuzz::finding("record key type out of range");
    return 0;
}
