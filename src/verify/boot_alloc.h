// The allocation pair meant to carry the big-number code's memory.
//
// The Debian build of the cryptography library has no allocator hooks (MBEDTLS_PLATFORM_MEMORY is
// off), so the library keeps its own calloc/free and these two are not wired into it. They are
// plain process-heap allocation for whatever code of ours wants the same pair.
#pragma once

/** `size` bytes from the process heap, or null when none are available or `size` is negative. */
void* boot_malloc(int size);

/** Releases memory from boot_malloc(); null is ignored. */
void boot_free(void* p);
