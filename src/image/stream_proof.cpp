#include "image/stream_proof.h"

#include <algorithm>
#include <cstring>

#include "image/image_errors.h"
#include "util/failure.h"

namespace {

// The test hook's state: the part to damage (-1: none) and the byte.
int fault_part = -1;
long long fault_byte = 0;

// Plain bytes are read again in runs of this size, so the proof adds little to the piece buffer.
constexpr size_t compare_run = size_t(64) << 10;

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

int zet_cbc_proof::start(const uint8_t* key, const uint8_t* iv, const zet_bulk_source& plain, std::string name)
{
    memcpy(iv_, iv, sizeof iv_);
    plain_ = plain;
    at_ = 0;
    name_ = std::move(name);
    scratch_.assign(compare_run, 0);
    return cipher_.set_key(key, false) != 0 ? zet_fail_what(ZET_E_PROOF_PAYLOAD, "the AES key does not load", name_) : 0;
}

int zet_cbc_proof::check(uint8_t* piece, size_t len)
{
    if (cipher_.crypt(iv_, piece, piece, len) != 0)
        return zet_fail_what(ZET_E_PROOF_PAYLOAD, "the encrypted payload does not decrypt", name_);
    for (size_t done = 0; done < len;) {
        const size_t n = std::min(len - done, scratch_.size());
        if (int ret = plain_.read(at_ + (long long)done, scratch_.data(), n)) return ret;
        if (memcmp(scratch_.data(), piece + done, n) != 0) {
            const auto diff = std::mismatch(scratch_.begin(), scratch_.begin() + long(n), piece + done);
            const long long where = at_ + (long long)done + (diff.first - scratch_.begin());
            return zet_fail_what(ZET_E_PROOF_PAYLOAD,
                                 "the output written does not decrypt to the input: expected payload byte " +
                                     std::to_string(where) + " to be " + std::to_string(*diff.first) + ", found " +
                                     std::to_string(*diff.second) + " (nothing was written)",
                                 name_);
        }
        done += n;
    }
    at_ += (long long)len;
    return 0;
}
