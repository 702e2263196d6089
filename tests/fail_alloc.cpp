// Loaded with LD_PRELOAD: lets the first N allocations of a megabyte or more
// succeed and makes every later one fail, N being FAIL_LARGE_ALLOC_AFTER.
#include <cstddef>
#include <cstdlib>

extern "C" void *__libc_malloc(size_t size);

extern "C" void *malloc(size_t size)
{
    static long left = [] {
        const char *n = getenv("FAIL_LARGE_ALLOC_AFTER");
        return n ? atol(n) : -1;  // -1: never fail
    }();
    if (size >= (1 << 20) && left >= 0) {
        if (left == 0)
            return nullptr;
        left--;
    }
    return __libc_malloc(size);
}
