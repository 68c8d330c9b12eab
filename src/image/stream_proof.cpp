#include "image/stream_proof.h"

#include <algorithm>
#include <cstring>

#include "image/image_errors.h"
#include "util/failure.h"

namespace {

// The test hook's state: the part to damage (-1: none) and the byte.
int fault_part = -1;
long long fault_byte = 0;

// Small enough to stay in the cache from its encryption to its proof.
constexpr size_t proof_run = size_t(64) << 10;

}  // namespace

void zet_stream_fault::arm(part kind, long long byte)
{
    fault_part = kind;
    fault_byte = byte;
}

void zet_stream_fault::disarm() { fault_part = -1; }

void zet_stream_fault::strike(part kind, long long at, uint8_t* data, size_t len)
{
    if (fault_part != kind || fault_byte < at || fault_byte >= at + (long long)len) return;
    data[fault_byte - at] ^= 1;
    fault_part = -1;
}

int zet_cbc_proof::start(const uint8_t* key, const uint8_t* iv, int aes_code, std::string name)
{
    memcpy(encrypt_iv_, iv, sizeof encrypt_iv_);
    memcpy(decrypt_iv_, iv, sizeof decrypt_iv_);
    at_ = 0;
    aes_code_ = aes_code;
    name_ = std::move(name);
    run_.assign(proof_run, 0);
    if (encrypt_.set_key(key, true) != 0 || decrypt_.set_key(key, false) != 0) return aes_code;
    return 0;
}

int zet_cbc_proof::check(const uint8_t* plain, size_t len)
{
    if (decrypt_.crypt(decrypt_iv_, run_.data(), run_.data(), len) != 0)
        return zet_fail_what(ZET_E_PROOF_PAYLOAD, "the encrypted payload written does not decrypt", name_);
    if (memcmp(run_.data(), plain, len) != 0) {
        const auto diff = std::mismatch(plain, plain + len, run_.data());
        const long long where = at_ + (diff.first - plain);
        return zet_fail_what(ZET_E_PROOF_PAYLOAD,
                             "the output written does not decrypt to the input: expected payload byte " +
                                 std::to_string(where) + " to be " + std::to_string(*diff.first) + ", found " +
                                 std::to_string(*diff.second) + " (nothing was written)",
                             name_);
    }
    at_ += (long long)len;
    return 0;
}
