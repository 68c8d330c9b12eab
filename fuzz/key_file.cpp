// SPDX-License-Identifier: Apache-2.0
// The key-file loader in all its forms (three-number 1920/1696, eight-number 4680/6976, text), and
// the self-check and signing that every signer runs on what it loaded.
#include "fuzz_support.h"
#include "keys/rsa_key.h"
#include "format/key_file.h"
#include "util/fill_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto in = zet_fuzz::shape(data, size,
                              {size_t(key_file::three_number_size), size_t(key_file::three_number_short_size),
                               size_t(key_file::eight_number_size), size_t(key_file::package_size)});

    zet_key_file file;
    int ret = file.load(in.body);
    if (ret < 0) zet_fuzz::finding("key loader returned a library code");
    if (ret != 0 && file.binary_form()) zet_fuzz::finding("binary form set after a failed load");
    if (ret == 0) {
        zet_rsa_key_check(file.key(), file.binary_form(), zet_check_public, zet_run_fill_source());
        zet_rsa_key_check(file.key(), file.binary_form(), zet_check_private_no_e, zet_run_fill_source());
        if (zet_rsa_key_check(file.key(), file.binary_form(), zet_check_private, zet_run_fill_source()) == 0) {
            const uint8_t hash[32] = {1, 2, 3};
            uint8_t sig[MBEDTLS_MPI_MAX_SIZE];
            if (file.signer().sign(hash, sig) < 0) zet_fuzz::finding("signing returned a library code");
        }
    }
    return 0;
}
