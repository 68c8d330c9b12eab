#include "keys/output_proof.h"

namespace {
long armed_output = -1;
long long armed_byte = 0;
long output_count = 0;
}  // namespace

void zet_output_fault::arm(long output, long long byte)
{
    armed_output = output;
    armed_byte = byte;
    output_count = 0;
}

void zet_output_fault::disarm() { arm(-1, 0); }

long zet_output_fault::outputs() { return output_count; }

void zet_output_fault::damage(std::span<uint8_t> bytes)
{
    if (output_count++ != armed_output || bytes.empty()) return;
    const long long n = (long long)bytes.size();
    bytes[size_t(((armed_byte % n) + n) % n)] ^= 1;
}
