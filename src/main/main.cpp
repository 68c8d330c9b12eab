// SPDX-License-Identifier: Apache-2.0
#include <cstdlib>
#include <new>

#include "main/dispatch.h"
#include "util/failure.h"

// The program's own allocation, so that one that fails leaves its size behind: the reason line of
// a run that ran out of memory then says how much was asked for. A sanitizer build keeps the
// sanitizer's allocator, which tracks every new and delete itself.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZET_KEEP_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(ZET_KEEP_ALLOCATOR)
#define ZET_KEEP_ALLOCATOR 1
#endif

#ifndef ZET_KEEP_ALLOCATOR
void* operator new(std::size_t size)
{
    for (;;) {
        if (void* p = std::malloc(size ? size : 1)) return p;
        std::new_handler handler = std::get_new_handler();
        if (!handler) {
            zet_allocation_failed(size);
            throw std::bad_alloc();
        }
        handler();
    }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

int main(int argc, char** argv) { return zet_exit_status(zet_main(argc, argv)); }
