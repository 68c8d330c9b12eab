// SPDX-License-Identifier: Apache-2.0
// The faults the tests inject between the making of an output and its proof, to show that each
// proof catches them. They exist only in the test build: the product is built with
// ZET_TEST_HOOKS=0, where every ZET_TEST_HOOK(...) is an empty statement and none of the names
// below is declared, so nothing of them reaches the program. The test library is built with
// ZET_TEST_HOOKS=1 (and src/util/test_hooks.cpp, which holds their state).
//
// The build compiles every source that includes this header twice, once for each library; the
// others once for both. It finds them by their include line when it is configured.
#pragma once

#ifndef ZET_TEST_HOOKS
#error "this file uses the test hooks but is built in one form only: configure the build again"
#endif

#if ZET_TEST_HOOKS

#include <cstddef>
#include <cstdint>
#include <span>

/** A call into a hook: made in the test build, left out of the product. */
#define ZET_TEST_HOOK(...) __VA_ARGS__

/**
 * The damage a fault between the making of an output and its proof does. Every proof step passes
 * the bytes it is about to check through damage(); once arm() is called, output number `output`
 * (counted from 0 at the call) has the low bit of its byte `byte` flipped (a negative `byte`
 * counts from the end; either modulo its size). disarm() stops it; outputs() counts the outputs
 * passed since the last arm() or disarm().
 */
namespace zet_output_fault {
void arm(long output, long long byte);
void disarm();
long outputs();
void damage(std::span<uint8_t> bytes);
}  // namespace zet_output_fault

/**
 * Damage done to a streamed part after it is made and before it is proven. arm() flips the lowest
 * bit of byte `byte` of the next part of kind `part` (payload: counted from the payload's start
 * across its pieces); disarm() stops it.
 */
namespace zet_stream_fault {
enum part : int { payload, control_block, signature_block, header_page, upgrade_block };
void arm(part kind, long long byte);
void disarm();
/** Where the program makes a part: `data` (`len` bytes) lies at `at` within it. */
void strike(part kind, long long at, uint8_t* data, size_t len);
}  // namespace zet_stream_fault

/**
 * The fault a broken private operation makes. arm() flips bit `bit` (0: the least significant) of
 * the result of private operation number `operation` through any signer, counted from 0 at the
 * call; disarm() stops it. operations() is the number of private operations since the last arm()
 * or disarm().
 */
namespace zet_signer_fault {
void arm(long operation, size_t bit);
void disarm();
long operations();
/** Where a signer has a result (`len` bytes, big-endian) before it proves it. */
void strike(uint8_t* result, size_t len);
}  // namespace zet_signer_fault

#else

#define ZET_TEST_HOOK(...) ((void)0)

#endif
