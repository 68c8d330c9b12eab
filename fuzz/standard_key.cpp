// SPDX-License-Identifier: Apache-2.0
// The reader of standard key files (PEM or DER of PKCS#8, PKCS#1 and public keys, through
// libcrypto), and the loader and self-check every command then runs on the key file it makes.
// No passphrase is set and no terminal is asked: an encrypted key fails as one without it.
#include "fuzz_support.h"
#include "keys/keys_errors.h"
#include "format/key_file.h"
#include "keys/rsa_key.h"
#include "format/standard_key_file.h"
#include "util/fill_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> in(data, size);
    zet_is_standard_key(in);
    std::vector<uint8_t> file;
    zet_standard_key_about about;
    const int ret = zet_standard_key_file(in, "fuzz", false, file, &about);
    if (ret < 0) zet_fuzz::finding("standard key reader returned a library code");
    if (ret != 0 && !file.empty()) zet_fuzz::finding("a key file is left after a failed read");
    if (ret != 0 && !zet_is_standard_key_failure(ret)) zet_fuzz::finding("standard key reader failed with another module's code");
    if (ret == 0) {
        if (file.size() != size_t(key_file::eight_number_size)) zet_fuzz::finding("the key file made is not 4680 bytes");
        zet_key_file key;
        if (key.load(file) != 0) zet_fuzz::finding("the key file made does not load");
        else if (about.is_private)
            zet_rsa_key_check(key.key(), key.binary_form(), zet_check_private, zet_run_fill_source());
    }
    return 0;
}
