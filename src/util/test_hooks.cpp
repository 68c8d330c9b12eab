// SPDX-License-Identifier: Apache-2.0
// The state of the test hooks (util/test_hooks.h); built into the test library only.
#include "util/test_hooks.h"

#if !ZET_TEST_HOOKS
#error "the test hooks belong to the test library only"
#endif

namespace {

// Output damage: the output to damage (-1: none), its byte, and the outputs passed so far.
long armed_output = -1;
long long armed_byte = 0;
long output_count = 0;

// Stream damage: the part to damage (-1: none) and the byte.
int armed_part = -1;
long long armed_part_byte = 0;

// A broken private operation: the operation to break (-1: none), the bit, and the count so far.
long armed_operation = -1;
size_t armed_bit = 0;
long operation_count = 0;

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

void zet_stream_fault::arm(part kind, long long byte)
{
    armed_part = kind;
    armed_part_byte = byte;
}

void zet_stream_fault::disarm() { armed_part = -1; }

void zet_stream_fault::strike(part kind, long long at, uint8_t* data, size_t len)
{
    if (armed_part != kind || armed_part_byte < at || armed_part_byte >= at + (long long)len) return;
    data[armed_part_byte - at] ^= 1;
    armed_part = -1;
}

void zet_signer_fault::arm(long operation, size_t bit)
{
    armed_operation = operation;
    armed_bit = bit;
    operation_count = 0;
}

void zet_signer_fault::disarm() { arm(-1, 0); }

long zet_signer_fault::operations() { return operation_count; }

void zet_signer_fault::strike(uint8_t* result, size_t len)
{
    if (operation_count++ != armed_operation || len == 0) return;
    const size_t bit = armed_bit % (8 * len);
    result[len - 1 - bit / 8] ^= uint8_t(1u << (bit % 8));
}
