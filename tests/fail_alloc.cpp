// Loaded with LD_PRELOAD: lets the first N allocations of a megabyte or more
// succeed and makes every later one fail, N being FAIL_LARGE_ALLOC_AFTER.
#include <cstddef>
#include <cstdlib>

extern "C" void *__libc_malloc(size_t size);

extern "C" void *malloc(size_t size)
{
    static long allowed = [] {
        const char *n = getenv("FAIL_LARGE_ALLOC_AFTER");
        return n ? atol(n) : -1;
    }();
    if (size >= (1 << 20) && allowed >= 0 && allowed-- == 0) {
        allowed = 0;
        return nullptr;
    }
    return __libc_malloc(size);
}
