// The key-file loader in all its forms (three-number 1920/1696, eight-number 4680/6976, text), and
// the self-check and signing that every signer runs on what it loaded.
#include "fuzz_support.h"
#include "keys/rsa_check.h"
#include "keys/rsa_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto in = zet_fuzz::shape(data, size,
                              {size_t(key_file::three_number_size), size_t(key_file::three_number_short_size),
                               size_t(key_file::eight_number_size), size_t(key_file::package_size)});
    const std::string path = zet_fuzz::write_input(in.body, "key");

    zet_rsa_holder key;
    int ret = zet_tq_load_rsa_key_file(key.get(), path.c_str());
    if (ret != 0 && g_nMX_RSA_keyFormat != 0) zet_fuzz::finding("key-format flag set after a failed load");
    if (ret == 0) {
        zet_rsa_key_check(key.get(), zet_check_public);
        zet_rsa_key_check(key.get(), zet_check_private_no_e);
        if (zet_rsa_key_check(key.get(), zet_check_private) == 0) {
            const uint8_t hash[32] = {1, 2, 3};
            uint8_t sig[MBEDTLS_MPI_MAX_SIZE];
            zet_rsa_pkcs1_sign_sha256(key.get(), hash, sig);
        }
    }
    zet_fuzz::clean();
    return 0;
}
