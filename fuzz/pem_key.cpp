// SPDX-License-Identifier: Apache-2.0
// The PEM key reader of --rsacheck, and the self-check that --rsacheck runs on what it loaded.
//
// Input: a PEM file as it is, or, after a first byte 0, the DER bytes of the RSA block, which the
// harness wraps in a PEM file itself so that mutations reach the INTEGER parser rather than being
// spent on Base64 that no longer decodes.
#include "fuzz_support.h"
#include "format/key_file.h"
#include "keys/rsa_key.h"
#include "util/fill_source.h"

namespace {

std::vector<uint8_t> pem_of_der(const uint8_t* der, size_t len)
{
    std::string text = std::string(pem_key::begin_rsa) + "\n";
    const std::string b64 = Encrypt(der, len);
    for (size_t at = 0; at < b64.size(); at += pem_key::line_width) text += b64.substr(at, pem_key::line_width) + "\n";
    text += std::string(pem_key::end_rsa) + "\n";
    return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> text;
    if (size > 0 && data[0] == 0)
        text = pem_of_der(data + 1, size - 1);
    else
        text.assign(data, data + size);  // a copy of exactly the input's size, so a read past it is caught
    zet_rsa_holder key;
    int ret = zet_pem_load_key_bytes(key.get(), text);
    if (ret < 0) zet_fuzz::finding("PEM reader returned a library code");
    if (ret == 0) zet_rsa_key_check(key.get(), false, zet_check_private, zet_run_fill_source());
    return 0;
}
