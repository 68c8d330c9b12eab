// SPDX-License-Identifier: Apache-2.0
// The request of an offline keymax signature as the second step of --keysig reads it: the text
// parsed, checked against the keymax it holds, and a signature (the input's last bytes of the key
// length) checked and put into the keymax.
#include <string_view>

#include "fuzz_support.h"
#include "format/key_record.h"
#include "format/keymax_request.h"
#include "keys/keys_errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > keymax_request::text_max) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    zet_keymax_request request;
    std::string what;
    if (zet_keymax_request_parse(text, request, what) != 0) return 0;
    if (request.keymax.size() != keymax::signed_file_size) zet_fuzz::finding("a parsed request holds no whole keymax");
    if (zet_keymax_request_check(request, what) != 0) return 0;
    const size_t length = request.key_length <= size ? request.key_length : size;
    std::vector<uint8_t> signed_keymax;
    if (zet_keymax_request_sign(request, {data + size - length, length}, signed_keymax, what) == 0 &&
        signed_keymax.size() != keymax::signed_file_size)
        zet_fuzz::finding("a signed keymax of another size");
    return 0;
}
