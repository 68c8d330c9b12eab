#include "keys/signer.h"

#include "util/failure.h"

namespace {

int file_private(void* state, const uint8_t* in, uint8_t* out)
{
    auto* file = static_cast<zet_key_file*>(state);
    if (file->fast()) return zet_rsa_fast_private(file->fast(), in, out);
    return zet_rsa_private(file->key(), file->exponent_form(), in, out);
}

int file_sign(void* state, const uint8_t hash[32], uint8_t* sig)
{
    std::vector<uint8_t> em(static_cast<zet_key_file*>(state)->length());
    if (int ret = zet_rsa_pkcs1_encode_sha256(hash, em.data(), em.size())) return ret;
    return file_private(state, em.data(), sig);
}

}  // namespace

int zet_key_file::load(std::span<const uint8_t> bytes)
{
    bytes_.assign(bytes.begin(), bytes.end());
    binary_ = false;
    crt_ = false;
    int ret = zet_rsa_load_key_bytes(key_.get(), bytes_.data(), bytes_.size(), &binary_);
    // A binary key file is defined to compute input^D mod N. When it also carries consistent CRT
    // numbers the CRT computation gives the same result at a quarter of the cost; a file whose
    // P, Q or CRT values do not fit N and D keeps the plain exponentiation.
    if (ret == 0 && binary_) crt_ = mbedtls_rsa_check_privkey(key_.get()) == 0;
    zet_rsa_fast_free(fast_);
    fast_ = ret == 0 && (crt_ || !binary_) ? zet_rsa_fast_make(key_.get()) : nullptr;
    return ret;
}

int zet_key_file::load_path(const std::string& path, int code)
{
    std::vector<uint8_t> bytes;
    if (int ret = zet_key_file_read(path, bytes, code)) return ret;
    int ret = load(bytes);
    if (ret) zet_fail_what(ret, "the key file holds no key that loads", path);
    return ret;
}

zet_signer zet_key_file::signer()
{
    return {.length = length(), .public_key = key_.get(), .sign_sha256 = file_sign, .raw_private = file_private,
            .state = this};
}
