#include "verify/boot_alloc.h"

#include <cstdlib>

void* boot_malloc(int size)
{
    // A negative count would turn into a huge size_t request.
    if (size < 0) return nullptr;
    return std::malloc(size_t(size));
}

void boot_free(void* p) { std::free(p); }
